#!/usr/bin/env python3
"""How much of a screen changed between two pictures of it (8-bit RGB or RGBA PNG, as weston's
screenshooter writes them), to tell that a window really appeared on the compositor's screen.

Usage: screen_change.py BEFORE.png AFTER.png MIN_WIDTH MIN_HEIGHT

Prints the changed area's bounding box and the number of changed pixels; exits 1 unless a
region at least MIN_WIDTH x MIN_HEIGHT changed and at least half of that box's pixels did (a
window, not a ticking clock or a cursor).
"""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("%s: not a PNG" % path)
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise SystemExit("%s: only 8-bit RGB/RGBA without interlacing" % path)
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, bpp, rows


def main():
    before, after = read_png(sys.argv[1]), read_png(sys.argv[2])
    min_width, min_height = int(sys.argv[3]), int(sys.argv[4])
    width, height, bpp, rows_a = before
    if after[:2] != (width, height):
        raise SystemExit("the two pictures differ in size")
    rows_b, bpp_b = after[3], after[2]
    # Per row, the changed columns (RGB only).
    changed_rows = {}
    for y in range(height):
        a, b = rows_a[y], rows_b[y]
        xs = [x for x in range(width) if a[x * bpp:x * bpp + 3] != b[x * bpp_b:x * bpp_b + 3]]
        if xs:
            changed_rows[y] = xs
    # The largest run of consecutive changed rows is the window; the panel clock is elsewhere.
    best, run = [], []
    for y in range(height):
        if y in changed_rows and len(changed_rows[y]) >= min_width // 2:
            run.append(y)
        else:
            best, run = max(best, run, key=len), []
    best = max(best, run, key=len)
    if not best:
        print("nothing window-sized changed")
        sys.exit(1)
    left = min(min(changed_rows[y]) for y in best)
    right = max(max(changed_rows[y]) for y in best)
    count = sum(len(changed_rows[y]) for y in best)
    box_w, box_h = right - left + 1, len(best)
    print("changed %dx%d at %d,%d (%d pixels)" % (box_w, box_h, left, best[0], count))
    if box_w < min_width or box_h < min_height or count < box_w * box_h // 2:
        sys.exit(1)


if __name__ == "__main__":
    main()

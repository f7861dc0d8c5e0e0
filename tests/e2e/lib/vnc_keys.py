#!/usr/bin/env python3
"""Types keys into a Qt program running on the "vnc" platform, as a person at the keyboard would.

Usage: vnc_keys.py PORT KEY...   (KEY: Tab, Backtab, Return, space, or one printable character)

A minimal RFB client (protocol 3.3 to 3.8, no authentication): it connects to 127.0.0.1:PORT,
completes the handshake and sends a press and a release for each key, pausing briefly between
keys so that each one is handled before the next.
"""
import socket
import struct
import sys
import time

KEYSYMS = {"Tab": 0xFF09, "Return": 0xFF0D, "space": 0x20, "Shift": 0xFFE1}


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the VNC server closed the connection")
        data += chunk
    return data


def handshake(sock):
    version = read_exactly(sock, 12)
    if not version.startswith(b"RFB 003."):
        raise ConnectionError("not an RFB server: %r" % version)
    minor = int(version[8:11])
    sock.sendall(version)
    if minor >= 7:
        count = read_exactly(sock, 1)[0]
        types = read_exactly(sock, count)
        if 1 not in types:
            raise ConnectionError("the server wants authentication")
        sock.sendall(b"\x01")
        if minor >= 8 and struct.unpack(">I", read_exactly(sock, 4))[0] != 0:
            raise ConnectionError("security handshake failed")
    elif struct.unpack(">I", read_exactly(sock, 4))[0] != 1:
        raise ConnectionError("the server wants authentication")
    sock.sendall(b"\x01")  # ClientInit: shared
    header = read_exactly(sock, 24)  # ServerInit: size, pixel format, name length
    read_exactly(sock, struct.unpack(">I", header[20:24])[0])


def key(sock, keysym, down):
    sock.sendall(struct.pack(">BBHI", 4, 1 if down else 0, 0, keysym))


def main():
    port = int(sys.argv[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        handshake(sock)
        for name in sys.argv[2:]:
            if name == "Backtab":
                key(sock, KEYSYMS["Shift"], True)
                key(sock, KEYSYMS["Tab"], True)
                key(sock, KEYSYMS["Tab"], False)
                key(sock, KEYSYMS["Shift"], False)
            else:
                keysym = KEYSYMS.get(name, ord(name[0]) if len(name) == 1 else None)
                if keysym is None:
                    raise SystemExit("unknown key " + name)
                key(sock, keysym, True)
                key(sock, keysym, False)
            time.sleep(0.2)
        time.sleep(0.3)


if __name__ == "__main__":
    main()

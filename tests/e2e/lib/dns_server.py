#!/usr/bin/env python3
"""A small authoritative DNS server for the end-to-end tests: answers A queries for the names
given on the command line, NXDOMAIN for other names, an empty answer for other types of a
known name. UDP only, one address. Usage: dns_server.py ADDRESS NAME=IPV4 [NAME=IPV4 ...]"""
import socket
import struct
import sys


def parse_name(packet, offset):
    labels = []
    while True:
        length = packet[offset]
        offset += 1
        if length == 0:
            return ".".join(labels).lower(), offset
        if length & 0xC0:
            raise ValueError("compressed names are not expected in a query")
        labels.append(packet[offset:offset + length].decode("ascii", "replace"))
        offset += length


def answer(packet, names):
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    name, offset = parse_name(packet, 12)
    qtype, qclass = struct.unpack("!HH", packet[offset:offset + 4])
    question = packet[12:offset + 4]
    known = name.rstrip(".") in names
    rcode = 0 if known else 3
    records = b""
    count = 0
    if known and qtype == 1 and qclass == 1:
        address = socket.inet_aton(names[name.rstrip(".")])
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 5, 4) + address
        count = 1
    header = struct.pack("!HHHHHH", ident, 0x8400 | (flags & 0x0100) | rcode, 1, count, 0, 0)
    return header + question + records


def serve(log_questions=False):
    """Serves the command line's names; with log_questions, prints "query NAME" for each question
    as it comes."""
    address = sys.argv[1]
    names = dict(argument.lower().split("=", 1) for argument in sys.argv[2:])
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    print("serving", flush=True)
    while True:
        # Room for a resolver's EDNS queries, which may exceed the classic 512 bytes.
        packet, peer = server.recvfrom(4096)
        try:
            if log_questions:
                print("query", parse_name(packet, 12)[0], flush=True)
            reply = answer(packet, names)
        except (ValueError, IndexError, struct.error):
            reply = None
        if reply:
            server.sendto(reply, peer)


if __name__ == "__main__":
    serve()

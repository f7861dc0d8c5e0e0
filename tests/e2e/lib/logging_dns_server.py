#!/usr/bin/env python3
"""dns_server.py's answers, with each question's name written to standard output as it comes,
so a test can tell which server a resolver asked. Usage: the same as dns_server.py."""
import socket
import struct
import sys

from dns_server import answer, parse_name


def main():
    address = sys.argv[1]
    names = dict(argument.lower().split("=", 1) for argument in sys.argv[2:])
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, 53))
    print("serving", flush=True)
    while True:
        packet, peer = server.recvfrom(4096)
        try:
            name, _ = parse_name(packet, 12)
            print("query", name, flush=True)
            reply = answer(packet, names)
        except (ValueError, IndexError, struct.error):
            reply = None
        if reply:
            server.sendto(reply, peer)


if __name__ == "__main__":
    main()

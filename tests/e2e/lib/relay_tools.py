#!/usr/bin/env python3
"""Helpers of the WireGuard-over-TCP test, so the shell script stays readable.

  relay_tools.py ask SOCKET KEY=VALUE...      one request to brem-tunneld; prints the answer's
                                              lines (errno=, message=, fields)
  relay_tools.py start-tcp SOCKET RELAY PORT  a TCP-mode start with fresh keys whose handshake
                                              cannot complete; prints the answer
  relay_tools.py hostile-relay ADDRESS PORT SECONDS
                                              a relay peer that answers every connection with
                                              one kind of abuse in turn (a huge length, text,
                                              a length of 0, a flood of well-formed frames),
                                              for at most SECONDS; prints what it did

Every loop is bounded in count and time; traffic goes only to the given test addresses.
"""
import os
import socket
import subprocess
import sys
import time


def ask(path, fields, timeout=10):
    request = "".join(f"{key}={value}\n" for key, value in fields) + "\n"
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(timeout)
        connection.connect(path)
        connection.sendall(request.encode())
        answer = b""
        while not answer.endswith(b"\n\n") and len(answer) < 1 << 20:
            chunk = connection.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.decode(errors="replace").strip("\n")


def key_pair():
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private + "\n", capture_output=True, text=True,
                            check=True).stdout.strip()
    return private, public


def start_tcp(path, relay, port):
    private, _ = key_pair()
    _, server_public = key_pair()
    config = ["[Interface]", f"PrivateKey = {private}", "Address = 10.97.0.2/32", "", "[Peer]",
              f"PublicKey = {server_public}", f"Endpoint = 127.0.0.1:{port}", "AllowedIPs = 10.97.0.0/24",
              "PersistentKeepalive = 25"]
    fields = [("start", "1"), ("UID", "0"), ("BREMModeSignature", "appex|packet-tunnel-provider")]
    fields += [("WgQuickConfig", line) for line in config]
    fields += [("TransportTcpEndpoint", relay), ("TransportTcpLocalUdpPort", str(port))]
    return ask(path, fields)


def hostile_relay(address, port, seconds):
    deadline = time.monotonic() + seconds
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(4)
    listener.settimeout(1)
    print("listening", flush=True)
    transport = bytes([4, 0, 0, 0]) + os.urandom(1396)
    frame = len(transport).to_bytes(2, "big") + transport
    abuses = [
        ("huge-length", b"\xff\xff" + os.urandom(65535)),
        ("text", b"GET / HTTP/1.1\r\nHost: relay\r\n\r\n" * 100),
        ("zero-length", frame * 10 + b"\x00\x00" + os.urandom(100)),
        ("flood", None),
    ]
    turn = 0
    while time.monotonic() < deadline and turn < 40:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        name, payload = abuses[turn % len(abuses)]
        turn += 1
        connection.settimeout(2)
        sent = 0
        try:
            if payload is not None:
                connection.sendall(payload)
                sent = len(payload)
                # Whatever the service says back is read and thrown away until it hangs up.
                end = time.monotonic() + 3
                while time.monotonic() < end and connection.recv(65536):
                    pass
            else:
                block = frame * 64
                end = min(deadline, time.monotonic() + 4)
                while time.monotonic() < end:
                    connection.sendall(block)
                    sent += len(block)
        except OSError:
            pass
        connection.close()
        try:
            print(f"{name} {sent}", flush=True)
        except BrokenPipeError:
            break  # the test has seen enough and stopped reading
    listener.close()


def main(argv):
    if len(argv) >= 3 and argv[1] == "ask":
        print(ask(argv[2], [tuple(item.split("=", 1)) for item in argv[3:]]))
    elif len(argv) == 5 and argv[1] == "start-tcp":
        print(start_tcp(argv[2], argv[3], int(argv[4])))
    elif len(argv) == 5 and argv[1] == "hostile-relay":
        hostile_relay(argv[2], int(argv[3]), float(argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

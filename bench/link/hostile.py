#!/usr/bin/env python3
"""Hostile devices for the link benchmark: `nonreader` sends heartbeats and never reads its answers;
`flooder` sends system state frames as fast as the server takes them (reading and dropping the answers).
Runs until killed. Usage: hostile.py PORT nonreader|flooder"""
import socket
import struct
import sys
import threading


def frame(seq, command, data, source=bytes.fromhex("100000000001")):
    body = struct.pack("<HBB", seq & 0xFFFF, 1, 0) + bytes([0, 0, 12, 15, 12, 26]) + source + bytes(6)
    body += struct.pack("<HB", len(data), command) + data
    return b"@@" + body + bytes([sum(body) & 0xFF]) + b"##"


def drain(s):
    """Reads and drops the answers until the server closes the connection."""
    while s.recv(65536):
        pass


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    s = socket.socket()
    if mode == "nonreader":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        batch = b"".join(frame(i, 2, b"") for i in range(64))
    else:
        state = bytes([1, 1, 1, 1, 0x02, 0x00, 5, 4, 3, 15, 12, 26])
        batch = b"".join(frame(i, 2, state) for i in range(64))
    s.connect(("127.0.0.1", port))
    if mode == "flooder":
        threading.Thread(target=drain, args=(s,), daemon=True).start()
    while True:
        s.sendall(batch)


if __name__ == "__main__":
    main()

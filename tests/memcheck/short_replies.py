#!/usr/bin/env python3
"""A controller that answers with type-only frames and one-byte payloads, the
replies whose payload blocks are the easiest to leak. Listens on the address
given (port 8086), prints "listening", serves one client until it sends q."""
import socket
import struct
import sys

REPLIES = {
    b"o": [(b"y", b"s")],
    b"s": [(b"s", b"1")],
    b"g": [(b"g", b"1")],
    b"r": [(b"r", b"")],
    b"i": [(b"h", b""), (b"R", b"x"), (b"R", b""), (b"r", b"1")],
    b"x": [(b"I", b""), (b"x", b""), (b"s", b"")],
}


def frame(kind, payload):
    return struct.pack(">I", len(payload) + 1) + kind + payload


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((sys.argv[1], 8086))
    listener.listen(1)
    listener.settimeout(120)
    print("listening", flush=True)
    conn, _ = listener.accept()
    conn.settimeout(120)
    while True:
        header = read_exact(conn, 4)
        if header is None:
            break
        body = read_exact(conn, struct.unpack(">I", header)[0])
        if body is None or body[:1] == b"q":
            break
        conn.sendall(b"".join(frame(k, p) for k, p in REPLIES.get(body[:1], [(b"E", b"?")])))
    conn.close()


if __name__ == "__main__":
    main()

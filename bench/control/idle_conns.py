#!/usr/bin/env python3
"""Opens N connections to a loopback HTTP server and holds them idle.

  idle_conns.py PORT h1|h2 N BODY_FILE

h1: every connection sends one POST /control with the body and reads the
reply, so the server holds it as an idle keep-alive connection between
requests. h2: every connection sends the HTTP/2 preface and an empty SETTINGS
frame, reads the server's SETTINGS and acknowledges it, so the server holds it
as an idle HTTP/2 session.

Prints "ready N" once all are open, then waits for a line (or end of input) on
standard input, closes them all, prints "closed" and exits.
"""
import resource
import socket
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS_EMPTY = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"


def read_reply_h1(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the reply head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError("unexpected reply: " + head.split(b"\r\n", 1)[0].decode(errors="replace"))
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the reply body")
        rest += chunk


def read_settings_h2(sock):
    """Reads frames until the server's own (non-ACK) SETTINGS frame."""
    data = b""
    while True:
        while len(data) >= 9:
            length = int.from_bytes(data[0:3], "big")
            ftype, flags = data[3], data[4]
            if len(data) < 9 + length:
                break
            data = data[9 + length:]
            if ftype == 4 and not flags & 1:
                return
            if ftype == 7:
                raise ConnectionError("server sent GOAWAY")
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before SETTINGS")
        data += chunk


def main():
    port, proto, count, body_file = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with open(body_file, "rb") as f:
        body = f.read()
    request = (b"POST /control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=20)
            socks.append(s)
            if proto == "h1":
                s.sendall(request)
                read_reply_h1(s)
            else:
                s.sendall(PREFACE + SETTINGS_EMPTY)
                read_settings_h2(s)
                s.sendall(SETTINGS_ACK)
    except (OSError, ConnectionError) as e:
        print(f"failed after {len(socks)} connections: {e}", file=sys.stderr, flush=True)
        for s in socks:
            s.close()
        sys.exit(1)
    print(f"ready {len(socks)}", flush=True)
    sys.stdin.readline()
    for s in socks:
        s.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()

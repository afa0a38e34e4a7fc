"""A test listener: for each of COUNT connections it sends a greeting, reads
until the peer half-closes, then answers with the byte count and SHA-256 of
what it read and closes. It prints "ready" once listening and "accepted ADDR"
per connection, on standard output. Dual stack on PORT.

usage: tcp_server.py PORT COUNT
"""

import hashlib
import socket
import sys

GREETING = b"hello from server\n"


def answer(size, digest):
    return f"received {size} bytes sha256 {digest}\n".encode()


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("::", port))
    listener.listen()
    # Bounds for a test that went wrong, not for a slow one: a connection may
    # idle while the daemon reloads a thousand ports on a loaded machine.
    listener.settimeout(300)
    print("ready", flush=True)
    for _ in range(count):
        connection, address = listener.accept()
        print("accepted", address[0], flush=True)
        with connection:
            connection.settimeout(300)
            connection.sendall(GREETING)
            digest, size = hashlib.sha256(), 0
            while chunk := connection.recv(65536):
                digest.update(chunk)
                size += len(chunk)
            connection.sendall(answer(size, digest.hexdigest()))


if __name__ == "__main__":
    main()

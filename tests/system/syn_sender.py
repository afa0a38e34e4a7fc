"""Bare TCP SYNs with a chosen sequence number, sent through a raw socket: a
replayed knock at the highest rate Python reaches, or one SYN and its copies.

    python3 syn_sender.py SOURCE DESTINATION PORT SEQUENCE SOURCE_PORT COUNT [SECONDS]

Sends COUNT copies from SOURCE_PORT, or with SECONDS as many SYNs as fit in
that time, each from the next source port (a new connection attempt each).
Prints how many were sent and in how many seconds."""

import socket
import sys
import time

from raw_tcp import segment


def syn(source, destination, source_port, port, sequence):
    return segment(source, destination, source_port, port, sequence)


def main(source, destination, port, sequence, source_port, count, seconds=None):
    sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    target = (destination, 0)
    started = time.monotonic()
    sent = 0
    if seconds is None:
        packet = syn(source, destination, source_port, port, sequence)
        for _ in range(count):
            sender.sendto(packet, target)
        sent = count
    else:
        packets = [syn(source, destination, p, port, sequence) for p in range(source_port, 65536)]
        deadline = started + seconds
        at = 0
        while time.monotonic() < deadline:
            for packet in packets[at:at + 1000]:
                sender.sendto(packet, target)
                sent += 1
            at = at + 1000 if at + 1000 < len(packets) else 0
    print(sent, time.monotonic() - started)


if __name__ == "__main__":
    args = sys.argv[1:]
    main(args[0], args[1], int(args[2]), int(args[3]), int(args[4]), int(args[5]),
         float(args[6]) if len(args) > 6 else None)

"""A recorded knock sent again: one SYN with a chosen sequence number from a
chosen source address, and what answered it, from the namespace that sends it.

    python3 syn_replay.py SOURCE DESTINATION PORT SEQUENCE

Sends the SYN through a raw socket bound to the source address and watches
the IPv4 packets of that namespace for the answer: a SYN-ACK admits, a reset
or an ICMP unreachable refuses. Prints 'admitted', 'refused' or 'silent'."""

import random
import socket
import struct
import sys
import time
from pathlib import Path

from raw_tcp import segment


def send_and_watch(source, destination, port, sequence):
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    send.bind((source, 0))
    sport = random.randint(20000, 60000)
    send.sendto(segment(source, destination, sport, port, sequence), (destination, 0))
    deadline = time.monotonic() + 10
    while (left := deadline - time.monotonic()) > 0:
        sniff.settimeout(left)
        try:
            packet = sniff.recv(2048)
        except socket.timeout:
            break
        if packet[12:16] != socket.inet_aton(destination) or packet[16:20] != socket.inet_aton(source):
            continue
        at = (packet[0] & 0x0F) * 4
        if packet[9] == 6:
            their_port, our_port = struct.unpack_from("!HH", packet, at)
            flags = packet[at + 13]
            if (their_port, our_port) != (port, sport):
                continue
            return "admitted" if flags & 0x12 == 0x12 else "refused" if flags & 0x04 else f"flags {flags:#x}"
        if packet[9] == 1 and packet[at] == 3:
            return "refused"
    return "silent"


def replay_syn(pair, namespace, source, destination, port, sequence):
    """'admitted', 'refused' or 'silent' (nothing came back within 10 s)."""
    done = pair.run(namespace, [sys.executable, Path(__file__).resolve(), source, destination, port, sequence],
                    text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


if __name__ == "__main__":
    print(send_and_watch(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))

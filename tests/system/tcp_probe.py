"""One hand-made TCP segment, sent over a raw socket, and the answer it gets.

    python3 tcp_probe.py SOURCE DESTINATION PORT FLAGS [SEQUENCE]

FLAGS are letters of F S R P A U, and D for five bytes of data ("" for none).
Prints one line: "none" when nothing answers within a second, else the
answer's TCP flags (or ICMP type and code) with the header fields a prober
could tell two hosts apart by, random numbers given relative to the probe's."""

import random
import select
import socket
import struct
import sys
import time

from raw_tcp import FLAGS, segment

WAIT_SECONDS = 1.0


def flag_letters(bits):
    return "".join(letter for letter, bit in FLAGS.items() if bits & bit) or "."


def ip_fields(packet):
    return f"ttl={packet[8]} tos={packet[1]} df={(packet[6] & 0x40) >> 6} id={struct.unpack('!H', packet[4:6])[0]}"


def probe(source, destination, port, letters, seq):
    flags = sum(FLAGS[letter] for letter in letters if letter in FLAGS)
    payload = b"hello" if "D" in letters else b""
    sport = random.randint(20000, 60000)
    ack = random.getrandbits(32)
    # Both listeners exist before the segment leaves: the answer comes at once.
    tcp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    tcp.sendto(segment(source, destination, sport, port, seq, ack, flags, payload), (destination, 0))
    deadline = time.monotonic() + WAIT_SECONDS
    while (left := deadline - time.monotonic()) > 0:
        readable, _, _ = select.select([tcp, icmp], [], [], left)
        for sock in readable:
            packet = sock.recv(4096)
            ihl = (packet[0] & 0xF) * 4
            if sock is icmp:
                quoted = packet[ihl + 8:]
                quoted_tcp = quoted[(quoted[0] & 0xF) * 4:]
                if struct.unpack("!H", quoted_tcp[:2])[0] == sport:
                    return f"icmp type={packet[ihl]} code={packet[ihl + 1]} {ip_fields(packet)}"
                continue
            rsport, rdport, rseq, rack, offset_flags, window = struct.unpack("!HHIIHH", packet[ihl:ihl + 16])
            if (rsport, rdport) != (port, sport):
                continue
            # A reset to an ACK carries the probe's ack number; one to anything else, 0.
            seq_text = "probe-ack" if rseq == ack else str(rseq)
            ack_text = f"probe-seq+{(rack - seq) % 2**32}" if offset_flags & FLAGS["A"] else "0"
            return (f"{flag_letters(offset_flags & 0x3F)} seq={seq_text} ack={ack_text} window={window} "
                    f"length={len(packet)} {ip_fields(packet)}")
    return "none"


def main():
    source, destination, port, letters = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    seq = int(sys.argv[5]) if len(sys.argv) > 5 else random.getrandbits(32)
    print(probe(source, destination, port, letters, seq))


if __name__ == "__main__":
    main()

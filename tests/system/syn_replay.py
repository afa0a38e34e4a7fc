"""A recorded knock sent again: one SYN with a chosen sequence number from a
chosen source address, and what answered it, from the namespace that sends it."""

import sys

# Runs inside the sending namespace: sends the SYN through a raw socket bound
# to the source address and watches the IPv4 packets of that namespace for
# the answer: a SYN-ACK admits, a reset or an ICMP unreachable refuses.
SCRIPT = r"""
import random, socket, struct, sys, time
source, destination, port, sequence = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF

sniff = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
send.bind((source, 0))
sport = random.randint(20000, 60000)
header = struct.pack("!HHIIBBHHH", sport, port, sequence, 0, 5 << 4, 0x02, 64240, 0, 0)
pseudo = socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack("!BBH", 0, 6, len(header))
header = header[:16] + struct.pack("!H", checksum(pseudo + header)) + header[18:]
send.sendto(header, (destination, 0))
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
        print("admitted" if flags & 0x12 == 0x12 else "refused" if flags & 0x04 else f"flags {flags:#x}")
        sys.exit(0)
    if packet[9] == 1 and packet[at] == 3:
        print("refused")
        sys.exit(0)
print("silent")
"""


def replay_syn(pair, namespace, source, destination, port, sequence):
    """'admitted', 'refused' or 'silent' (nothing came back within 10 s)."""
    done = pair.run(namespace, [sys.executable, "-c", SCRIPT, source, destination, port, sequence], text=True,
                    timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()

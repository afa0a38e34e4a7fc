"""Hand-made IPv4 TCP segments for raw sockets, the one place the test
programs that send them (syn_replay.py, syn_sender.py, tcp_probe.py) build
a header and its checksum."""

import socket
import struct

FLAGS = {"F": 0x01, "S": 0x02, "R": 0x04, "P": 0x08, "A": 0x10, "U": 0x20}


def checksum(data):
    """The Internet checksum (RFC 1071) of `data`, padded to whole 16-bit words."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def segment(source, destination, sport, dport, seq, ack=0, flags=FLAGS["S"], payload=b""):
    """A TCP header of 20 bytes and `payload`, checksummed over the IPv4 pseudo-header."""
    header = struct.pack("!HHIIHHHH", sport, dport, seq, ack, (5 << 12) | flags, 64240, 0, 0)
    pseudo = socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack(
        "!BBH", 0, socket.IPPROTO_TCP, len(header) + len(payload))
    return header[:16] + struct.pack("!H", checksum(pseudo + header + payload)) + header[18:] + payload

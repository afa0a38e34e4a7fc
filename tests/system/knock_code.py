"""Knock codes computed apart from the C++ code, with Python's own
HMAC-SHA3-256, to check the client (and later the daemon) against."""

import hashlib
import hmac

SEPARATOR = 0x3A


def knock_code(psk: bytes, port: int, period: int, t: int) -> int:
    key = bytes([port >> 8, port & 0xFF, SEPARATOR]) + psk
    digest = hmac.new(key, str(t // period).encode(), hashlib.sha3_256).digest()
    return int.from_bytes(digest[:4], "big")

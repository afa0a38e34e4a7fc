"""A protected server namespace running the daemon and a listener, and a client
namespace that knocks, joined by a veth pair made for each test."""

import hashlib
import os
import threading
import time

import pytest

from guarded_host import GuardedHost
from netns import CLIENT_V4, SERVER_V4, SERVER_V6  # noqa: F401

KNOCK = os.environ.get("WICKETRY_KNOCK", "wicketry-knock")
PORT = 2222
# Other protected ports next to PORT, so the same checks run against a large ruleset.
EXTRA_PORTS = int(os.environ.get("WICKETRY_E2E_EXTRA_PORTS", "0"))
KEY = b"correct horse battery staple"


def expected_reply(payload):
    return (b"hello from server\n"
            + f"received {len(payload)} bytes sha256 {hashlib.sha256(payload).hexdigest()}\n".encode())


def survives(connection, meanwhile, payload):
    """A knocked connection (a wicketry-knock process relaying to the test
    server) is greeted, lives through `meanwhile`, then carries `payload` and
    its whole reply."""
    # A session that stalls fails the test instead of hanging it; `meanwhile`
    # may wait as long as a wait on the daemon does.
    watchdog = threading.Timer(300, connection.kill)
    watchdog.start()
    try:
        assert connection.stdout.readline() == b"hello from server\n"
        meanwhile()
        connection.stdin.write(payload)
        connection.stdin.close()
        rest = connection.stdout.read()
        assert connection.wait(timeout=120) == 0, connection.stderr.read()
        assert b"hello from server\n" + rest == expected_reply(payload)
    finally:
        watchdog.cancel()
        if connection.poll() is None:
            connection.kill()
            connection.wait(timeout=10)


class Site(GuardedHost):
    """The protected server and the knocking client of one test, on PORT."""

    def __init__(self, pair, tmp_path):
        super().__init__(pair, tmp_path)
        self.key_path = tmp_path / "knock.key"
        self.key_path.write_bytes(KEY + b"\n")
        self.key_path.chmod(0o600)

    def listen(self, count):
        return super().listen(PORT, count)

    def knock_argv(self, host, period=30, extra=()):
        return [KNOCK, "connect", host, PORT, "--period", period, "--psk-file", self.key_path, *extra]

    def knock(self, host=SERVER_V4, payload=b"ping", period=30, extra=(), timeout=30):
        started = time.monotonic()
        done = self.pair.run(self.pair.client, self.knock_argv(host, period, extra), input=payload, timeout=timeout)
        return done, time.monotonic() - started

    def plain_connect(self, host=SERVER_V4, timeout=2.0):
        return super().plain_connect(host, PORT, timeout)


@pytest.fixture
def site(netns_pair, tmp_path):
    with Site(netns_pair, tmp_path) as made:
        yield made


def wait_for_window_offset(period, low, high):
    """Sleeps until now mod period lies in [low, high)."""
    while True:
        offset = time.time() % period
        if low <= offset < high:
            return
        time.sleep(min(0.05, max(0.0, (low - offset) % period)))


def config(port_section="", top=""):
    extra = "".join(f"  {30000 + i}:\n    psk: 'filler key {i}'\n" for i in range(EXTRA_PORTS))
    return f"{top}ports:\n  {PORT}:\n    psk: {KEY.decode()!r}\n{port_section}{extra}"

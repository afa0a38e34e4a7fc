"""A protected server namespace running the daemon and a listener, and a client
namespace that knocks, joined by a veth pair made for each test."""

import hashlib
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from daemon_process import Daemon
from netns import CLIENT_V4, SERVER_V4, SERVER_V6  # noqa: F401

KNOCK = os.environ.get("WICKETRY_KNOCK", "wicketry-knock")
SERVER_SCRIPT = Path(__file__).resolve().parent.parent / "tcp_server.py"
PORT = 2222
# Other protected ports next to PORT, so the same checks run against a large ruleset.
EXTRA_PORTS = int(os.environ.get("WICKETRY_E2E_EXTRA_PORTS", "0"))
KEY = b"correct horse battery staple"


def expected_reply(payload):
    return (b"hello from server\n"
            + f"received {len(payload)} bytes sha256 {hashlib.sha256(payload).hexdigest()}\n".encode())


class Site:
    """The protected server and the knocking client of one test."""

    def __init__(self, pair, tmp_path):
        self.pair = pair
        self.tmp_path = tmp_path
        self.key_path = tmp_path / "knock.key"
        self.key_path.write_bytes(KEY + b"\n")
        self.key_path.chmod(0o600)
        self.config_path = tmp_path / "config.yaml"
        self.daemon = None
        self.daemons = []
        self.listeners = []

    def start_daemon(self, config_text, **kwargs):
        self.config_path.write_text(config_text)
        self.daemon = Daemon(self.pair.server, self.config_path, **kwargs)
        self.daemons.append(self.daemon)
        self.daemon.wait_for_text("Setup done, starting main loop")
        self.daemon.wait_for(lambda texts: any(t.startswith("Allowing sequence") for t in texts), what="a code")
        return self.daemon

    def listen(self, count):
        process = self.pair.popen(self.pair.server, [sys.executable, SERVER_SCRIPT, PORT, count],
                                  stdout=subprocess.PIPE, text=True)
        self.listeners.append(process)
        assert process.stdout.readline().strip() == "ready"
        return process

    def knock_argv(self, host, period=30, extra=()):
        return [KNOCK, "connect", host, PORT, "--period", period, "--psk-file", self.key_path, *extra]

    def knock(self, host=SERVER_V4, payload=b"ping", period=30, extra=(), timeout=30):
        started = time.monotonic()
        done = self.pair.run(self.pair.client, self.knock_argv(host, period, extra), input=payload, timeout=timeout)
        return done, time.monotonic() - started

    def plain_connect(self, host=SERVER_V4, timeout=2.0):
        """A connect without a knock, from the client namespace: 'open', 'refused' or 'timeout'."""
        script = ("import socket,sys\n"
                  "try:\n"
                  f"    socket.create_connection(({host!r}, {PORT}), timeout={timeout}).close(); print('open')\n"
                  "except ConnectionRefusedError: print('refused')\n"
                  "except (TimeoutError, socket.timeout): print('timeout')\n")
        done = self.pair.run(self.pair.client, [sys.executable, "-c", script], text=True, timeout=timeout + 10)
        return done.stdout.strip()

    def close(self):
        for daemon in self.daemons:
            daemon.stop()
        for process in self.listeners:
            process.kill()
            process.wait(timeout=10)


@pytest.fixture
def site(netns_pair, tmp_path):
    made = Site(netns_pair, tmp_path)
    try:
        yield made
    finally:
        made.close()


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

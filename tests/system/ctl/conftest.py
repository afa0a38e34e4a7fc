"""A server namespace running the daemon, a client namespace to connect from,
and wicketry-nftables-ctl run inside the server namespace."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from daemon_process import Daemon  # noqa: E402
from netns import SERVER_V4, netns_pair  # noqa: E402,F401

CTL = os.environ.get("WICKETRY_CTL", "wicketry-nftables-ctl")
SERVER_SCRIPT = Path(__file__).resolve().parent.parent / "tcp_server.py"


class Host:
    """The daemon's namespace seen from the console, and a client next door."""

    def __init__(self, pair, tmp_path):
        self.pair = pair
        self.config_path = tmp_path / "config.yaml"
        self.daemon = None
        self.listeners = []

    def start_daemon(self, config_text):
        self.config_path.write_text(config_text)
        self.daemon = Daemon(self.pair.server, self.config_path)
        self.daemon.wait_for_text("Setup done, starting main loop")
        self.daemon.wait_for(lambda texts: any(t.startswith("Allowing sequence") for t in texts), what="a code")
        return self.daemon

    def ctl(self, *args, stdin=subprocess.DEVNULL, wrap=()):
        return self.pair.run(self.pair.server, [*wrap, CTL, *map(str, args)], text=True, stdin=stdin)

    def status(self):
        done = self.ctl("status", "--json", "-c", self.config_path)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    def nft(self, script):
        return self.pair.nft(self.pair.server, script)

    def listen(self, port):
        process = self.pair.popen(self.pair.server, [sys.executable, SERVER_SCRIPT, port, 1],
                                  stdout=subprocess.PIPE, text=True)
        self.listeners.append(process)
        assert process.stdout.readline().strip() == "ready"

    def plain_connect(self, port, timeout=2.0):
        """A connect without a knock from the client namespace: 'open', 'refused' or 'timeout'."""
        script = ("import socket\n"
                  "try:\n"
                  f"    socket.create_connection(({SERVER_V4!r}, {port}), timeout={timeout}).close(); print('open')\n"
                  "except ConnectionRefusedError: print('refused')\n"
                  "except (TimeoutError, socket.timeout): print('timeout')\n")
        done = self.pair.run(self.pair.client, [sys.executable, "-c", script], text=True, timeout=timeout + 10)
        return done.stdout.strip()

    def close(self):
        if self.daemon:
            self.daemon.stop()
        for process in self.listeners:
            process.kill()
            process.wait(timeout=10)


@pytest.fixture
def host(netns_pair, tmp_path):
    made = Host(netns_pair, tmp_path)
    try:
        yield made
    finally:
        made.close()

"""A server namespace running the daemon, a client namespace to connect from,
and wicketry-nftables-ctl run inside the server namespace."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from guarded_host import GuardedHost  # noqa: E402
from netns import SERVER_V4, netns_pair  # noqa: E402,F401

CTL = os.environ.get("WICKETRY_CTL", "wicketry-nftables-ctl")


class Host(GuardedHost):
    """The daemon's namespace seen from the console, and a client next door."""

    def ctl(self, *args, stdin=subprocess.DEVNULL, wrap=()):
        return self.pair.run(self.pair.server, [*wrap, CTL, *map(str, args)], text=True, stdin=stdin)

    def status_args(self):
        """`status` for the test's configuration and the lock folder of its last daemon."""
        return ["status", "-c", self.config_path, "--lock-dir", self.daemon.lock_dir]

    def status(self, exit_status=0):
        done = self.ctl(*self.status_args(), "--json")
        assert done.returncode == exit_status, (done.stdout, done.stderr)
        return json.loads(done.stdout)

    def status_text(self, exit_status=0):
        done = self.ctl(*self.status_args())
        assert done.returncode == exit_status, (done.stdout, done.stderr)
        return done.stdout

    def nft(self, script):
        return self.pair.nft(self.pair.server, script)

    def listen(self, port):
        super().listen(port, 1)

    def plain_connect(self, port, timeout=2.0):
        return super().plain_connect(SERVER_V4, port, timeout)


@pytest.fixture
def host(netns_pair, tmp_path):
    with Host(netns_pair, tmp_path) as made:
        yield made

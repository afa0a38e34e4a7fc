"""Two network namespaces joined by a veth pair, for system tests that send
real traffic and install nftables rules without touching the host.

    server namespace: veth-s  10.200.0.1/24  fd00:200::1/64
    client namespace: veth-c  10.200.0.2/24  fd00:200::2/64

Both interfaces are created inside their namespaces (never in the host's),
and deleting the namespaces removes them again. Names carry the pid and a
counter, so parallel runs do not clash. Use the `netns_pair` fixture, or
NetnsPair as a context manager.
"""

import itertools
import os
import shutil
import subprocess
from pathlib import Path

import pytest

SERVER_V4, CLIENT_V4 = "10.200.0.1", "10.200.0.2"
SERVER_V6, CLIENT_V6 = "fd00:200::1", "fd00:200::2"

_serial = itertools.count()


def _ip(*args, timeout=10):
    subprocess.run(["ip", *args], check=True, timeout=timeout, capture_output=True, text=True)


class NetnsPair:
    def __init__(self):
        base = f"wkt{os.getpid()}n{next(_serial)}"
        self.server = base + "s"
        self.client = base + "c"
        self._made = []
        self._etc_dirs = []
        self._etc_root = None

    def __enter__(self):
        self.create()
        return self

    def __exit__(self, *exc):
        self.close()

    def create(self):
        for name in (self.server, self.client):
            _ip("netns", "add", name)
            self._made.append(name)
        _ip("-n", self.server, "link", "add", "veth-s", "type", "veth", "peer", "name", "veth-c",
            "netns", self.client)
        for ns, dev, v4, v6 in ((self.server, "veth-s", SERVER_V4, SERVER_V6),
                                (self.client, "veth-c", CLIENT_V4, CLIENT_V6)):
            _ip("-n", ns, "addr", "add", v4 + "/24", "dev", dev)
            # nodad: usable at once instead of after duplicate address detection.
            _ip("-n", ns, "-6", "addr", "add", v6 + "/64", "dev", dev, "nodad")
            _ip("-n", ns, "link", "set", "lo", "up")
            _ip("-n", ns, "link", "set", dev, "up")

    def close(self):
        for name in reversed(self._made):
            subprocess.run(["ip", "netns", "del", name], timeout=10, capture_output=True)
        self._made.clear()
        for folder in self._etc_dirs:
            shutil.rmtree(folder, ignore_errors=True)
        self._etc_dirs.clear()
        if self._etc_root is not None:
            try:
                self._etc_root.rmdir()
            except OSError:
                pass  # another run still uses it
            self._etc_root = None

    def command(self, ns, argv):
        return ["ip", "netns", "exec", ns, *map(str, argv)]

    def run(self, ns, argv, timeout=30, **kwargs):
        """subprocess.run inside namespace ns; output captured unless told otherwise."""
        kwargs.setdefault("capture_output", True)
        return subprocess.run(self.command(ns, argv), timeout=timeout, **kwargs)

    def popen(self, ns, argv, **kwargs):
        return subprocess.Popen(self.command(ns, argv), **kwargs)

    def nft(self, ns, script):
        """Runs an nft script in namespace ns (never on the host)."""
        assert ns in self._made, "nft only inside a namespace of this pair"
        done = self.run(ns, ["nft", "-f", "-"], input=script, text=True, timeout=10)
        if done.returncode != 0:
            raise RuntimeError(f"nft failed: {done.stderr}")
        return done

    def hosts_file(self, ns, text):
        """Gives namespace ns its own /etc/hosts (ip netns exec mounts /etc/netns/NS/hosts)."""
        root = Path("/etc/netns")
        if not root.exists():
            root.mkdir()
            self._etc_root = root  # ours to remove again when empty
        folder = root / ns
        folder.mkdir()
        self._etc_dirs.append(folder)
        (folder / "hosts").write_text(text)


@pytest.fixture
def netns_pair():
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    pair = NetnsPair()
    try:
        pair.create()
        yield pair
    finally:
        pair.close()

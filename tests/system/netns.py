"""Network namespaces for the system tests: the only place that makes them.

Every test that runs the daemon, nft or real traffic does so inside
namespaces made here, never in the host's. `Namespace` is one namespace with
its loopback up; `NetnsPair` is two of them joined by a veth pair:

    server namespace: veth-s  10.200.0.1/24  fd00:200::1/64
    client namespace: veth-c  10.200.0.2/24  fd00:200::2/64

Both interfaces are created inside their namespaces, and deleting the
namespaces removes them again. Names carry the pid and a counter, so parallel
runs do not clash. The fixtures `namespace` and `netns_pair` (and, for the
package tests, `netns`: just a name) are shared through tests/system/conftest.py.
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


def unique_name(suffix=""):
    return f"wkt{os.getpid()}n{next(_serial)}{suffix}"


class Namespace:
    """One fresh network namespace with its loopback up; removed by delete()."""

    def __init__(self, name=None):
        self.name = name or unique_name()
        _ip("netns", "add", self.name)
        try:
            _ip("-n", self.name, "link", "set", "lo", "up")
        except BaseException:
            self.delete()
            raise

    def command(self, argv):
        return ["ip", "netns", "exec", self.name, *map(str, argv)]

    def run(self, *args, check=True, timeout=30):
        """Runs args inside the namespace; text output captured."""
        return subprocess.run(self.command(args), check=check, capture_output=True, text=True, timeout=timeout)

    def nft(self, command, check=True):
        return self.run("nft", *command.split(), check=check)

    def listing(self, what="ruleset"):
        """nft's listing inside the namespace, with handles and numeric time; '' when absent."""
        result = self.run("nft", "-a", "-T", "list", *what.split(), check=False)
        return result.stdout if result.returncode == 0 else ""

    def delete(self):
        subprocess.run(["ip", "netns", "delete", self.name], timeout=10, capture_output=True, check=False)


class NetnsPair:
    def __init__(self):
        base = unique_name()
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
            self._made.append(Namespace(name))
        _ip("-n", self.server, "link", "add", "veth-s", "type", "veth", "peer", "name", "veth-c",
            "netns", self.client)
        for ns, dev, v4, v6 in ((self.server, "veth-s", SERVER_V4, SERVER_V6),
                                (self.client, "veth-c", CLIENT_V4, CLIENT_V6)):
            _ip("-n", ns, "addr", "add", v4 + "/24", "dev", dev)
            # nodad: usable at once instead of after duplicate address detection.
            _ip("-n", ns, "-6", "addr", "add", v6 + "/64", "dev", dev, "nodad")
            _ip("-n", ns, "link", "set", dev, "up")

    def close(self):
        for namespace in reversed(self._made):
            namespace.delete()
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
        assert ns in (made.name for made in self._made), "nft only inside a namespace of this pair"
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


def _needs_root():
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")


@pytest.fixture
def namespace():
    _needs_root()
    ns = Namespace()
    try:
        yield ns
    finally:
        ns.delete()


@pytest.fixture
def netns(namespace):
    """A fresh namespace by its name alone, for tests that run `ip netns exec` themselves."""
    return namespace.name


@pytest.fixture
def netns_pair():
    _needs_root()
    pair = NetnsPair()
    try:
        pair.create()
        yield pair
    finally:
        pair.close()

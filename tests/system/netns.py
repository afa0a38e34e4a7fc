"""Network namespaces for the system tests: the only place that makes them.

Every test that runs the daemon, nft or real traffic does so inside
namespaces made here, never in the host's. `Namespace` is one namespace with
its loopback up; `NetnsPair` is two of them joined by a veth pair:

    server namespace: veth-s  10.200.0.1/24  fd00:200::1/64
    client namespace: veth-c  10.200.0.2/24  fd00:200::2/64

`ForwardingTopology` is three in a row, the middle one routing between the
other two and publishing a backend port the way a container engine does:

    client:  veth-c   10.77.0.2/24  fd77::2/64   default route via the host
    host:    veth-hc  10.77.0.1/24  fd77::1/64   forwarding on (IPv4 and IPv6)
             veth-hb  10.78.0.1/24  fd78::1/64
    backend: veth-b   10.78.0.2/24  fd78::2/64   default route via the host

Every interface is created inside its namespace, and deleting the
namespaces removes them again. Names carry the pid and a counter, so parallel
runs do not clash. The fixtures `namespace`, `netns_pair`, `forwarding_topology`
(one per test module) and, for the package tests, `netns` (just a name) are
shared through tests/system/conftest.py.
"""

import itertools
import os
import shutil
import subprocess
from pathlib import Path

import pytest

SERVER_V4, CLIENT_V4 = "10.200.0.1", "10.200.0.2"
SERVER_V6, CLIENT_V6 = "fd00:200::1", "fd00:200::2"

TOPOLOGY_CLIENT_V4, TOPOLOGY_HOST_V4 = "10.77.0.2", "10.77.0.1"
TOPOLOGY_CLIENT_V6, TOPOLOGY_HOST_V6 = "fd77::2", "fd77::1"
BACKEND_GATEWAY_V4, BACKEND_V4 = "10.78.0.1", "10.78.0.2"
BACKEND_GATEWAY_V6, BACKEND_V6 = "fd78::1", "fd78::2"

_serial = itertools.count()


def _ip(*args, timeout=10):
    subprocess.run(["ip", *args], check=True, timeout=timeout, capture_output=True, text=True)


def namespace_tag(name):
    """How the daemon of namespace `name` names its files: the device and inode of the namespace."""
    handle = os.stat(f"/run/netns/{name}")
    return f"net-{handle.st_dev}-{handle.st_ino}"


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

    def state_file(self, state_dir, what):
        """The daemon's file `what` for this namespace in `state_dir`."""
        return Path(state_dir) / f"{namespace_tag(self.name)}.{what}"

    def delete(self):
        subprocess.run(["ip", "netns", "delete", self.name], timeout=10, capture_output=True, check=False)


def _veth(*ends, link_local_at_once=False):
    """A veth pair between two namespaces; each end (namespace, device, IPv4, IPv6) addressed and up."""
    (ns, dev, _, _), (peer_ns, peer_dev, _, _) = ends
    _ip("-n", ns, "link", "add", dev, "type", "veth", "peer", "name", peer_dev, "netns", peer_ns)
    for ns, dev, v4, v6 in ends:
        if link_local_at_once:
            # A router solicits the neighbours of forwarded packets from its link-local
            # address, and not at all while that is tentative (the first seconds).
            _ip("netns", "exec", ns, "sysctl", "-q", "-w", f"net.ipv6.conf.{dev}.accept_dad=0")
        _ip("-n", ns, "addr", "add", v4 + "/24", "dev", dev)
        # nodad: usable at once instead of after duplicate address detection.
        _ip("-n", ns, "-6", "addr", "add", v6 + "/64", "dev", dev, "nodad")
        _ip("-n", ns, "link", "set", dev, "up")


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
        _veth((self.server, "veth-s", SERVER_V4, SERVER_V6), (self.client, "veth-c", CLIENT_V4, CLIENT_V6))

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


class ForwardingTopology(NetnsPair):
    """client — host — backend. The host is the pair's server: the daemon runs
    there, and the client connects to it as before; `backend` is behind it."""

    def __init__(self):
        super().__init__()
        self.host = self.server
        self.backend = unique_name("b")

    def create(self):
        for name in (self.host, self.client, self.backend):
            self._made.append(Namespace(name))
        _veth((self.host, "veth-hc", TOPOLOGY_HOST_V4, TOPOLOGY_HOST_V6),
              (self.client, "veth-c", TOPOLOGY_CLIENT_V4, TOPOLOGY_CLIENT_V6), link_local_at_once=True)
        _veth((self.host, "veth-hb", BACKEND_GATEWAY_V4, BACKEND_GATEWAY_V6),
              (self.backend, "veth-b", BACKEND_V4, BACKEND_V6), link_local_at_once=True)
        for ns, v4, v6 in ((self.client, TOPOLOGY_HOST_V4, TOPOLOGY_HOST_V6),
                           (self.backend, BACKEND_GATEWAY_V4, BACKEND_GATEWAY_V6)):
            _ip("-n", ns, "route", "add", "default", "via", v4)
            _ip("-n", ns, "-6", "route", "add", "default", "via", v6)
        for setting in ("net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"):
            done = self.run(self.host, ["sysctl", "-q", "-w", setting], text=True, timeout=10)
            assert done.returncode == 0, done.stderr

    def publish(self, port, backend_port):
        """The host's own destination NAT of `port` to the backend, in a table of its
        own (as a container engine keeps one): made anew on every call."""
        self.nft(self.host, f"""table inet engine
delete table inet engine
table inet engine {{
\tchain prerouting {{
\t\ttype nat hook prerouting priority dstnat; policy accept;
\t\ttcp dport {port} dnat ip to {BACKEND_V4}:{backend_port}
\t\ttcp dport {port} dnat ip6 to [{BACKEND_V6}]:{backend_port}
\t}}
}}
""")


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


@pytest.fixture(scope="module")
def forwarding_topology():
    """One client — host — backend row for a whole test module; its tests put
    the host's ruleset back themselves (ForwardingTopology.publish)."""
    _needs_root()
    topology = ForwardingTopology()
    try:
        topology.create()
        yield topology
    finally:
        topology.close()

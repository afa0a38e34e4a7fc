"""A port the host publishes to a backend behind it, as a container engine
does (destination NAT in a table of its own), meets the knock only with
guard_forwarded: the client dials the host, the host forwards to the backend.

One client — host — backend row serves the whole module; each test starts
from the host's ruleset holding nothing but the engine's table."""

import json
import os
import re
import signal
import subprocess
import sys

import pytest

from conftest import KNOCK, expected_reply, survives, wait_for_window_offset
from guarded_host import SERVER_SCRIPT, GuardedHost
from netns import TOPOLOGY_CLIENT_V4, TOPOLOGY_CLIENT_V6, TOPOLOGY_HOST_V4, TOPOLOGY_HOST_V6

CTL = os.environ.get("WICKETRY_CTL", "wicketry-nftables-ctl")
CHECK = os.environ.get("WICKETRY_CHECK", "wicketry-nftables-check")

PUBLISHED = 8443
# Another port than the one dialled: a guard that looked after the engine's
# rewrite would miss the connection.
BACKEND_PORT = 18443
# Services of the host itself: one guarded on prerouting, one on input.
LOCAL, LOCAL_INPUT = 2222, 2223
KEY = "forwarded ports test key"
# Long windows: the knocks of one test carry one code.
PERIOD = 600

# The client's address family; how the backend's dual-stack listener names the client.
FAMILIES = {
    "ipv4": (TOPOLOGY_HOST_V4, "::ffff:" + TOPOLOGY_CLIENT_V4),
    "ipv6": (TOPOLOGY_HOST_V6, TOPOLOGY_CLIENT_V6),
}
by_family = pytest.mark.parametrize("address, client", list(FAMILIES.values()), ids=list(FAMILIES))

def forwarding_warning(ports):
    """The daemon's and the checker's sentence, for "port 22" or "ports 22, 8443"."""
    one = len(ports) == 1
    them = "it" if one else "them"
    return (f"This host forwards packets (IPv4 and IPv6), but {'port' if one else 'ports'} "
            f"{', '.join(map(str, ports))} {'guards' if one else 'guard'} only connections to its own sockets: "
            f"connections it forwards or publishes to {them} (containers, VMs) are not guarded; set "
            f"guard_forwarded: true for {them}")


def config(ports, reject=True):
    """`ports` maps each port to its guard_forwarded: True, False or None (not set)."""
    text = f"global:\n  psk: {KEY!r}\n  period: {PERIOD}\n  reject: {str(reject).lower()}\nports:\n"
    for port, forwarded in ports.items():
        if forwarded is None:
            text += f"  {port}: {{}}\n"
        else:
            text += f"  {port}:\n    guard_forwarded: {str(forwarded).lower()}\n"
    return text


def one_window():
    """Waits, if need be, until the rest of the test fits in the current window."""
    wait_for_window_offset(PERIOD, 3, PERIOD - 30)


class PublishingHost(GuardedHost):
    """The daemon's host between the client and the backend."""

    def __init__(self, topology, tmp_path):
        super().__init__(topology, tmp_path)
        self.topology = topology
        self.key_path = tmp_path / "knock.key"
        self.key_path.write_text(KEY + "\n")
        self.key_path.chmod(0o600)

    def serve_backend(self, count=1):
        """The published service, on the backend; ready when this returns."""
        process = self.pair.popen(self.topology.backend, [sys.executable, SERVER_SCRIPT, BACKEND_PORT, count],
                                  stdout=subprocess.PIPE, text=True)
        self.listeners.append(process)
        assert process.stdout.readline().strip() == "ready"
        return process

    def knock_argv(self, address, port, replay=False):
        # --reuse: the client sends the code it already used instead of waiting for a fresh one.
        return [KNOCK, "connect", address, port, "--period", PERIOD, "--psk-file", self.key_path, "--timeout", "3",
                *(["--reuse"] if replay else [])]

    def knock(self, address, port=PUBLISHED, payload=b"knock", replay=False):
        return self.pair.run(self.pair.client, self.knock_argv(address, port, replay), input=payload, timeout=30)

    def reload(self, config_text, count):
        """Applies a changed configuration; `count` is the number of reloads so far, this one included."""
        self.config_path.write_text(config_text)
        self.daemon.signal(signal.SIGHUP)
        self.daemon.wait_for_text("Reloaded configuration", count=count)

    def settled_texts(self):
        """The daemon's log once all it did before is written: an unchanged reload's answer comes after it."""
        count = self.daemon.texts().count("No changes, not reapplying config") + 1
        self.daemon.signal(signal.SIGHUP)
        return self.daemon.wait_for_text("No changes, not reapplying config", count=count)

    def wicketry_table(self):
        """`nft list table inet wicketry` in the host, without the codes, which differ from run to run."""
        done = self.pair.run(self.pair.server, ["nft", "-T", "list", "table", "inet", "wicketry"], text=True)
        assert done.returncode == 0, done.stderr
        return re.sub(r"\n\t\telements = \{[^}]*\}", "", done.stdout)


def accepted(listener):
    """Whom the listener accepted a connection from (after that connection got in)."""
    line = listener.stdout.readline().split()
    assert line[:1] == ["accepted"], line
    return line[1]


def chain_rules(listing):
    """Each chain of a table listing and its rules (its declaration left out)."""
    chains, name = {}, None
    for line in listing.splitlines():
        text = line.strip()
        if text.startswith("chain "):
            name = text.split()[1]
            chains[name] = []
        elif text == "}":
            name = None
        elif name is not None and text and not text.startswith("type "):
            chains[name].append(text)
    return chains


def forwarding_warnings(texts):
    return [text for text in texts if text.startswith("This host forwards packets")]


@pytest.fixture
def host(forwarding_topology, tmp_path):
    # An earlier test's daemon was killed and left its table; start from the engine's alone.
    forwarding_topology.nft(forwarding_topology.host, "flush ruleset\n")
    forwarding_topology.publish(PUBLISHED, BACKEND_PORT)
    with PublishingHost(forwarding_topology, tmp_path) as made:
        yield made


@by_family
def test_without_the_setting_a_forwarded_connection_passes_unguarded_the_known_gap(host, address, client):
    # Guarded on input, as always: the daemon names the gap, but cannot close it.
    daemon = host.start_daemon(config({LOCAL_INPUT: None, PUBLISHED: None}))
    warning = forwarding_warning([LOCAL_INPUT, PUBLISHED])
    daemon.wait_for_text(warning)
    assert ("WARN", "wicketry_nftables", warning) in [m[:3] for m in daemon.messages()]

    listener = host.serve_backend()
    assert host.plain_connect(address, PUBLISHED) == "open"
    assert accepted(listener) == client


@by_family
@pytest.mark.parametrize("reject, outcome", [(True, "refused"), (False, "timeout")], ids=["reject", "drop"])
def test_with_the_setting_a_forwarded_port_is_closed_to_strangers(host, address, client, reject, outcome):
    host.start_daemon(config({PUBLISHED: True}, reject=reject))
    host.serve_backend()
    assert host.plain_connect(address, PUBLISHED) == outcome


@by_family
def test_a_knock_reaches_the_backend_once(host, address, client):
    one_window()
    host.start_daemon(config({PUBLISHED: True}))
    listener = host.serve_backend()
    done = host.knock(address, payload=b"through the host")
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_reply(b"through the host")
    assert accepted(listener) == client

    replay = host.knock(address, payload=b"once more", replay=True)
    assert replay.returncode == 1, replay.stderr
    assert replay.stdout == b""
    # Every port has the setting: nothing to warn of.
    assert forwarding_warnings(host.settled_texts()) == []


@by_family
def test_the_knock_log_names_the_client_of_a_forwarded_knock_and_its_replay(host, address, client):
    one_window()
    daemon = host.start_daemon("log_knocks: true\n" + config({PUBLISHED: True}))
    host.serve_backend()
    assert host.knock(address).returncode == 0
    assert host.knock(address, replay=True).returncode == 1
    # The address the client knocked from, as prerouting saw it: before the engine's rewrite.
    source = client.removeprefix("::ffff:")
    daemon.wait_for_text(f"Knock admitted on port {PUBLISHED} from {source}")
    daemon.wait_for_text(f"Replayed knock refused on port {PUBLISHED} from {source}")


@by_family
def test_an_established_forwarded_connection_survives_a_reload(host, address, client):
    one_window()
    host.start_daemon(config({PUBLISHED: True}))
    host.serve_backend()
    payload = b"after the reload\n" * 1000
    connection = host.pair.popen(host.pair.client, host.knock_argv(address, PUBLISHED), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def reload():
        host.reload(config({PUBLISHED: True, 9000: True}), count=1)
        assert host.plain_connect(address, PUBLISHED) == "refused", "still guarded after the reload"

    survives(connection, reload, payload)


# The engine's destination NAT needs conntrack to pick the session up again,
# which only a loose tcp tracker does (nf_conntrack_tcp_loose 1, the default).
@by_family
def test_a_forwarded_session_survives_a_conntrack_flush(host, address, client):
    one_window()
    host.start_daemon(config({PUBLISHED: True}))
    host.serve_backend()
    connection = host.pair.popen(host.pair.client, host.knock_argv(address, PUBLISHED), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def flush():
        done = host.pair.run(host.pair.server, ["conntrack", "-F"])
        assert done.returncode == 0, done.stderr

    survives(connection, flush, b"after the flush\n" * 20000)


@by_family
@pytest.mark.parametrize("port", [LOCAL, LOCAL_INPUT], ids=["local_prerouting", "local_input"])
def test_the_hosts_own_services_stay_guarded(host, address, client, port):
    one_window()
    host.start_daemon(config({LOCAL: True, LOCAL_INPUT: None, PUBLISHED: True}))
    host.listen(port, 1)
    assert host.plain_connect(address, port) == "refused"
    done = host.knock(address, port, b"to the host itself")
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_reply(b"to the host itself")


def test_self_repair_restores_the_prerouting_chain(host):
    one_window()
    daemon = host.start_daemon(config({PUBLISHED: True}))
    host.serve_backend()
    assert host.plain_connect(TOPOLOGY_HOST_V4, PUBLISHED) == "refused"

    host.topology.nft(host.topology.host, "flush ruleset\n")
    daemon.wait_for(lambda texts: any(text.startswith(f"Restored port {PUBLISHED}: ") for text in texts),
                    what="the port restored")
    assert f"tcp dport {PUBLISHED} jump port_{PUBLISHED}" in chain_rules(host.wicketry_table())["prerouting"]

    # The flush took the engine's table too; an engine puts it back in its own time.
    host.topology.publish(PUBLISHED, BACKEND_PORT)
    for address, _ in FAMILIES.values():
        assert host.plain_connect(address, PUBLISHED) == "refused"
    done = host.knock(TOPOLOGY_HOST_V6)
    assert done.returncode == 0, done.stderr


# With the setting a port's jump lives in prerouting; without, in input, and
# prerouting is there only while some port needs it.
@pytest.mark.parametrize("others", [{}, {LOCAL_INPUT: None}], ids=["alone", "beside_an_input_port"])
def test_a_reload_moves_the_jump_between_prerouting_and_input(host, others):
    jump = f"tcp dport {PUBLISHED} jump port_{PUBLISHED}"
    never = host.start_daemon(config({**others, PUBLISHED: None}))
    never_had_it = host.wicketry_table()
    never.stop()
    host.pair.nft(host.pair.server, "delete table inet wicketry\n")

    host.start_daemon(config({**others, PUBLISHED: True}))
    with_it = host.wicketry_table()
    chains = chain_rules(with_it)
    assert jump in chains["prerouting"]
    assert jump not in chains.get("input", [])
    assert host.plain_connect(TOPOLOGY_HOST_V4, PUBLISHED) == "refused"

    host.reload(config({**others, PUBLISHED: False}), count=1)
    assert host.wicketry_table() == never_had_it
    assert "chain prerouting" not in never_had_it
    assert jump in chain_rules(never_had_it)["input"]
    listener = host.serve_backend()
    assert host.plain_connect(TOPOLOGY_HOST_V4, PUBLISHED) == "open", "the gap is back"
    assert accepted(listener) == FAMILIES["ipv4"][1]
    host.daemon.wait_for(lambda texts: forwarding_warnings(texts[texts.index("Reloaded configuration"):]),
                         what="the warning after the reload")

    host.reload(config({**others, PUBLISHED: True}), count=2)
    assert host.wicketry_table() == with_it
    assert host.plain_connect(TOPOLOGY_HOST_V4, PUBLISHED) == "refused"


def test_status_names_each_ports_path_and_the_hosts_forwarding(host):
    daemon = host.start_daemon(config({LOCAL_INPUT: None, PUBLISHED: True}))
    done = host.pair.run(host.pair.server,
                         [CTL, "status", "--json", "-c", host.config_path, "--lock-dir", daemon.lock_dir], text=True)
    assert done.returncode == 0, done.stderr
    status = json.loads(done.stdout)
    assert status["daemon"]["running"] is True
    assert status["forwarding"] == {"ipv4": True, "ipv6": True}
    ports = {entry["port"]: entry for entry in status["ports"]}
    assert [(ports[port]["state"], ports[port]["problems"], ports[port]["path"], ports[port]["guards_forwarded"])
            for port in (LOCAL_INPUT, PUBLISHED)] == [("guarded", [], "input", False),
                                                     ("guarded", [], "prerouting", True)]


# The host forwards in both families; whether --strict fails depends on the ports alone.
@pytest.mark.parametrize("ports, status, warnings", [
    ({LOCAL_INPUT: None, PUBLISHED: True}, 1, [forwarding_warning([LOCAL_INPUT])]),
    ({LOCAL: False, PUBLISHED: None}, 1, [forwarding_warning([LOCAL, PUBLISHED])]),
    ({LOCAL: True, PUBLISHED: True}, 0, []),
], ids=["one_port_without", "two_ports_without", "all_with"])
def test_the_checker_warns_of_ports_it_leaves_unguarded_on_a_forwarding_host(host, ports, status, warnings):
    host.config_path.write_text(config(ports))
    host.config_path.chmod(0o600)
    done = host.pair.run(host.pair.server, [CHECK, "--strict", "-c", host.config_path], text=True)
    assert done.returncode == status, done.stderr
    assert done.stderr.splitlines() == ["warning: " + text for text in warnings]

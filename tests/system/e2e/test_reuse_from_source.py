"""reuse_from_source: once a code opened a connection from an address, more
connections from that address with the same code get in until the spent code
expires; from any other address the code stays refused. The SYNs carry the
code as their sequence number, set the way the client sets it."""

import json
import os
import re
import signal
import sys
import time

import pytest

from conftest import KEY, PORT, SERVER_V4, SERVER_V6, config, wait_for_window_offset
from knock_code import knock_code
from netns import CLIENT_V4, CLIENT_V6

CTL = os.environ.get("WICKETRY_CTL", "wicketry-nftables-ctl")

# A second address on the client's side, for a neighbour behind another address.
OTHER_V4, OTHER_V6 = "10.200.0.3", "fd00:200::3"

# Connects with a chosen initial sequence number (TCP_REPAIR, as wicketry-knock
# does), SEQUENTIAL connections one after another and then PARALLEL at once,
# each greeted and closed. Prints one word per connection ("open", "refused" or
# "timeout"), then the seconds all of it took.
CONNECT = r"""
import socket, struct, sys, threading, time
host, port, code, sequential, parallel, source = sys.argv[1:7]
port, code, sequential, parallel = int(port), int(code), int(sequential), int(parallel)
TCP_REPAIR, TCP_REPAIR_QUEUE, TCP_QUEUE_SEQ, TCP_SEND_QUEUE = 19, 20, 21, 2

def connect():
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        if source != "-":
            s.bind((source, 0))
        s.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 1)
        s.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE)
        s.setsockopt(socket.IPPROTO_TCP, TCP_QUEUE_SEQ, struct.pack("=I", code))
        s.setsockopt(socket.IPPROTO_TCP, TCP_REPAIR, 0)
        s.settimeout(1.5)
        try:
            s.connect((host, port))
        except ConnectionRefusedError:
            return "refused"
        except (TimeoutError, socket.timeout):
            return "timeout"
        if s.recv(64) != b"hello from server\n":
            return "no greeting"
        s.shutdown(socket.SHUT_WR)
        while s.recv(4096):
            pass
        return "open"
    finally:
        s.close()

started = time.monotonic()
results = [connect() for _ in range(sequential)]
threaded = [None] * parallel
def run(i):
    threaded[i] = connect()
threads = [threading.Thread(target=run, args=(i,)) for i in range(parallel)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join(results + threaded))
print(time.monotonic() - started)
"""

FAMILIES = [(SERVER_V4, CLIENT_V4, OTHER_V4), (SERVER_V6, CLIENT_V6, OTHER_V6)]


def connections(site, host, code, sequential=1, parallel=0, source="-"):
    """The words of CONNECT for each connection, and the seconds they took."""
    done = site.pair.run(site.pair.client,
                         [sys.executable, "-c", CONNECT, host, PORT, code, sequential, parallel, source], text=True)
    assert done.returncode == 0, done.stderr
    words, seconds = done.stdout.splitlines()
    return words.split(), float(seconds)


def add_other_addresses(site):
    site.pair.run(site.pair.client, ["ip", "addr", "add", OTHER_V4 + "/24", "dev", "veth-c"], check=True)
    site.pair.run(site.pair.client, ["ip", "-6", "addr", "add", OTHER_V6 + "/64", "dev", "veth-c", "nodad"],
                  check=True)


def status(site, daemon):
    done = site.pair.run(site.pair.server,
                         [CTL, "status", "--json", "-c", site.config_path, "--lock-dir", daemon.lock_dir], text=True)
    assert done.returncode == 0, done.stderr
    (port,) = json.loads(done.stdout)["ports"]
    return port


def current_code(daemon, period=30):
    """The code of the current window, once the daemon says it has loaded it."""
    code = knock_code(KEY, PORT, period, int(time.time()))
    daemon.wait_for_text(f"Allowing sequence {code} for port {PORT}")
    return code


def listed_set(site, name):
    done = site.pair.run(site.pair.server, ["nft", "list", "set", "inet", "wicketry", name], text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("host, client, _", FAMILIES, ids=["ipv4", "ipv6"])
def test_many_connections_from_the_knocking_address_in_one_window_all_get_in(site, host, client, _):
    daemon = site.start_daemon(config("    reuse_from_source: true\n", top="log_knocks: true\n"))
    site.listen(count=16)
    wait_for_window_offset(30, 3, 25)
    words, _ = connections(site, host, current_code(daemon), sequential=10, parallel=6)
    assert words == ["open"] * 16

    # One admission, the others admitted again; none of them is a replay.
    admitted_again = f"Knock admitted again from the knocking address on port {PORT} from {client}"
    daemon.wait_for_text(f"Knock admitted on port {PORT} from {client}")
    daemon.wait_for_text(admitted_again)
    assert not any(text.startswith("Replayed knock refused") for text in daemon.texts())
    port = status(site, daemon)
    assert (port["state"], port["problems"]) == ("guarded", [])
    assert (port["reuse_from_source"], port["reuse_entries"], port["spent_codes"]) == (True, 1, 1)
    assert port["counters"]["admitted"] == 1
    assert port["counters"]["admitted_again"] >= 15, "each connection's SYN, and any SYN sent again"
    assert port["counters"]["replayed"] == 0


@pytest.mark.parametrize("host, client, other", FAMILIES, ids=["ipv4", "ipv6"])
def test_the_same_code_from_another_address_stays_refused(site, host, client, other):
    add_other_addresses(site)
    daemon = site.start_daemon(config("    reuse_from_source: true\n    reject: true\n", top="log_knocks: true\n"))
    site.listen(count=2)
    wait_for_window_offset(30, 3, 25)
    code = current_code(daemon)
    assert connections(site, host, code, source=client)[0] == ["open"]
    assert connections(site, host, code, source=other)[0] == ["refused"]
    daemon.wait_for_text(f"Replayed knock refused on port {PORT} from {other}")
    assert connections(site, host, code, source=client)[0] == ["open"]
    daemon.wait_for_text(f"Knock admitted again from the knocking address on port {PORT} from {client}")
    assert not any(f"from {other}" in text and "admitted" in text for text in daemon.texts())


@pytest.mark.parametrize("host, client, _", FAMILIES, ids=["ipv4", "ipv6"])
def test_once_the_spent_code_expires_the_knocking_address_is_refused_too(site, host, client, _):
    # Spent codes live P + 2T = 5 s: far shorter than the test's own timeouts.
    daemon = site.start_daemon(
        config("    reuse_from_source: true\n    reject: true\n    period: 3\n    tolerance: 1\n"))
    site.listen(count=2)
    wait_for_window_offset(3, 0.2, 1.5)
    code = current_code(daemon, period=3)
    assert connections(site, host, code, sequential=2)[0] == ["open", "open"]
    reuse_set = f"reuse{'6' if ':' in host else '4'}_seq_{PORT}"
    assert f"{client} . {code}" in listed_set(site, reuse_set)

    # Gone from every set, as the kernel lists them: expired, not just unlisted.
    deadline = time.monotonic() + 20
    while any(re.search(rf"\b{code}\b", listed_set(site, name))
              for name in (reuse_set, f"invalidated_seq_{PORT}", f"valid_seq_{PORT}")):
        assert time.monotonic() < deadline, "the spent code never expired"
        time.sleep(0.2)
    assert connections(site, host, code)[0] == ["refused"]


def test_without_the_setting_a_second_connection_with_the_code_is_a_replay(site):
    daemon = site.start_daemon(config("    reject: true\n", top="log_knocks: true\n"))
    site.listen(count=1)
    wait_for_window_offset(30, 3, 25)
    words, _ = connections(site, SERVER_V4, current_code(daemon), sequential=2)
    assert words == ["open", "refused"]
    daemon.wait_for_text(f"Replayed knock refused on port {PORT} from {CLIENT_V4}")
    done = site.pair.run(site.pair.server, ["nft", "list", "table", "inet", "wicketry"], text=True)
    assert "reuse" not in done.stdout


def test_a_reload_turns_reuse_on_and_off(site):
    daemon = site.start_daemon(config("    reject: true\n"))
    site.listen(count=3)
    site.config_path.write_text(config("    reject: true\n    reuse_from_source: true\n"))
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration")
    wait_for_window_offset(30, 3, 25)
    code = current_code(daemon)
    assert connections(site, SERVER_V4, code, sequential=2)[0] == ["open", "open"]
    assert status(site, daemon)["state"] == "guarded"

    # Off again: the reuse sets go with their rules, and the code is spent for good.
    site.config_path.write_text(config("    reject: true\n"))
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration", count=2)
    done = site.pair.run(site.pair.server, ["nft", "list", "table", "inet", "wicketry"], text=True)
    assert "reuse" not in done.stdout
    port = status(site, daemon)
    assert (port["state"], "reuse_from_source" in port) == ("guarded", False)
    # Spent well within its life, whatever window it is now.
    assert connections(site, SERVER_V4, code)[0] == ["refused"]

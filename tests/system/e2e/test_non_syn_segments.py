"""Only a SYN knocks. Any other segment outside a tracked flow spends no code
and meets no verdict: it reaches the host's stack, which answers it as it
answers one for a port with no listener, and carries on a session that
connection tracking forgot."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import CLIENT_V4, PORT, SERVER_V4, config, expected_reply, survives, wait_for_window_offset

CTL = os.environ.get("WICKETRY_CTL", "wicketry-nftables-ctl")
PROBE_SCRIPT = Path(__file__).resolve().parent.parent / "tcp_probe.py"
# Neither guarded nor listened on: what a prober sees of a closed port.
CLOSED_PORT = PORT + 1
# ACK alone, with FIN, with data, with SYN; RST; then segments a listener
# ignores but a closed port resets: FIN, none at all, SYN+FIN, FIN+PSH+URG.
PROBES = ["A", "AF", "AD", "AS", "R", "F", "", "SF", "FPU"]


def verdict(reject):
    return f"    reject: {'true' if reject else 'false'}\n"


def probe(site, port, flags, seq=None):
    argv = [sys.executable, PROBE_SCRIPT, CLIENT_V4, SERVER_V4, port, flags]
    done = site.pair.run(site.pair.client, argv + ([seq] if seq is not None else []), text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def set_elements(site, name):
    done = site.pair.run(site.pair.server, ["nft", "-T", "list", "set", "inet", "wicketry", name], text=True)
    assert done.returncode == 0, done.stderr
    found = re.search(r"elements = \{([^}]*)\}", done.stdout)
    return [int(item.split()[0]) for item in found.group(1).split(",")] if found else []


@pytest.mark.parametrize("reject", [False, True], ids=["drop", "reject"])
def test_probes_are_answered_as_at_a_port_without_listener(site, reject):
    site.start_daemon(config(verdict(reject)))
    site.listen(count=1)
    for flags in PROBES:
        closed = probe(site, CLOSED_PORT, flags)
        assert closed.startswith("R") or "R" in flags, f"{flags!r}: a closed port resets, got {closed}"
        assert probe(site, PORT, flags) == closed, f"probe {flags!r}"


def test_an_ack_carrying_a_valid_code_spends_nothing(site):
    site.start_daemon(config())
    site.listen(count=1)
    # One window throughout: the knock below uses a code the ACKs carried.
    wait_for_window_offset(30, 3, 20)
    codes = set_elements(site, f"valid_seq_{PORT}")
    assert codes
    for code in codes:
        answer = probe(site, PORT, "A", code)
        assert answer.startswith("R seq=probe-ack"), answer
    assert set_elements(site, f"invalidated_seq_{PORT}") == []

    done, _ = site.knock(SERVER_V4, b"after the ACKs", extra=["--timeout", "3"])
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_reply(b"after the ACKs")
    assert set_elements(site, f"invalidated_seq_{PORT}") != []


def test_the_knock_log_counts_no_segment_but_a_syn(site):
    daemon = site.start_daemon(config(top="log_knocks: true\n"))
    site.listen(count=1)
    wait_for_window_offset(30, 3, 27)
    # Each probe is answered, or given its second, before status reads the counters.
    for code in set_elements(site, f"valid_seq_{PORT}"):
        for flags in PROBES:
            probe(site, PORT, flags, code)
    done, _ = site.knock(SERVER_V4, b"counted once", extra=["--timeout", "3"])
    assert done.returncode == 0, done.stderr
    daemon.wait_for_text(f"Knock admitted on port {PORT} from {CLIENT_V4}")
    done = site.pair.run(site.pair.server, [CTL, "status", "--json", "-c", site.config_path, "--lock-dir",
                                            daemon.lock_dir], text=True)
    assert done.returncode == 0, done.stderr
    (port,) = json.loads(done.stdout)["ports"]
    assert port["counters"] == {"admitted": 1, "replayed": 0, "refused": 0}


@pytest.mark.parametrize("loose", [1, 0], ids=["loose", "strict"])
@pytest.mark.parametrize("reject", [False, True], ids=["drop", "reject"])
def test_a_session_survives_a_conntrack_flush(site, reject, loose):
    site.start_daemon(config(verdict(reject)))
    # Strict, conntrack never picks the session up again: it stays untracked.
    sysctl = site.pair.run(site.pair.server, ["sysctl", "-qw", f"net.netfilter.nf_conntrack_tcp_loose={loose}"])
    assert sysctl.returncode == 0, sysctl.stderr
    site.listen(count=1)
    wait_for_window_offset(30, 3, 27)
    client = site.pair.popen(site.pair.client, site.knock_argv(SERVER_V4), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def flush():
        done = site.pair.run(site.pair.server, ["conntrack", "-F"])
        assert done.returncode == 0, done.stderr

    # The client speaks first after the flush, so its segment is the one
    # conntrack meets without an entry.
    survives(client, flush, b"after the flush\n" * 20000)

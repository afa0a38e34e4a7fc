"""The opt-in knock log: the daemon reads the port chain's nflog group and logs
each decision with the client's address; without the option the ruleset is
exactly what it always was."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import KEY, PORT, SERVER_V4, SERVER_V6, config, wait_for_window_offset
from knock_code import knock_code
from netns import CLIENT_V4, CLIENT_V6

CTL = os.environ.get("WICKETRY_CTL", "wicketry-nftables-ctl")

# What the daemon installs for one port with one key and the default period
# and tolerance, as `nft -T list table` shows it (elements aside). The spending
# rule logs without counting, so that the daemon learns each spent code.
DEFAULT_TABLE = f"""table inet wicketry {{
\tset valid_seq_{PORT} {{
\t\ttypeof tcp sequence
\t\tsize 22
\t\ttimeout 50s
\t\tgc-interval 100s
\t}}

\tset invalidated_seq_{PORT} {{
\t\ttypeof tcp sequence
\t\tsize 22
\t\ttimeout 50s
\t\tgc-interval 100s
\t}}

\tchain port_{PORT} {{
\t\tct state established accept
\t\ttcp flags rst,ack accept
\t\ttcp flags != syn / fin,syn reject with tcp reset
\t\ttcp sequence @invalidated_seq_{PORT} drop
\t\ttcp sequence @valid_seq_{PORT} add @invalidated_seq_{PORT} {{ tcp sequence }} log prefix "wicketry spend {PORT}" group 30569 accept
\t\tdrop
\t}}

\tchain input {{
\t\ttype filter hook input priority 20; policy accept;
\t\ttcp dport {PORT} jump port_{PORT}
\t}}
}}
"""


def listed_table(site):
    done = site.pair.run(site.pair.server, ["nft", "-T", "list", "table", "inet", "wicketry"], text=True)
    assert done.returncode == 0, done.stderr
    # The codes the daemon loaded differ from run to run.
    return re.sub(r"\n\t\telements = \{[^}]*\}", "", done.stdout)


@pytest.mark.parametrize("setting", ["", "log_knocks: false\n"], ids=["unset", "false"])
def test_without_the_knock_log_the_ruleset_is_as_before(site, setting):
    daemon = site.start_daemon(config(top=setting))
    assert listed_table(site) == DEFAULT_TABLE
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    assert not any(text.startswith(("Knock admitted", "Replayed knock", "Connection without")) or "knock log" in text
                   for text in daemon.core_texts())


@pytest.mark.parametrize("host, client", [(SERVER_V4, CLIENT_V4), (SERVER_V6, CLIENT_V6)], ids=["ipv4", "ipv6"])
def test_admitted_and_replayed_knocks_are_logged_with_the_clients_address(site, host, client):
    daemon = site.start_daemon(config(top="log_knocks: true\n"))
    site.listen(count=1)
    wait_for_window_offset(30, 3, 27)
    started = int(time.time())
    done, _ = site.knock(host, b"once")
    assert done.returncode == 0, done.stderr
    admitted = f"Knock admitted on port {PORT} from {client}"
    daemon.wait_for_text(admitted)

    again, _ = site.knock(host, b"twice", extra=["--timeout", "2", "--reuse"])  # the spent code once more
    assert again.returncode == 1
    replayed = f"Replayed knock refused on port {PORT} from {client}"
    daemon.wait_for_text(replayed)

    records = [m for m in daemon.messages() if m[2] in (admitted, replayed)]
    assert [(level, text) for level, _, text, _ in records].count(("INFO", admitted)) == 1
    # One line per connection attempt: the kernel's retransmissions of the refused SYN are not new events.
    assert [(level, text) for level, _, text, _ in records].count(("INFO", replayed)) == 1
    # The administration tool counts the same, and the port is still as installed.
    done = site.pair.run(site.pair.server, [CTL, "status", "--json", "-c", site.config_path, "--lock-dir", daemon.lock_dir], text=True)
    assert done.returncode == 0, done.stderr
    (port,) = json.loads(done.stdout)["ports"]
    assert (port["state"], port["problems"]) == ("guarded", [])
    assert port["spent_codes"] == 1
    assert port["counters"]["admitted"] == 1
    assert port["counters"]["replayed"] >= 1, "the client may retransmit its SYN"

    # The client knocks with the window of two seconds ago.
    codes = {str(knock_code(KEY, PORT, 30, t)) for t in range(started - 3, int(time.time()) + 1)}
    assert not any(code in text for _, _, text, _ in records for code in codes)


def test_connections_without_a_knock_are_all_counted_and_logged_at_a_limited_rate(site):
    daemon = site.start_daemon(config(top="log_knocks: true\n"))
    attempts = 40
    # Non-blocking connects: one SYN each, all sent at once, none retransmitted.
    script = ("import socket, time\n"
              "started = time.monotonic()\n"
              "sockets = []\n"
              f"for _ in range({attempts}):\n"
              "    s = socket.socket(); s.setblocking(False)\n"
              f"    s.connect_ex(({SERVER_V4!r}, {PORT})); sockets.append(s)\n"
              "print(time.monotonic() - started)\n"
              "for s in sockets: s.close()\n")
    done = site.pair.run(site.pair.client, [sys.executable, "-c", script], text=True)
    assert done.returncode == 0, done.stderr
    elapsed = float(done.stdout)
    refused = f"Connection without a valid knock refused on port {PORT} from {CLIENT_V4}"
    daemon.wait_for_text(refused, count=5)
    time.sleep(0.5)

    listing = site.pair.run(site.pair.server, ["nft", "list", "chain", "inet", "wicketry", f"port_{PORT}"],
                            text=True).stdout
    assert re.search(rf"ct state new counter packets {attempts} bytes \d+ limit rate 5/second", listing), listing
    # A burst of five, then five a second.
    logged = daemon.texts().count(refused)
    assert 5 <= logged <= 5 + 5 * elapsed + 1 < attempts, (logged, elapsed)


def test_the_knock_log_follows_a_reload(site):
    daemon = site.start_daemon(config())
    site.listen(count=2)
    site.config_path.write_text(config(top="log_knocks: true\n"))
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration")
    wait_for_window_offset(30, 3, 27)
    done, _ = site.knock(SERVER_V4, b"after reload")
    assert done.returncode == 0, done.stderr
    daemon.wait_for_text(f"Knock admitted on port {PORT} from {CLIENT_V4}")

    site.config_path.write_text(config())
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration", count=2)
    assert listed_table(site) == DEFAULT_TABLE


# Binds an nflog group through a raw netfilter netlink socket, says so, and
# holds it until killed.
HOLD_GROUP = """
import socket, struct, sys, time
group = int(sys.argv[1])
sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)  # NETLINK_NETFILTER
attribute = struct.pack("=HHB3x", 5, 1, 1)  # NFULA_CFG_CMD: NFULNL_CFG_CMD_BIND
body = struct.pack("=BBH", 0, 0, socket.htons(group)) + attribute
header = struct.pack("=IHHII", 16 + len(body), (4 << 8) | 1, 1 | 4, 1, 0)  # ULOG config, request + ack
sock.send(header + body)
reply = sock.recv(4096)
error = struct.unpack_from("=i", reply, 16)[0]
print("bound" if error == 0 else f"error {error}", flush=True)
time.sleep(600)
"""


def test_a_group_held_by_another_reader_costs_the_event_lines_but_not_the_counters(site):
    holder = site.pair.popen(site.pair.server, [sys.executable, "-c", HOLD_GROUP, "30569"], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert holder.stdout.readline().strip() == "bound"
        daemon = site.start_daemon(config(top="log_knocks: true\n"))
        assert ("ERROR", "Unable to read the knock log: cannot bind nflog group 30569: Operation not permitted "
                "(another program may be reading this group)") in [(m[0], m[2]) for m in daemon.messages()]
        assert site.plain_connect(timeout=1.0) == "timeout"
        done = site.pair.run(site.pair.server, [CTL, "status", "--json", "-c", site.config_path, "--lock-dir", daemon.lock_dir], text=True)
        (port,) = json.loads(done.stdout)["ports"]
        assert port["state"] == "guarded"
        assert port["counters"]["refused"] >= 1
        assert daemon.process.poll() is None
        assert not any("refused on port" in text for text in daemon.texts())
    finally:
        holder.kill()
        holder.wait(timeout=10)


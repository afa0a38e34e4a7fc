"""A flood of knock-log events cannot flood the log: the kernel logs replays
and refusals at a limited rate, the daemon allows each port and outcome a few
lines a second, copies of one SYN are one event, and what was left out is
told in one line with its count."""

import re
import subprocess
import sys
import time
from pathlib import Path

from conftest import KEY, PORT, SERVER_V4, config, wait_for_window_offset
from knock_code import knock_code
from netns import CLIENT_V4

SENDER = Path(__file__).resolve().parent.parent / "syn_sender.py"
LOGGED = config(top="log_knocks: true\n")
REPLAYED = f"Replayed knock refused on port {PORT} from {CLIENT_V4}"
REFUSED = f"Connection without a valid knock refused on port {PORT} from {CLIENT_V4}"


def sender_argv(sequence, source_port, count=0, seconds=None):
    argv = [sys.executable, SENDER, CLIENT_V4, SERVER_V4, PORT, sequence, source_port, count]
    return argv + ([seconds] if seconds is not None else [])


def send(site, sequence, source_port, count=0, seconds=None):
    """Sends raw SYNs from the client; how many and in how many seconds."""
    done = site.pair.run(site.pair.client, sender_argv(sequence, source_port, count, seconds), text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    sent, elapsed = done.stdout.split()
    return int(sent), float(elapsed)


def spent_code(site, daemon):
    """A code of the current window, spent by one SYN that carried it."""
    wait_for_window_offset(30, 3, 15)
    code = knock_code(KEY, PORT, 30, int(time.time()))
    send(site, code, 40000, count=1)
    daemon.wait_for_text(f"Knock admitted on port {PORT} from {CLIENT_V4}")
    return code


def counter(site, rule):
    listing = site.pair.run(site.pair.server, ["nft", "list", "chain", "inet", "wicketry", f"port_{PORT}"],
                            text=True).stdout
    found = re.search(rf"{rule} counter packets (\d+)", listing)
    assert found, listing
    return int(found.group(1))


def summary(what):
    return re.compile(rf"Knock log: (\d+) {what} on port {PORT} were not logged \(rate limit\)")


def told(daemon, pattern):
    return [int(found.group(1)) for text in daemon.texts() if (found := pattern.fullmatch(text))]


def test_a_flood_of_one_replayed_code_takes_a_few_lines_and_one_count(site):
    daemon = site.start_daemon(LOGGED)
    code = spent_code(site, daemon)
    # Each SYN from the next source port: a new connection attempt each, none a copy.
    sent, elapsed = send(site, code, 1024, seconds=3)
    replays = summary("replayed knocks refused")
    daemon.wait_for(lambda texts: told(daemon, replays), timeout=30, what="the count of replays left out")

    counted = counter(site, f"tcp sequence @invalidated_seq_{PORT}")
    assert sent // 2 < counted <= sent, "the veth pair may drop some of a flood, never most"
    logged = daemon.texts().count(REPLAYED)
    # The kernel's burst of five, then five a second.
    assert 1 <= logged <= 5 + 5 * (elapsed + 1), (logged, elapsed)
    # Every counted replay was logged or told, in one count once the flood is over.
    assert told(daemon, replays) == [counted - logged], (counted, logged)


def test_copies_of_one_syn_are_one_event_and_another_source_port_a_new_one(site):
    daemon = site.start_daemon(LOGGED)
    code = spent_code(site, daemon)
    send(site, code, 50000, count=4)
    send(site, code, 50001, count=1)
    # Handled in order: once the second attempt is logged, the copies of the first have been seen.
    daemon.wait_for_text(REPLAYED, count=2)
    assert daemon.texts().count(REPLAYED) == 2
    assert counter(site, f"tcp sequence @invalidated_seq_{PORT}") == 5


def test_a_knock_is_logged_at_once_while_refusals_flood_the_port(site):
    daemon = site.start_daemon(LOGGED)
    site.listen(count=1)
    flood = site.pair.popen(site.pair.client, sender_argv(1, 1024, seconds=6), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        daemon.wait_for_text(REFUSED, count=3)
        wait_for_window_offset(30, 3, 27)
        done, _ = site.knock(SERVER_V4, b"amid a flood")
        assert done.returncode == 0, done.stderr
        daemon.wait_for_text(f"Knock admitted on port {PORT} from {CLIENT_V4}", timeout=3)
    finally:
        out, err = flood.communicate(timeout=30)
    assert flood.returncode == 0, err
    sent = int(out.split()[0])
    refusals = summary("connections without a valid knock refused")
    daemon.wait_for(lambda texts: told(daemon, refusals), timeout=30, what="the count of refusals left out")
    assert 0 < sum(told(daemon, refusals)) < sent

"""The daemon learns each code as it is spent and puts it back whatever
removed it: a flushed ruleset, a file loaded with `flush ruleset`, a deleted
or flushed spent set, or a kill -9 followed by a flush and a restart, even one
right after the knock. A recorded knock replayed from another address is
refused, and the next fresh knock gets in. A damaged line of the state file
costs that line only."""

import re
import signal
from pathlib import Path

import pytest

from conftest import KEY, PORT, SERVER_V4, wait_for_window_offset
from netns import namespace_tag
from syn_replay import replay_syn

PERIOD = 600
OTHER_KEY = b"a second key, for the fresh knock after the replay"
# The client namespace's second address, that replays what the first sent.
REPLAYER_V4 = "10.200.0.3"
LEARNED = f"Learned a spent knock code of port {PORT}"


def keys_config(keys, period=PERIOD, tolerance=10):
    listed = ", ".join(repr(key.decode()) for key in keys)
    return (f"ports:\n  {PORT}:\n    psk: [{listed}]\n    period: {period}\n    tolerance: {tolerance}\n"
            "    reject: true\n")


def knock(site, key, period=PERIOD):
    """Knocks with `key`; returns the exit status and the code it sent."""
    site.key_path.write_bytes(key + b"\n")
    done, _ = site.knock(period=period, extra=["--timeout", "3", "-v"])
    codes = re.findall(rb"with knock code (\d+)", done.stderr)
    return done.returncode, int(codes[-1]) if codes else None


def replay(site, code):
    return replay_syn(site.pair, site.pair.client, REPLAYER_V4, SERVER_V4, PORT, code)


def kept(texts):
    return any(t.startswith("Kept ") and "spent knock codes" in t for t in texts)


def flush_ruleset(site, daemon):
    site.pair.nft(site.pair.server, "flush ruleset\n")


def load_file_that_flushes(site, daemon):
    # What a firewall service loads at start and reload.
    path = site.tmp_path / "firewall.nft"
    path.write_text("flush ruleset\n"
                    "table inet filter {\n"
                    "\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n\t}\n"
                    "}\n")
    done = site.pair.run(site.pair.server, ["nft", "-f", path], text=True)
    assert done.returncode == 0, done.stderr


def delete_spent_set(site, daemon):
    # A set in use cannot go; whoever deletes it empties the chain first.
    site.pair.nft(site.pair.server,
                  f"flush chain inet wicketry port_{PORT}\ndelete set inet wicketry invalidated_seq_{PORT}\n")


def flush_spent_set(site, daemon):
    # The set stays as declared; only its elements go.
    site.pair.nft(site.pair.server, f"flush set inet wicketry invalidated_seq_{PORT}\n")


def kill_flush_restart(site, daemon):
    daemon.signal(signal.SIGKILL)
    daemon.wait()
    site.pair.nft(site.pair.server, "flush ruleset\n")
    return site.start_daemon(keys_config([KEY, OTHER_KEY]), state_dir=daemon.state_dir, lock_dir=daemon.lock_dir)


@pytest.mark.parametrize("damage", [flush_ruleset, load_file_that_flushes, delete_spent_set, flush_spent_set,
                                    kill_flush_restart],
                         ids=lambda damage: damage.__name__)
def test_a_recorded_knock_is_refused_after_the_spent_set_is_lost(site, damage):
    # One window throughout, so the recorded code stays valid for the test's length.
    wait_for_window_offset(PERIOD, 3, PERIOD - 60)
    site.pair.run(site.pair.client, ["ip", "addr", "add", REPLAYER_V4 + "/24", "dev", "veth-c"], check=True)
    daemon = site.start_daemon(keys_config([KEY, OTHER_KEY]))
    site.listen(count=2)
    status, code = knock(site, KEY)
    assert status == 0 and code is not None, "the recorded knock gets in"
    daemon.wait_for_text(LEARNED)
    # On disk as well, before anything is damaged.
    daemon.wait_for(kept, what="the learned code kept")
    assert replay(site, code) == "refused", "a replay is refused while the set is intact"

    restarted = damage(site, daemon)
    if restarted is None:
        daemon.wait_for(lambda texts: any(t.startswith(f"Restored port {PORT}:") for t in texts),
                        what="the repair")
    assert replay(site, code) == "refused", "the replay from another address is refused"
    status, _ = knock(site, OTHER_KEY)
    assert status == 0, "the next fresh knock gets in"


def test_a_kill_right_after_a_knock_loses_no_spent_code(site):
    wait_for_window_offset(PERIOD, 3, PERIOD - 60)
    site.pair.run(site.pair.client, ["ip", "addr", "add", REPLAYER_V4 + "/24", "dev", "veth-c"], check=True)
    daemon = site.start_daemon(keys_config([KEY, OTHER_KEY]))
    site.listen(count=2)
    status, code = knock(site, KEY)
    assert status == 0 and code is not None, "the recorded knock gets in"
    # The daemon says it learned the code once the code is on disk: killed at
    # that instant (no pass later), it has lost nothing. How soon after the
    # SYN that is, bench/spent_codes_cost.py measures.
    daemon.wait_for_text(LEARNED)
    kill_flush_restart(site, daemon)
    assert replay(site, code) == "refused", "the replay from another address is refused"
    status, _ = knock(site, OTHER_KEY)
    assert status == 0, "the next fresh knock gets in"


def bad_line_in_journal(codes):
    return "wicketry-nftables spent codes 2\n" + "".join(f"{line}\n" for line in codes)


def bad_line_in_snapshot(codes):
    # As the versions before the journal wrote it: closed by the number of entries.
    return "wicketry-nftables spent codes 1\n" + "".join(f"{line}\n" for line in codes) + f"end {len(codes)}\n"


@pytest.mark.parametrize("layout", [bad_line_in_journal, bad_line_in_snapshot], ids=lambda f: f.__name__)
def test_a_bad_line_in_the_state_file_costs_only_itself(site, layout):
    wait_for_window_offset(PERIOD, 3, PERIOD - 60)
    site.pair.run(site.pair.client, ["ip", "addr", "add", REPLAYER_V4 + "/24", "dev", "veth-c"], check=True)
    daemon = site.start_daemon(keys_config([KEY, OTHER_KEY]))
    site.listen(count=2)
    status, code = knock(site, KEY)
    assert status == 0 and code is not None, "the recorded knock gets in"
    # A clean stop: the table goes, and the state file alone holds the code.
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0

    path = Path(daemon.state_dir) / f"{namespace_tag(site.pair.server)}.spent-codes"
    kept_line = next(line for line in path.read_text().splitlines() if line.split()[:2] == [str(PORT), str(code)])
    # The bad line comes first, as line 2: nothing after it may be lost.
    path.write_text(layout([f"{PORT} {code} not-a-time", f"{PORT} 12345 999", kept_line]))
    restarted = site.start_daemon(keys_config([KEY, OTHER_KEY]), state_dir=daemon.state_dir,
                                  lock_dir=daemon.lock_dir)
    assert replay(site, code) == "refused", "the replay of the code on a good line is refused"
    assert f"Skipped damaged lines of the kept spent knock codes, restoring the others: '{path}': line 2 is " \
        "malformed" in restarted.texts()
    status, _ = knock(site, OTHER_KEY)
    assert status == 0, "the next fresh knock gets in"


KEYS = [f"key number {i}".encode() for i in range(50)]


def test_a_reload_that_cuts_the_keys_leaves_room_for_the_remaining_one(site):
    period = 20
    wait_for_window_offset(period, 3, 6)
    daemon = site.start_daemon(keys_config(KEYS, period=period, tolerance=2))
    site.listen(count=40)
    for key in KEYS[1:31]:
        assert knock(site, key, period)[0] == 0
    daemon.wait_for(lambda texts: texts.count(LEARNED) >= 30, what="30 learned codes")

    site.config_path.write_text(keys_config(KEYS[:1], period=period, tolerance=2))
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration")
    for window in range(3):
        # Each time with the code of a window the reload has not seen before.
        count = len([t for t in daemon.texts() if t.startswith("Allowing sequence")])
        daemon.wait_for(lambda texts: len([t for t in texts if t.startswith("Allowing sequence")]) > count,
                        timeout=period + 5, what="a new window's code")
        wait_for_window_offset(period, 3, period - 3)
        assert knock(site, KEYS[0], period)[0] == 0, f"the remaining key gets in, window {window}"

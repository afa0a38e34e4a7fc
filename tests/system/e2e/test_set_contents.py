"""The valid sets hold exactly the codes the daemon issued for windows still
valid: a snapshot of the ruleset loaded again long after its codes expired
opens nothing, and a repair puts back every code that should be valid, the
previous window's within its tolerance too."""

import re
import time

from conftest import KEY, PORT, SERVER_V4, wait_for_window_offset
from knock_code import knock_code
from syn_replay import replay_syn

# The client namespace's second address, that replays what the first sent.
REPLAYER_V4 = "10.200.0.3"
REMOVED = "Removed set elements the daemon did not add"


def short_config(period, tolerance):
    return (f"ports:\n  {PORT}:\n    psk: {KEY.decode()!r}\n    period: {period}\n    tolerance: {tolerance}\n"
            "    reject: true\n")


def valid_codes(site):
    listing = site.pair.run(site.pair.server, ["nft", "list", "set", "inet", "wicketry", f"valid_seq_{PORT}"],
                            text=True, check=True).stdout
    found = re.search(r"elements = \{([^}]*)\}", listing)
    return {int(code) for code in re.findall(r"(?:^|,)\s*(\d+)", found.group(1))} if found else set()


def lasting_valid_codes(site):
    """The valid codes with a second or more to live. The repair leaves an element
    listed with less to lapse on its own: deleting one that lapses meanwhile
    would fail the port's whole transaction."""
    listing = site.pair.run(site.pair.server, ["nft", "list", "set", "inet", "wicketry", f"valid_seq_{PORT}"],
                            text=True, check=True).stdout
    return {int(code) for code, expires in re.findall(r"(\d+)(?: timeout \S+)? expires (\S+?)[,\s]", listing)
            if not re.fullmatch(r"\d+ms", expires)}


def test_a_snapshot_restored_long_after_its_codes_expired_opens_nothing(site):
    # Codes live P + T = 8 s at most and stay spent for P + 2T = 10 s: the
    # snapshot is loaded again well past both, as an administrator's saved
    # ruleset is at the next boot or firewall reload.
    period, tolerance = 6, 2
    site.pair.run(site.pair.client, ["ip", "addr", "add", REPLAYER_V4 + "/24", "dev", "veth-c"], check=True)
    daemon = site.start_daemon(short_config(period, tolerance))
    site.listen(count=2)
    wait_for_window_offset(period, 1, 3)
    snapshot = site.pair.run(site.pair.server, ["nft", "list", "ruleset"], text=True, check=True).stdout
    recorded = knock_code(KEY, PORT, period, int(time.time()))
    assert recorded in valid_codes(site), "the snapshot holds the window's code"
    # The knock recorded just after the snapshot: spent, so refused when replayed now.
    assert replay_syn(site.pair, site.pair.client, "10.200.0.2", SERVER_V4, PORT, recorded) == "admitted"
    assert replay_syn(site.pair, site.pair.client, REPLAYER_V4, SERVER_V4, PORT, recorded) == "refused"

    time.sleep(3 * period)
    path = site.tmp_path / "saved.nft"
    path.write_text("flush ruleset\n" + snapshot)
    done = site.pair.run(site.pair.server, ["nft", "-f", path], text=True)
    assert done.returncode == 0, done.stderr
    loaded = time.monotonic()
    while recorded in valid_codes(site):
        # The next pass repairs: within a second or two, given a generous bound on a loaded machine.
        assert time.monotonic() - loaded < 20.0, "the snapshot's code not removed:\n" + "\n".join(
            daemon.lines)
        time.sleep(0.05)
    daemon.wait_for(lambda texts: any(t.startswith(REMOVED) for t in texts), what="the WARN line")
    assert replay_syn(site.pair, site.pair.client, REPLAYER_V4, SERVER_V4, PORT, recorded) == "refused"
    warned = [m for m in daemon.messages() if m[2].startswith(REMOVED)]
    assert len(warned) == 1 and warned[0][0] == "WARN", warned
    assert re.fullmatch(rf"{REMOVED}: port {PORT} \(\d+\)", warned[0][2]), warned[0][2]
    assert str(recorded) not in warned[0][2]
    now = int(time.time())
    codes = lasting_valid_codes(site)
    expected = {knock_code(KEY, PORT, period, now + step * period) for step in (-1, 0, 1)}
    assert codes and codes <= expected, "only the daemon's own codes are valid:\n" + "\n".join(daemon.lines)


def test_the_previous_windows_code_is_admitted_after_a_repair_within_its_tolerance(site):
    period, tolerance = 20, 12
    site.start_daemon(short_config(period, tolerance))
    site.listen(count=1)
    # The previous window's code exists only if the daemon ran through that window.
    started = int(time.time()) // period
    while True:
        wait_for_window_offset(period, 2, 3)
        if int(time.time()) // period > started:
            break
        time.sleep(1)
    now = int(time.time())
    previous = knock_code(KEY, PORT, period, now - period)
    site.pair.nft(site.pair.server, "flush ruleset\n")
    deadline = time.monotonic() + 10
    # The repair is done when the current window's code is back.
    while knock_code(KEY, PORT, period, now) not in (codes := valid_codes_or_none(site)):
        assert time.monotonic() < deadline, "not repaired"
        time.sleep(0.05)
    assert previous in codes
    wait_for_window_offset(period, 4, tolerance - 2)
    assert int(time.time()) // period == now // period, "the repair outlasted the window"
    assert replay_syn(site.pair, site.pair.client, "10.200.0.2", SERVER_V4, PORT, previous) == "admitted"


def valid_codes_or_none(site):
    """The valid set's codes, or none while the table is gone."""
    done = site.pair.run(site.pair.server, ["nft", "list", "set", "inet", "wicketry", f"valid_seq_{PORT}"], text=True)
    if done.returncode != 0:
        return set()
    found = re.search(r"elements = \{([^}]*)\}", done.stdout)
    return {int(code) for code in re.findall(r"(?:^|,)\s*(\d+)", found.group(1))} if found else set()

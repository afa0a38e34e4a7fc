"""`status` against a real daemon: each state of a port, and figures that agree
with the daemon's window arithmetic."""

import os
import re
import signal
import time
from datetime import datetime

from conftest import CTL

# Port 2222 with the defaults; port 2223 with short windows, so that codes of
# several windows are valid at once (T > P), and two keys.
CONFIG = """ports:
  2222:
    psk: first key
  2223:
    psk: [second key, third key]
    period: 4
    tolerance: 5
    reject: true
"""

PORT_FIELDS = ["port", "state", "problems", "keys", "period", "tolerance", "verdict", "path", "guards_forwarded",
               "window", "next_window_in", "valid_codes", "spent_codes", "set_size", "counters"]


def by_port(status):
    return {entry["port"]: entry for entry in status["ports"]}


def issued_windows(daemon, port, period):
    """The windows the daemon issued codes of for the port, from its debug lines and their times."""
    windows = set()
    for level, _, text, stamp in daemon.messages():
        if text.endswith(f" for port {port}") and text.startswith("Allowing sequence"):
            windows.add(int(datetime.fromisoformat(stamp + "+00:00").timestamp()) // period)
    return windows


def wait_for_offset(period, low, high):
    while not low <= time.time() % period < high:
        time.sleep(0.02)


def test_a_running_daemons_ports_are_guarded_with_figures_from_the_window_arithmetic(host):
    daemon = host.start_daemon(CONFIG)
    # Let the short port pass a few windows, then ask away from the instants
    # at which windows start (offset 0) and codes lapse (offset T mod P = 1).
    time.sleep(6)
    wait_for_offset(4, 2.2, 3.6)
    before = int(time.time())
    status = host.status()
    after = int(time.time())

    assert set(status) == {"time", "table", "knock_log", "forwarding", "ports", "daemon", "pending"}
    # `ip netns exec` runs the daemon in its own process.
    assert status["daemon"] == {"running": True, "pid": daemon.process.pid, "config": str(host.config_path),
                                "learning": True, "learning_stopped": None}
    assert status["pending"] == []
    assert status["table"] is True and status["knock_log"] is False
    # Whatever the namespace inherited; read, not guessed.
    assert set(status["forwarding"]) == {"ipv4", "ipv6"}
    assert before <= status["time"] <= after
    t = status["time"]
    ports = by_port(status)
    assert sorted(ports) == [2222, 2223]
    for entry in ports.values():
        assert list(entry) == PORT_FIELDS
        assert entry["state"] == "guarded" and entry["problems"] == []
        assert (entry["path"], entry["guards_forwarded"]) == ("input", False)
        assert entry["window"] == t // entry["period"]
        assert entry["next_window_in"] == entry["period"] - t % entry["period"]
        assert entry["spent_codes"] == 0
        assert entry["counters"] is None

    assert (ports[2222]["keys"], ports[2222]["period"], ports[2222]["tolerance"], ports[2222]["verdict"]) == (
        1, 30, 10, "drop")
    assert (ports[2223]["keys"], ports[2223]["period"], ports[2223]["tolerance"], ports[2223]["verdict"]) == (
        2, 4, 5, "reject")
    # The size the daemon declared its sets with.
    for port in (2222, 2223):
        for name in (f"valid_seq_{port}", f"invalidated_seq_{port}"):
            listing = host.pair.run(host.pair.server, ["nft", "list", "set", "inet", "wicketry", name], text=True)
            assert f"size {ports[port]['set_size']}\n" in listing.stdout, listing.stdout

    # A code of window c is held while t < (c + 1) P + T, one per key.
    for port, keys, period, tolerance in ((2222, 1, 30, 10), (2223, 2, 4, 5)):
        alive = [c for c in issued_windows(daemon, port, period) if t < (c + 1) * period + tolerance]
        assert ports[port]["valid_codes"] == keys * len(alive), (port, alive)
    assert ports[2223]["valid_codes"] >= 4, "T > P: the codes of two windows are valid together"

    text = host.ctl(*host.status_args())
    assert text.returncode == 0, text.stderr
    assert f"\ndaemon: running (pid {daemon.process.pid}, configuration '{host.config_path}')\n\nport " in text.stdout
    assert "port 2222: guarded\n" in text.stdout
    assert re.search(r"port 2223: guarded\n  keys: 2\n  period: 4s, tolerance: 5s, verdict: reject\n"
                     r"  path: input \(connections to this host only\)\n"
                     r"  window: \d+, next in [1-4]s\n  codes: \d+ valid, 0 spent, set size \d+\n", text.stdout)
    # Keys and codes never show.
    codes = re.findall(r"Allowing sequence (\d+)", "\n".join(daemon.texts()))
    for secret in ["first key", "second key", "third key", *codes]:
        assert secret not in text.stdout and secret not in host.status().__repr__()


def test_after_a_stop_with_leave_policy_every_port_is_closed(host):
    daemon = host.start_daemon("leave_policy: true\n" + CONFIG)
    published = published_file(daemon)
    assert os.path.exists(published)
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    assert not os.path.exists(published), "a clean exit takes the publication away"
    status = host.status(exit_status=1)
    assert status["daemon"] == {"running": False, "pid": None, "config": None, "learning": None,
                                "learning_stopped": None}
    for entry in by_port(status).values():
        assert (entry["state"], entry["problems"]) == ("closed", [])
        assert entry["valid_codes"] is None and entry["spent_codes"] is None
    text = host.status_text(exit_status=1)
    assert "\ndaemon: not running\n\nport 2222: closed\n" in text


def published_file(daemon):
    """The daemon's publication of what it has in force, beside its lock."""
    names = [name for name in os.listdir(daemon.lock_dir) if name.endswith(".lock.in-force")]
    assert len(names) == 1, names
    return os.path.join(daemon.lock_dir, names[0])


def test_after_kill_9_status_says_the_daemon_is_not_running(host):
    daemon = host.start_daemon(CONFIG)
    assert host.status()["daemon"]["running"] is True
    daemon.signal(signal.SIGKILL)
    daemon.wait()
    # The killed daemon's publication stays behind, and its lock file; neither misleads.
    assert os.path.exists(published_file(daemon))
    status = host.status(exit_status=1)
    assert status["daemon"] == {"running": False, "pid": None, "config": None, "learning": None,
                                "learning_stopped": None}
    assert status["pending"] == []
    # Its ruleset is as installed, but nothing issues codes any more.
    assert {entry["state"] for entry in status["ports"]} == {"unattended"}
    text = host.status_text(exit_status=1)
    assert ("\ndaemon: not running\n\nport 2222: unattended (no daemon issues codes: closed to every knock once "
            "the codes held expire)\n") in text


def test_a_layout_this_ctl_does_not_know_leaves_the_ports_unjudged(host):
    daemon = host.start_daemon(CONFIG)
    path = published_file(daemon)
    with open(path) as published:
        text = published.read()
    assert "\nleave_policy false\nlayout per-port\n" in text, text
    # As a later daemon would publish it: the ruleset is the same, but no longer judged.
    with open(path, "w") as published:
        published.write(text.replace("\nlayout per-port\n", "\nlayout one-chain\n"))
    status = host.status(exit_status=1)
    assert [(entry["state"], entry["problems"]) for entry in status["ports"]] == [("unjudged", [])] * 2
    assert status["daemon"]["unknown_layout"] == "one-chain"
    assert ("\nport 2222: unjudged (the daemon's layout one-chain is unknown to this wicketry-nftables-ctl)\n"
            in host.status_text(exit_status=1))


def test_status_finds_a_daemon_started_with_another_lock_folder(host, tmp_path):
    daemon = host.start_daemon(CONFIG, lock_dir=tmp_path / "elsewhere")
    for args in (["status", "-c", host.config_path], ["status", "-c", host.config_path, "--json"]):
        done = host.ctl(*args)
        assert done.returncode == 0, (done.stdout, done.stderr)
    assert f"daemon: running (pid {daemon.process.pid}, configuration '{host.config_path}')" in done_text(host)
    # Told where to look, it looks there alone.
    done = host.ctl("status", "-c", host.config_path, "--lock-dir", tmp_path / "nowhere")
    assert done.returncode == 1 and "\ndaemon: not running\n" in done.stdout


def done_text(host):
    done = host.ctl("status", "-c", host.config_path)
    assert done.returncode == 0, (done.stdout, done.stderr)
    return done.stdout


def test_after_the_table_is_deleted_every_port_is_missing(host):
    daemon = host.start_daemon(CONFIG)
    # Paused, the daemon cannot restore the table before status has read it.
    with daemon.paused():
        host.nft("delete table inet wicketry")
        status = host.status(exit_status=1)
    assert status["table"] is False
    for entry in status["ports"]:
        assert (entry["state"], entry["problems"]) == ("missing", ["table"])
        assert entry["valid_codes"] is None


def test_what_was_changed_behind_the_daemons_back_is_named(host):
    daemon = host.start_daemon(CONFIG)
    # Paused throughout, the daemon repairs nothing before status has read it.
    with daemon.paused():
        # An extra rule on one port; on the other, sets declared otherwise under the same rules.
        declaration = "{ typeof tcp sequence; size 99; timeout 13s; gc-interval 26s; }"
        host.nft("insert rule inet wicketry port_2222 accept\n"
                 "flush chain inet wicketry port_2223\n"
                 "delete set inet wicketry valid_seq_2223\n"
                 "delete set inet wicketry invalidated_seq_2223\n"
                 f"add set inet wicketry valid_seq_2223 {declaration}\n"
                 f"add set inet wicketry invalidated_seq_2223 {declaration}\n"
                 "add rule inet wicketry port_2223 ct state established accept\n"
                 "add rule inet wicketry port_2223 tcp flags rst,ack accept\n"
                 "add rule inet wicketry port_2223 tcp flags != syn / fin,syn reject with tcp reset\n"
                 "add rule inet wicketry port_2223 tcp sequence @invalidated_seq_2223 reject\n"
                 "add rule inet wicketry port_2223 tcp sequence @valid_seq_2223 add @invalidated_seq_2223 "
                 "{ tcp sequence } log prefix \"wicketry spend 2223\" group 30569 accept\n"
                 "add rule inet wicketry port_2223 reject\n")
        ports = by_port(host.status(exit_status=1))
        assert (ports[2222]["state"], ports[2222]["problems"]) == ("tampered", ["chain port_2222"])
        assert (ports[2223]["state"], ports[2223]["problems"]) == (
            "tampered", ["set valid_seq_2223", "set invalidated_seq_2223"])

        # Without its jump rule a closed-looking chain is never reached: the port is open.
        host.nft("flush chain inet wicketry input\nflush chain inet wicketry port_2222\n"
                 "add rule inet wicketry port_2222 drop\n")
        assert by_port(host.status(exit_status=1))[2222]["problems"] == ["jump rule"]
        assert by_port(host.status(exit_status=1))[2222]["state"] == "tampered"


def test_an_edit_not_yet_reloaded_is_pending_and_the_settings_in_force_are_judged(host):
    daemon = host.start_daemon(CONFIG)
    host.config_path.write_text("log_knocks: true\n" + CONFIG.replace("period: 4", "period: 6")
                                .replace("second key", "another key") + "  2224:\n    psk: fourth key\n")
    status = host.status()
    ports = by_port(status)
    assert sorted(ports) == [2222, 2223]
    for entry in ports.values():
        assert (entry["state"], entry["problems"], entry["counters"]) == ("guarded", [], None)
    assert ports[2223]["period"] == 4
    assert status["knock_log"] is False
    assert status["pending"] == [
        {"port": 2222, "change": "changed", "settings": ["log_knocks false → true"]},
        {"port": 2223, "change": "changed", "settings": ["period 4s → 6s", "log_knocks false → true", "keys changed"]},
        {"port": 2224, "change": "added", "settings": []},
    ]
    text = host.status_text()
    assert ("\npending:\n  port 2222: log_knocks false → true\n"
            "  port 2223: period 4s → 6s, log_knocks false → true, keys changed\n  port 2224: added\n\nport 2222: guarded\n"
            in text), text

    # After the reload the file is what is in force.
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration")
    status = host.status()
    assert status["pending"] == []
    assert status["knock_log"] is True
    ports = by_port(status)
    assert sorted(ports) == [2222, 2223, 2224]
    assert ports[2223]["period"] == 6
    for entry in ports.values():
        assert (entry["state"], entry["problems"]) == ("guarded", []), entry
    assert "\npending:\n" not in host.status_text()


def test_without_a_daemon_the_file_is_judged_and_an_edit_shows_in_the_ruleset(host):
    daemon = host.start_daemon(CONFIG)
    daemon.signal(signal.SIGKILL)
    daemon.wait()
    host.config_path.write_text("log_knocks: true\n" + CONFIG)
    ports = by_port(host.status(exit_status=1))
    assert ports[2222]["state"] == "tampered"
    assert ports[2222]["problems"] == ["chain port_2222 (knock log off)"]


def test_reading_the_ruleset_needs_cap_net_admin(host):
    host.start_daemon(CONFIG)
    done = host.ctl(*host.status_args(), wrap=["setpriv", "--bounding-set=-net_admin", "--"])
    assert done.returncode == 2
    assert done.stdout == ""
    assert "CAP_NET_ADMIN" in done.stderr


def test_usage_errors_and_a_broken_configuration(host, tmp_path):
    assert host.ctl().returncode == 2
    unknown = host.ctl("frobnicate")
    assert unknown.returncode == 2 and "frobnicate" in unknown.stderr
    assert host.ctl("status", "--jsn").returncode == 2
    help_text = host.ctl("--help")
    assert help_text.returncode == 0 and "remove-table" in help_text.stdout and "status" in help_text.stdout

    broken = tmp_path / "broken.yaml"
    broken.write_text("ports:\n  22: {}\n")
    done = host.ctl("status", "-c", broken)
    assert done.returncode == 2
    assert done.stderr.startswith(f"Unable to validate config at '{broken}'")
    assert CTL


def test_a_foreign_element_in_a_valid_set_is_tampered_until_the_daemon_removes_it(host):
    daemon = host.start_daemon(CONFIG)
    removed = "Removed set elements the daemon did not add: port 2222 (1)"
    # Paused, the daemon cannot remove the element before status has read it.
    with daemon.paused():
        host.nft("add element inet wicketry valid_seq_2222 { 12345 }\n")
        ports = by_port(host.status(exit_status=1))
        assert (ports[2222]["state"], ports[2222]["problems"]) == (
            "tampered", ["foreign elements in set valid_seq_2222"])
        assert ports[2223]["state"] == "guarded", "the codes of several windows at once are the daemon's"
    changed = time.monotonic()
    while " 12345 " in host.pair.run(host.pair.server, ["nft", "list", "set", "inet", "wicketry",
                                                        "valid_seq_2222"], text=True).stdout:
        # Removed by the next pass once resumed; the bound is generous for a loaded machine.
        assert time.monotonic() - changed < 20.0, "not removed:\n" + "\n".join(daemon.lines)
        time.sleep(0.05)
    daemon.wait_for_text(removed)
    assert daemon.texts().count(removed) == 1
    assert all(entry["state"] == "guarded" for entry in host.status()["ports"])

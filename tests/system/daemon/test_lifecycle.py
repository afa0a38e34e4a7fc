"""The daemon's life in a namespace: start-up, the knock codes it issues, exit and clean-up."""

import datetime
import re
import signal
import subprocess
import time

import pytest

from conftest import DAEMON, knock_code

ALLOW = re.compile(r"^Allowing sequence (\d+) for port (\d+)$")
ELEMENT = re.compile(r"(\d+) timeout (\d+)s")


def allowed(daemon, port=None):
    """(epoch seconds with fraction, code, port) of every 'Allowing sequence' record."""
    found = []
    for level, target, text, stamp in daemon.messages():
        match = ALLOW.match(text)
        if match and (port is None or int(match.group(2)) == port):
            assert (level, target) == ("DEBUG", "wicketry_nftables")
            whole, _, fraction = stamp.partition(".")
            offset = daemon_offset(daemon)
            epoch = datetime.datetime.fromisoformat(whole + offset).timestamp()
            found.append((epoch + float("0." + (fraction or "0")), int(match.group(1)), int(match.group(2))))
    return found


def daemon_offset(daemon):
    return re.search(r"([+-]\d{2}:\d{2}) ", daemon.lines[0]).group(1)


def elements(namespace, port):
    return {int(code): int(timeout)
            for code, timeout in ELEMENT.findall(namespace.listing(f"set inet wicketry valid_seq_{port}"))}


def test_start_up_logs_in_order_and_issues_each_keys_current_code(namespace, start_daemon, write_config):
    config = write_config("ports:\n  22:\n    psk: [alpha, beta]\n    period: 3600\n    tolerance: 10\n")
    before = int(time.time())
    daemon = start_daemon(config)
    daemon.wait_for(lambda texts: sum(bool(ALLOW.match(t)) for t in texts) >= 2, what="two codes")
    after = int(time.time())
    texts = daemon.texts()
    assert texts[0] == "wicketry for nftables starting"
    setup_done = texts.index("Setup done, starting main loop")
    first_code = next(i for i, t in enumerate(texts) if ALLOW.match(t))
    assert setup_done < first_code
    # Set-up sends its commands as batches, each command on a line of its own.
    assert any(target == "wicketry_nftables::nftables"
               and text.split("\n")[0] == "Running nft command: add table inet wicketry"
               for _, target, text, _ in daemon.messages())

    codes = [code for _, code, _ in allowed(daemon)]
    loaded = elements(namespace, 22)
    # The pass read one second t between `before` and `after`: the key order and
    # the timeout P + T - (t mod P) both follow from it.
    assert any(codes == [knock_code(b"alpha", 22, 3600, t), knock_code(b"beta", 22, 3600, t)]
               and loaded == {code: 3600 + 10 - t % 3600 for code in codes}
               for t in range(before, after + 1)), (codes, loaded)


def test_without_debug_no_code_or_command_traces(namespace, start_daemon, write_config):
    daemon = start_daemon(write_config("ports:\n  22:\n    psk: alpha\n"), debug=False)
    daemon.wait_for_text("Setup done, starting main loop")
    time.sleep(1.5)
    assert elements(namespace, 22), "the code is loaded all the same"
    texts = daemon.texts()
    assert not [t for t in texts if t.startswith("Allowing sequence") or t.startswith("Running nft command")]


def test_short_period_issues_each_window_once_within_it(namespace, start_daemon, write_config):
    daemon = start_daemon(write_config("ports:\n  22:\n    psk: alpha\n    period: 2\n    tolerance: 1\n"))
    daemon.wait_for(lambda texts: sum(bool(ALLOW.match(t)) for t in texts) >= 4, what="four windows")
    # Each code is the one of the window its line is logged in (or of the one
    # just ended, for a pass that met the edge), and the windows follow one
    # another without a gap or a repeat.
    windows = []
    for t, code, _ in allowed(daemon):
        now = int(t) // 2
        (window,) = [w for w in (now, now - 1) if knock_code(b"alpha", 22, 2, w * 2) == code] or [None]
        assert window is not None, f"the code logged at {t:.3f} is of no window near it"
        windows.append(window)
    assert windows == list(range(windows[0], windows[0] + len(windows))), windows


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT])
def test_exit_signal_deletes_the_table(namespace, start_daemon, write_config, sig):
    daemon = start_daemon(write_config("ports:\n  22:\n    psk: alpha\n  443:\n    psk: beta\n"))
    daemon.wait_for_text("Setup done, starting main loop")
    assert namespace.listing("table inet wicketry")
    daemon.signal(sig)
    assert daemon.wait() == 0
    texts = daemon.texts()
    assert texts[-1] == "Cleanup done, exiting"
    assert "Table inet wicketry removed, ports 22, 443 left open" in texts[texts.index("Received exit signal"):]
    assert "Running nft command: delete table inet wicketry" in texts[texts.index("Received exit signal"):]
    assert namespace.listing("table inet wicketry") == ""


def test_exit_with_leave_policy_leaves_every_port_closed(namespace, start_daemon, write_config):
    daemon = start_daemon(write_config(
        "leave_policy: true\nports:\n  22:\n    psk: alpha\n  443:\n    psk: beta\n    reject: true\n"))
    daemon.wait_for_text("Setup done, starting main loop")
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    texts = daemon.texts()
    assert texts[-1] == "Cleanup done, exiting"
    assert "Ports 22, 443 left closed" in texts[texts.index("Received exit signal"):]
    for port, verdict in [(22, "drop"), (443, "reject")]:
        chain = namespace.listing(f"chain inet wicketry port_{port}")
        rules = [line.split(" #")[0].strip() for line in chain.splitlines() if "# handle" in line and "{" not in line]
        assert rules == [verdict], chain
        assert namespace.listing(f"set inet wicketry valid_seq_{port}") == ""
        assert namespace.listing(f"set inet wicketry invalidated_seq_{port}") == ""
        assert f"tcp dport {port} jump port_{port}" in namespace.listing("chain inet wicketry input")


def test_a_start_removes_the_ports_a_killed_run_left_beyond_the_configuration(namespace, start_daemon, write_config):
    daemon = start_daemon(write_config("ports:\n  22:\n    psk: alpha\n  443:\n    psk: beta\n"))
    daemon.wait_for_text("Setup done, starting main loop")
    daemon.signal(signal.SIGKILL)
    daemon.wait()

    again = start_daemon(write_config("ports:\n  22:\n    psk: alpha\n"), state_dir=daemon.state_dir,
                         lock_dir=daemon.lock_dir)
    again.wait_for_text("Setup done, starting main loop")
    texts = again.texts()
    assert "Removed port 443, left by an earlier run: it is not in the configuration" in texts
    assert not [text for level, _, text, _ in again.messages() if level in ("WARN", "ERROR")]
    table = namespace.listing("table inet wicketry")
    assert "port_443" not in table and "seq_443" not in table and "dport 443" not in table, table
    assert "tcp dport 22 jump port_22" in table


def test_stop_with_the_table_already_gone_is_a_warning_and_exits_0(namespace, start_daemon, write_config):
    daemon = start_daemon(write_config("ports:\n  22:\n    psk: alpha\n"))
    daemon.wait_for_text("Setup done, starting main loop")
    # Gone between two passes: the stop comes before the pass that would restore it.
    with daemon.paused(between_passes=True):
        namespace.nft("delete table inet wicketry")
        daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    messages = daemon.messages()
    assert ("WARN", "Table inet wicketry is already gone, nothing to delete") in [(m[0], m[2]) for m in messages]
    assert not [m for m in messages if m[0] == "ERROR"]
    assert daemon.texts()[-1] == "Cleanup done, exiting"
    assert namespace.listing("table inet wicketry") == ""


def test_failed_clean_up_logs_the_debug_form_and_exits_1(namespace, start_daemon, write_config):
    daemon = start_daemon(write_config("leave_policy: true\nports:\n  22:\n    psk: alpha\n"))
    daemon.wait_for_text("Setup done, starting main loop")
    # A rule of somebody else's that uses the port's set keeps the set from being deleted.
    namespace.nft("add chain inet wicketry extra")
    namespace.nft("add rule inet wicketry extra tcp sequence @valid_seq_22 accept")
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 1
    texts = daemon.texts()
    assert "Received exit signal" in texts
    failure = [t for t in texts if t.startswith("Unable to clean up nftables: ")]
    assert len(failure) == 1
    assert failure[0].startswith('Unable to clean up nftables: Nftables { msg: "Error: ')
    assert "Cleanup done, exiting" not in texts
    # The other port is closed all the same.
    assert namespace.listing("set inet wicketry valid_seq_443") == ""


def test_configuration_that_cannot_be_installed_is_withdrawn(namespace, start_daemon, write_config):
    # A plain chain called `input` cannot become the daemon's base chain.
    namespace.nft("add table inet wicketry")
    namespace.nft("add chain inet wicketry input")
    daemon = start_daemon(write_config("ports:\n  22:\n    psk: alpha\n"))
    assert daemon.wait() == 1
    errors = [(level, text) for level, _, text, _ in daemon.messages() if level == "ERROR"]
    assert errors[0][1].startswith("Unable to set up nftables: nftables error: Error: Could not process rule: ")
    assert errors[1] == ("ERROR", "Fatal error, cleaning up and exiting")
    assert "Setup done, starting main loop" not in daemon.texts()
    assert namespace.listing("table inet wicketry") == "", "clean-up deleted the table"


def test_failed_add_is_reported_on_stderr_and_the_rest_is_served(namespace, start_daemon, write_config):
    # T = 10 s: the valid sets' garbage collector runs every 2 × (P + 2T) = 44 s.
    daemon = start_daemon(write_config(
        "global:\n  period: 2\n  tolerance: 10\nports:\n  22:\n    psk: [alpha, beta]\n  443:\n    psk: gamma\n"))
    daemon.wait_for_text("Setup done, starting main loop")
    daemon.wait_for(lambda texts: len([t for t in texts if ALLOW.match(t)]) >= 3, what="first codes")
    report = re.compile(r"Port 22, window from \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: nftables error: ")
    # Fill port 22's valid set behind the daemon's back with elements that
    # expire at once: no listing shows them, so the repair finds nothing
    # foreign to remove, yet they take room until the kernel's garbage
    # collector runs, and the next codes find none. Should the collector run
    # between the fill and the next window, the set is filled again.
    for _ in range(5):
        while True:
            listing = namespace.listing("set inet wicketry valid_seq_22")
            room = int(re.search(r"size (\d+)", listing).group(1)) - len(ELEMENT.findall(listing))
            filler = ", ".join(f"{n} timeout 1ms" for n in range(1, room + 1))
            if namespace.run("nft", f"add element inet wicketry valid_seq_22 {{ {filler} }}",
                             check=False).returncode == 0:
                break
        seen = len(allowed(daemon, 443))
        daemon.wait_for(lambda texts: len(allowed(daemon, 443)) >= seen + 2, what="two more windows")
        daemon._drain()
        if len([line for line in daemon.stderr_lines if report.match(line)]) >= 2:
            break
    assert daemon.process.poll() is None, "the daemon keeps running"
    daemon._drain()
    lines = daemon.stderr_lines
    failures = [i for i, line in enumerate(lines) if report.match(line)]
    assert len(failures) >= 2, lines  # both keys of port 22, per window
    assert not any("nftables error: " in line and not report.match(line) for line in lines), lines
    # Each report quotes the refused command: only port 22's adds failed.
    assert all(i + 1 < len(lines) and lines[i + 1].startswith("add element inet wicketry valid_seq_22 ")
               for i in failures), lines
    assert elements(namespace, 443)


def test_a_log_reader_that_goes_away_does_not_stop_the_daemon(namespace, write_config):
    config = write_config("ports:\n  22:\n    psk: alpha\n    period: 2\n")
    process = subprocess.Popen(["ip", "netns", "exec", namespace.name, DAEMON, "-c", str(config), "--debug"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in process.stdout:
            if line.rstrip().endswith("Setup done, starting main loop"):
                break
        process.stdout.close()
        time.sleep(2.5)  # a new window's debug lines meet the closed pipe
        assert process.poll() is None, "still running"
        assert elements(namespace, 22)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=15) == 0
        assert namespace.listing("table inet wicketry") == "", "cleaned up"
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)


def test_without_debug_no_code_reaches_the_log_at_set_up_or_reload(namespace, start_daemon, write_config):
    # Twenty codes make nft continue the element list over several rows.
    keys = [f"key-{i}" for i in range(20)]
    psks = "[" + ", ".join(keys) + "]"
    config = write_config(f"ports:\n  22:\n    psk: {psks}\n    period: 3600\n")
    start = int(time.time())
    daemon = start_daemon(config, debug=False)
    daemon.wait_for_text("Setup done, starting main loop")
    daemon.wait_for(lambda texts: len(elements(namespace, 22)) == 20, what="twenty codes loaded")
    with open(config, "w") as changed:
        changed.write(f"ports:\n  22:\n    psk: {psks}\n    period: 3600\n    tolerance: 20\n")
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration")
    daemon.wait_for(lambda texts: len(elements(namespace, 22)) == 20, what="twenty codes loaded again")
    end = int(time.time())
    codes = {str(knock_code(key.encode(), 22, 3600, t)) for key in keys for t in range(start, end + 1)}
    assert set(map(str, elements(namespace, 22))) <= codes
    daemon.texts()  # collects what the daemon wrote so far
    output = "\n".join(daemon.lines + daemon.stderr_lines)
    assert not [code for code in codes if code in output]

"""The process guards itself: one daemon per network namespace, no configuration
path that can stall it, no log written into a descriptor it did not mean."""

import os
import signal
import subprocess
import time

import pytest

from process_memory import readable_without_ptrace

CONFIG = "ports:\n  22:\n    psk: alpha\n"


def started(start_daemon, config, **kwargs):
    daemon = start_daemon(config, **kwargs)
    daemon.wait_for_text("Setup done, starting main loop")
    return daemon


def test_second_instance_in_the_namespace_is_refused_and_touches_nothing(namespace, start_daemon, write_config,
                                                                          tmp_path):
    config = write_config(CONFIG)
    lock_dir = tmp_path / "run"
    first = started(start_daemon, config, lock_dir=lock_dir)
    first.wait_for(lambda texts: any(t.startswith("Allowing sequence") for t in texts), what="a code")
    before = namespace.listing()

    other = write_config("leave_policy: true\nports:\n  80:\n    psk: beta\n", name="other.yaml")
    second = start_daemon(other, lock_dir=lock_dir)
    assert second.wait(timeout=10) == 1
    texts = second.core_texts()
    lock = f"{lock_dir}/net-{os.stat(f'/run/netns/{namespace.name}').st_ino}.lock"
    assert texts[-2:] == [
        f"Another wicketry-nftables is running in this network namespace (it holds the lock '{lock}')",
        "Fatal error, exiting",
    ]
    assert not [t for t in second.texts() if t.startswith("Running nft command")]
    assert namespace.listing() == before

    # The lock goes with the process: once the first has stopped, a new one starts.
    first.signal(signal.SIGTERM)
    assert first.wait() == 0
    third = started(start_daemon, config, lock_dir=lock_dir)
    assert third.process.poll() is None


@pytest.mark.parametrize("mode, why", [(0o777, "can be written by every user"), (0o775, "can be written by its group")])
def test_folders_other_users_can_write_hold_neither_the_lock_nor_the_spent_codes(start_daemon, write_config, tmp_path,
                                                                                mode, why):
    lock_dir, state_dir = tmp_path / "run", tmp_path / "state"
    for folder in (lock_dir, state_dir):
        folder.mkdir()
        folder.chmod(mode)
    daemon = started(start_daemon, write_config(CONFIG), lock_dir=lock_dir, state_dir=state_dir)
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    warnings = [text for level, _, text, _ in daemon.messages() if level == "WARN"]
    assert f"Running without the one-instance lock: '{lock_dir}' {why}" in warnings
    assert f"Unable to keep the spent knock codes: '{state_dir}' {why}" in warnings
    assert list(lock_dir.iterdir()) == [] and list(state_dir.iterdir()) == []


def test_fifo_as_configuration_is_refused_at_start_without_hanging(namespace, start_daemon, tmp_path):
    fifo = tmp_path / "config.yaml"
    os.mkfifo(fifo)
    daemon = start_daemon(fifo)
    assert daemon.wait(timeout=10) == 1
    assert daemon.core_texts()[-2:] == [
        f"Unable to load config: Unable to parse config at '{fifo}': not a regular file but a FIFO; "
        "the configuration must be a regular file",
        "Fatal error, exiting",
    ]
    assert namespace.listing() == ""


def test_fifo_as_configuration_at_reload_keeps_the_old_one_and_stops_on_request(namespace, start_daemon,
                                                                                write_config):
    config = write_config(CONFIG)
    daemon = started(start_daemon, config)
    config.unlink()
    os.mkfifo(config)
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("No changes, not reapplying config", timeout=5)
    texts = daemon.core_texts()
    reload_at = texts.index("Received reload signal")
    assert texts[reload_at + 1].startswith(f"Failed to reload config: Unable to parse config at '{config}': "
                                           "not a regular file but a FIFO")
    assert texts[reload_at + 2] == "Continuing with old config."
    daemon.signal(signal.SIGTERM)
    assert daemon.wait(timeout=10) == 0


def test_closed_standard_output_never_receives_the_netlink_socket(namespace, start_daemon, write_config):
    config = write_config(CONFIG)
    daemon = start_daemon(config, wrap=lambda argv: ["sh", "-c", 'exec 1>&- && exec "$@"', "sh", *argv])
    deadline = time.monotonic() + 10
    while "valid_seq_22" not in namespace.listing():
        assert time.monotonic() < deadline, "no table: " + "\n".join(daemon.stderr_lines)
        assert daemon.process.poll() is None
        time.sleep(0.1)
    pid = daemon.process.pid
    assert os.readlink(f"/proc/{pid}/exe").endswith("wicketry-nftables")
    assert os.readlink(f"/proc/{pid}/fd/1") == "/dev/null"
    daemon.signal(signal.SIGTERM)
    assert daemon.wait(timeout=10) == 0


@pytest.mark.parametrize("content", [b"not the format\n", b"wicketry-nftables spent codes 1\n22 1 2\n", None],
                         ids=["corrupt", "cut_short", "unreadable"])
def test_damaged_state_file_is_one_warning_and_an_empty_start(namespace, start_daemon, write_config, tmp_path,
                                                               content):
    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    if content is None:
        (state / "spent-codes").mkdir()  # a folder where the file should be: reading it fails
    else:
        (state / "spent-codes").write_bytes(content)
    daemon = started(start_daemon, write_config(CONFIG), state_dir=state, debug=False)
    warnings = [m[2] for m in daemon.messages() if m[0] == "WARN"]
    assert len(warnings) == 1, daemon.lines
    assert warnings[0].startswith("Unable to read the kept spent knock codes, starting without them: "
                                  f"'{state}/spent-codes'"), warnings[0]
    assert "valid_seq_22" in namespace.listing()


def test_stop_keeps_the_spent_codes_privately_and_logs_none(namespace, start_daemon, write_config, tmp_path):
    state = tmp_path / "state"
    daemon = started(start_daemon, write_config(CONFIG), state_dir=state, debug=False)
    # Spend two codes as the packet path would.
    namespace.nft("add element inet wicketry invalidated_seq_22 { 3141592653 timeout 40s, 2718281828 timeout 40s }")
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    assert os.stat(state).st_mode & 0o7777 == 0o700
    assert os.stat(state / "spent-codes").st_mode & 0o7777 == 0o600
    kept = (state / "spent-codes").read_text().splitlines()
    assert sorted(line.split()[:2] for line in kept[1:-1]) == [["22", "2718281828"], ["22", "3141592653"]]
    assert kept[-1] == "end 2"
    assert not [line for line in daemon.lines + daemon.stderr_lines if "3141592653" in line or "2718281828" in line]


def test_the_daemon_holding_the_keys_is_not_dumpable(start_daemon, write_config):
    # The same user and capabilities as the daemon, dumpable: the reader itself is able.
    control = subprocess.Popen(["setpriv", "--inh-caps=-all", "--bounding-set=-all,+net_admin", "sleep", "30"])
    try:
        deadline = time.monotonic() + 10
        while open(f"/proc/{control.pid}/comm").read().strip() != "sleep":  # setpriv has not exec'd it yet
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert readable_without_ptrace(control.pid)
    finally:
        control.kill()
        control.wait()
    daemon = started(start_daemon, write_config(CONFIG))
    assert not readable_without_ptrace(daemon.process.pid)

"""The process guards itself: one daemon per network namespace, no configuration
path that can stall it, no log written into a descriptor it did not mean."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from netns import namespace_tag
from process_memory import readable_without_ptrace

CONFIG = "ports:\n  22:\n    psk: alpha\n"


def objects(listing):
    """The listing without the valid codes and their lifetimes, which the running
    daemon changes at every window edge and the clock at every second."""
    return re.sub(r" expires \S+?(?=[,\s])", "", re.sub(r"\n\s*elements = \{[^}]*\}", "", listing))


def started(start_daemon, config, **kwargs):
    daemon = start_daemon(config, **kwargs)
    daemon.wait_for_text("Setup done, starting main loop")
    return daemon


@pytest.mark.parametrize("folders", ["same", "other"])
def test_second_instance_in_the_namespace_is_refused_and_touches_nothing(namespace, start_daemon, write_config,
                                                                          tmp_path, folders):
    config = write_config(CONFIG)
    lock_dir = tmp_path / "run"
    first = started(start_daemon, config, lock_dir=lock_dir)
    first.wait_for(lambda texts: any(t.startswith("Allowing sequence") for t in texts), what="a code")
    before = namespace.listing()

    # No folder option makes a second daemon of the namespace a stranger to the first.
    other = write_config("leave_policy: true\nports:\n  80:\n    psk: beta\n", name="other.yaml")
    second = start_daemon(other, lock_dir=lock_dir if folders == "same" else tmp_path / "run2",
                          state_dir=None if folders == "same" else tmp_path / "state2")
    assert second.wait() == 1
    assert second.core_texts()[-2:] == [
        "Another wicketry-nftables is running in this network namespace (it holds the unix socket "
        "'@wicketry-nftables')",
        "Fatal error, exiting",
    ]
    assert not [t for t in second.texts() if t.startswith("Running nft command")]
    assert objects(namespace.listing()) == objects(before)
    assert not (tmp_path / "run2").exists() and not (tmp_path / "state2").exists()

    # The guard goes with the process, and a clean stop leaves no lock file behind.
    first.signal(signal.SIGTERM)
    assert first.wait() == 0
    assert list(lock_dir.iterdir()) == []
    third = started(start_daemon, config, lock_dir=lock_dir)
    assert third.process.poll() is None


def unsafe_folder(tmp_path, how):
    """A folder made unsafe in the named way, and the reason the daemon gives."""
    folder = tmp_path / "unsafe"
    if how == "symlink":
        (tmp_path / "real").mkdir(mode=0o700)
        folder.symlink_to(tmp_path / "real")
        return folder, "is a symbolic link"
    folder.mkdir()
    if how == "foreign":
        folder.chmod(0o700)
        os.chown(folder, 65534, 65534)
        return folder, "belongs to user 65534"
    folder.chmod({"world": 0o777, "group": 0o775, "world_sticky": 0o1777}[how])
    return folder, "can be written by its group" if how == "group" else "can be written by every user"


@pytest.mark.parametrize("which", ["lock", "state"])
@pytest.mark.parametrize("how", ["world", "world_sticky", "group", "foreign", "symlink"])
def test_a_folder_that_is_not_private_stops_the_start_before_the_ruleset(namespace, start_daemon, write_config,
                                                                          tmp_path, which, how):
    folder, why = unsafe_folder(tmp_path, how)
    folders = {"lock_dir": tmp_path / "run", "state_dir": tmp_path / "state", f"{which}_dir": folder}
    daemon = start_daemon(write_config(CONFIG), **folders)
    assert daemon.wait() == 1
    assert daemon.core_texts()[-2:] == [f"Refusing the {which} folder: '{folder}' {why}", "Fatal error, exiting"]
    assert not [t for t in daemon.texts() if t.startswith("Running nft command")]
    assert namespace.listing() == ""
    assert list(folder.iterdir()) == []


def test_fifo_as_configuration_is_refused_at_start_without_hanging(namespace, start_daemon, tmp_path):
    fifo = tmp_path / "config.yaml"
    os.mkfifo(fifo)
    daemon = start_daemon(fifo)
    assert daemon.wait() == 1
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
    daemon.wait_for_text("No changes, not reapplying config")
    texts = daemon.core_texts()
    reload_at = texts.index("Received reload signal")
    assert texts[reload_at + 1].startswith(f"Failed to reload config: Unable to parse config at '{config}': "
                                           "not a regular file but a FIFO")
    assert texts[reload_at + 2] == "Continuing with old config."
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0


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
    assert daemon.wait() == 0


UNREADABLE = "Unable to read the kept spent knock codes, starting without them: "
SKIPPED = "Skipped damaged lines of the kept spent knock codes, restoring the others: "


@pytest.mark.parametrize("content, warning, problem",
                         [(b"not the format\n", UNREADABLE, "unknown format"),
                          (b"wicketry-nftables spent codes 1\n22 1 2\n", SKIPPED, "the file is cut short"),
                          (b"wicketry-nftables spent codes 2\n22 1 2\n22 1", SKIPPED, "line 3 is cut short"),
                          (None, UNREADABLE, "is not a regular file")],
                         ids=["corrupt", "cut_short", "torn_journal", "unreadable"])
def test_damaged_state_file_is_one_warning_and_the_daemon_starts(namespace, start_daemon, write_config, tmp_path,
                                                                 content, warning, problem):
    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    kept = namespace.state_file(state, "spent-codes")
    if content is None:
        kept.mkdir()  # a folder where the file should be: reading it fails
    else:
        kept.write_bytes(content)
    daemon = started(start_daemon, write_config(CONFIG), state_dir=state, debug=False)
    # A folder where the file belongs cannot be replaced either: the first pass says so too.
    unkept = f"Unable to keep the spent knock codes: cannot replace '{kept}': Is a directory (os error 21)"
    if content is None:
        daemon.wait_for(lambda texts: unkept in texts, what="the warning that no code can be kept")
    warnings = [m[2] for m in daemon.messages() if m[0] == "WARN" and m[2] != unkept]
    assert len(warnings) == 1, daemon.lines
    assert warnings[0].startswith(f"{warning}'{kept}'"), warnings[0]
    assert problem in warnings[0]
    assert "valid_seq_22" in namespace.listing()


def test_stop_keeps_the_spent_codes_privately_and_logs_none(namespace, start_daemon, write_config, tmp_path):
    state = tmp_path / "state"
    daemon = started(start_daemon, write_config(CONFIG), state_dir=state, debug=False)
    # Spend two codes as the packet path would.
    namespace.nft("add element inet wicketry invalidated_seq_22 { 3141592653 timeout 40s, 2718281828 timeout 40s }")
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    assert os.stat(state).st_mode & 0o7777 == 0o700
    path = namespace.state_file(state, "spent-codes")
    assert os.stat(path).st_mode & 0o7777 == 0o600
    kept = path.read_text().splitlines()
    assert kept[0] == "wicketry-nftables spent codes 2"
    assert sorted(line.split()[:2] for line in kept[1:]) == [["22", "2718281828"], ["22", "3141592653"]]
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


# Binds the daemon's abstract name as soon as it is free (every 10 ms), then holds it.
SQUATTER = r"""
import socket, time
while True:
    squat = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        squat.bind(b"\0wicketry-nftables")
        break
    except OSError:
        squat.close()
        time.sleep(0.01)
print("bound", flush=True)
time.sleep(600)
"""


def as_nobody(namespace, argv, **kwargs):
    return subprocess.Popen(namespace.command(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               *argv]), **kwargs)


def namespace_lock(namespace):
    return f"/run/wicketry-nftables/{namespace_tag(namespace.name)}.daemon"


@pytest.mark.parametrize("when", ["before the start", "during a restart"])
def test_a_squatter_of_the_name_is_named_and_passed_over_and_a_second_daemon_still_refused(
        namespace, start_daemon, write_config, tmp_path, when):
    config = write_config(CONFIG)
    squatter = None
    try:
        if when == "during a restart":
            first = started(start_daemon, config, lock_dir=tmp_path / "run")
            squatter = as_nobody(namespace, [sys.executable, "-c", SQUATTER], stdout=subprocess.PIPE, text=True)
            first.signal(signal.SIGTERM)
            assert first.wait() == 0
        else:
            squatter = as_nobody(namespace, [sys.executable, "-c", SQUATTER], stdout=subprocess.PIPE, text=True)
        assert squatter.stdout.readline() == "bound\n"

        daemon = started(start_daemon, config, lock_dir=tmp_path / "run")
        daemon.wait_for(lambda texts: any(t.startswith("Allowing sequence") for t in texts), what="a code")
        said = [t for level, _, t, _ in daemon.messages() if level == "ERROR"]
        assert len(said) == 1 and said[0].startswith(
            "The unix socket '@wicketry-nftables' is held by a process of user 65534 (socket inode "), said
        assert said[0].endswith("which is no wicketry-nftables: going on without it; the namespace lock keeps a "
                                "second daemon out")
        assert "valid_seq_22" in namespace.listing()

        before = namespace.listing()
        second = start_daemon(config, lock_dir=tmp_path / "run2", state_dir=tmp_path / "state2")
        assert second.wait(timeout=10) == 1
        assert second.core_texts()[-2:] == [
            "Another wicketry-nftables is running in this network namespace (it holds the lock "
            f"'{namespace_lock(namespace)}')",
            "Fatal error, exiting",
        ]
        assert not [t for t in second.texts() if t.startswith("Running nft command")]
        assert objects(namespace.listing()) == objects(before)
    finally:
        if squatter:
            squatter.kill()
            squatter.wait()


@pytest.mark.parametrize("which", ["namespace lock", "instance lock"])
def test_a_lock_file_another_user_holds_open_keeps_no_daemon_out(namespace, start_daemon, write_config, tmp_path,
                                                                 which):
    # As an older version left them: readable by all, so anybody could open one and hold an flock on it.
    lock_dir = tmp_path / "run"
    lock_dir.mkdir(mode=0o755)
    path = Path(namespace_lock(namespace)) if which == "namespace lock" else \
        lock_dir / f"net-{os.stat(f'/run/netns/{namespace.name}').st_ino}.lock"
    path.parent.mkdir(mode=0o755, exist_ok=True)
    path.touch(mode=0o644)
    path.chmod(0o644)
    # Opened while it was readable (handed over here, as the test's folders are root's), then locked.
    opened = os.open(path, os.O_RDONLY)
    holder = as_nobody(namespace, [sys.executable, "-c", "import fcntl, time\n"
                                   f"fcntl.flock({opened}, fcntl.LOCK_EX)\n"
                                   "print('held', flush=True)\ntime.sleep(600)\n"],
                       stdout=subprocess.PIPE, text=True, pass_fds=(opened,))
    os.close(opened)
    try:
        assert holder.stdout.readline() == "held\n"
        daemon = started(start_daemon, write_config(CONFIG), lock_dir=lock_dir)
        assert not [t for level, _, t, _ in daemon.messages() if level in ("ERROR", "WARN")]
        # Made anew, for root alone.
        assert path.stat().st_mode & 0o777 == 0o600
        daemon.signal(signal.SIGTERM)
        assert daemon.wait() == 0
        assert not path.exists()
    finally:
        holder.kill()
        holder.wait()

"""`remove-table`: the recovery from a console after a lock-out."""

import os
import pty
import select
import signal
import subprocess

from conftest import CTL

PORT = 2222
CONFIG = f"leave_policy: true\nports:\n  {PORT}:\n    psk: a key\n"


def locked_out(host):
    """The daemon stopped with leave_policy: the port refuses even a plain connection."""
    daemon = host.start_daemon(CONFIG)
    host.listen(PORT)
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    assert host.plain_connect(PORT) == "timeout"


def test_the_recovery_command_reopens_a_locked_out_port(host):
    locked_out(host)
    done = host.ctl("remove-table", "--yes")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Deleted table inet wicketry: every port it guarded is open\n"
    assert host.plain_connect(PORT) == "open"
    assert [entry["state"] for entry in host.status(exit_status=1)["ports"]] == ["missing"]

    again = host.ctl("remove-table", "-y")
    assert again.returncode == 0
    assert again.stdout == "No table inet wicketry: nothing to delete\n"


def test_without_a_terminal_it_needs_yes(host):
    locked_out(host)
    done = host.ctl("remove-table")
    assert done.returncode == 2
    assert "--yes" in done.stderr
    assert host.status(exit_status=1)["table"] is True


def on_a_terminal(host, answer):
    """Runs remove-table with a terminal on standard input and answers its question."""
    primary, secondary = pty.openpty()
    try:
        process = host.pair.popen(host.pair.server, [CTL, "remove-table"], stdin=secondary,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        os.close(secondary)
        secondary = None
        os.write(primary, answer.encode() + b"\n")
        stdout, stderr = process.communicate(timeout=30)
        return process.returncode, stdout, stderr
    finally:
        os.close(primary)
        if secondary is not None:
            os.close(secondary)


def test_on_a_terminal_it_asks_and_deletes_only_on_yes(host):
    locked_out(host)
    status, _, stderr = on_a_terminal(host, "n")
    assert status == 1
    assert "Delete table inet wicketry?" in stderr and "[y/N]" in stderr
    assert host.status(exit_status=1)["table"] is True
    assert host.plain_connect(PORT) == "timeout"

    status, stdout, _ = on_a_terminal(host, "y")
    assert status == 0
    assert stdout.startswith("Deleted table inet wicketry")
    assert host.plain_connect(PORT) == "open"

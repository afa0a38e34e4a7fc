"""Privilege reduction as seen from outside the process."""

import shutil
import subprocess
import time

from conftest import DAEMON

NET_ADMIN_ONLY = 1 << 12


def capability_sets(pid):
    sets = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                sets[name] = int(value.strip(), 16)
    return sets


def test_running_daemon_keeps_only_net_admin(namespace, start_daemon, write_config):
    config = write_config("ports:\n  22:\n    psk: secret\n")
    daemon = start_daemon(config)
    daemon.wait_for_text("Setup done, starting main loop")
    sets = capability_sets(daemon.process.pid)
    assert sets["CapEff"] == NET_ADMIN_ONLY
    assert sets["CapPrm"] == NET_ADMIN_ONLY
    assert sets["CapInh"] == NET_ADMIN_ONLY
    assert sets["CapBnd"] == capability_sets("self")["CapBnd"]


def test_permitted_set_without_net_admin_fails_even_for_help():
    result = subprocess.run(["capsh", "--drop=cap_net_admin", "--", "-c", f"exec {DAEMON} --help"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        "Failed to drop caps, re-run as root?",
        "Unable to drop capabilities: caps error: capset failure: Operation not permitted (os error 1)",
    ]


def test_unprivileged_user_can_ask_for_help(tmp_path):
    # A copy the unprivileged user can reach, wherever the build tree lives (/root is 0700).
    tmp_path.chmod(0o755)
    daemon = tmp_path / "wicketry-nftables"
    shutil.copy(DAEMON, daemon)
    result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(daemon), "--help"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    assert "Print help information" in result.stdout
    assert result.stderr == ""

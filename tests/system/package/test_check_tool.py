"""wicketry-nftables-check: the daemon's loader and messages, without the daemon's firewall."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import CHECK, DAEMON, EXAMPLE, LINE

DEFAULT_CONFIG = Path("/etc/wicketry-nftables/config.yaml")


def check(*args):
    return subprocess.run([CHECK, *map(str, args)], capture_output=True, text=True, timeout=30)


def daemon_load_error(netns, config):
    """What the daemon logs after 'Unable to load config: ' for this file (it stops before any nft command)."""
    done = subprocess.run(["ip", "netns", "exec", netns, DAEMON, "-c", str(config)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1, done
    records = []
    for line in done.stdout.splitlines():
        match = LINE.match(line)
        if match:
            records.append(match.group(6))
        elif records:
            records[-1] += "\n" + line
    prefix = "Unable to load config: "
    found = [r[len(prefix):] for r in records if r.startswith(prefix)]
    assert len(found) == 1, done.stdout
    return found[0]


def test_example_configuration_is_summarised_port_by_port_without_its_keys():
    done = check("-c", EXAMPLE)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    # Port 2222 takes its tolerance from `global`; 8443 sets its own period and verdict.
    assert done.stdout.splitlines() == [
        f"Configuration {EXAMPLE} is valid",
        "port 2222: 1 key, period 30s, tolerance 5s, verdict drop, leave_policy false",
        "port 8443: 2 keys, period 60s, tolerance 5s, verdict reject, leave_policy false",
    ]
    assert "change-me" not in done.stdout


def test_defaults_apply_when_neither_port_nor_global_sets_a_value(tmp_path):
    config = tmp_path / "config.yaml"
    config.write_text("ports:\n  2222: {}\n  8443:\n    psk: []\nglobal:\n  psk: [one, two, three]\n")
    done = check("--config", config)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:] == [
        "port 2222: 3 keys, period 30s, tolerance 10s, verdict drop, leave_policy false",
        "port 8443: 0 keys, period 30s, tolerance 10s, verdict drop, leave_policy false",
    ]


def test_the_knock_log_is_named_only_when_on(tmp_path):
    config = tmp_path / "config.yaml"
    lines = {}
    for setting in ("", "log_knocks: false\n", "log_knocks: true\n"):
        config.write_text("ports:\n  2222:\n    psk: k\n" + setting)
        done = check("--config", config)
        assert done.returncode == 0, done.stderr
        lines[setting] = done.stdout.splitlines()[1:]
    plain = ["port 2222: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false"]
    assert lines[""] == plain
    assert lines["log_knocks: false\n"] == plain
    assert lines["log_knocks: true\n"] == [plain[0] + ", log_knocks true"]


BROKEN = {
    "missing": None,
    "directory": "DIR",
    "yaml_syntax": "ports: [\n",
    "missing_ports": "prots:\n  22:\n    psk: k\n",
    "unquoted_number_psk": "ports:\n  22:\n    psk: 1234\n",
    "out_of_range_and_keyless": "ports:\n  22: {}\n  23:\n    psk: k\n    period: 0\n    tolerance: 86401\n",
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_a_broken_configuration_fails_with_the_daemons_message(case, tmp_path, netns):
    path = tmp_path / "config.yaml"
    if BROKEN[case] == "DIR":
        path.mkdir()
    elif BROKEN[case] is not None:
        path.write_text(BROKEN[case])
    done = check("-c", path)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == daemon_load_error(netns, path) + "\n"
    assert f"'{path}'" in done.stderr


def test_without_an_option_the_daemons_default_path_is_read():
    if DEFAULT_CONFIG.exists():
        pytest.skip("this machine has a configuration at the default path")
    done = check()
    assert done.returncode == 1
    assert done.stderr.startswith(f"Unable to access config at '{DEFAULT_CONFIG}': ")


@pytest.mark.parametrize("args", [["extra"], ["-c"], ["--frobnicate"], ["-c", EXAMPLE, "surplus"]])
def test_usage_errors_exit_2(args):
    done = check(*args)
    assert done.returncode == 2
    assert "Usage: wicketry-nftables-check" in done.stderr
    assert done.stdout == ""


def test_an_unprivileged_user_can_check_a_file_it_can_read(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("runs the tool as nobody, which needs root to arrange")
    folder = Path("/tmp") / f"wkp-check-{os.getpid()}"
    folder.mkdir(mode=0o755)
    try:
        config = folder / "config.yaml"
        config.write_text(EXAMPLE.read_text())
        config.chmod(0o644)
        # A copy of the tool, in case the build folder is closed to other users.
        tool = folder / "wicketry-nftables-check"
        shutil.copy(CHECK, tool)
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "-c", config],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
    finally:
        for child in folder.iterdir():
            child.unlink()
        folder.rmdir()

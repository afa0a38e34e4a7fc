"""The command line as a process: exit statuses and what goes to which channel."""

import os
import re
import subprocess

import pytest

from conftest import DAEMON, LINE

DEFAULT_CONFIG = "/etc/wicketry-nftables/config.yaml"


def run(*args, **kwargs):
    return subprocess.run([DAEMON, *args], capture_output=True, text=True, timeout=30, **kwargs)


def test_help_lists_every_option_and_the_program():
    result = run("--help")
    assert result.returncode == 0
    assert result.stderr == ""
    for text in ["wicketry-nftables", "0.4.1", "TCP Sequence number-based knocking; nftables based server protector",
                 "--debug", "Enable debug logging", "-c,--config", "CONFIG", "Configuration path", DEFAULT_CONFIG,
                 "-h,--help", "Print help information", "-V,--version", "Print version information"]:
        assert text in result.stdout, text


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version(flag):
    result = run(flag)
    assert (result.returncode, result.stdout, result.stderr) == (0, "wicketry-nftables 0.4.1\n", "")


@pytest.mark.parametrize("args", [["config.yaml"], ["-c"], ["--config"], ["--bogus"], ["-x"],
                                  ["--debug=false"], ["-c", "a.yaml", "extra"]])
def test_usage_errors_exit_2_with_a_usage_line_on_stderr(args):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "Usage: wicketry-nftables [OPTIONS]" in result.stderr
    assert result.stderr.startswith("error: ")


def test_missing_config_logs_two_lines_and_exits_1(tmp_path):
    missing = tmp_path / "nope.yaml"
    result = run("-c", str(missing))
    assert result.returncode == 1
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert len(lines) == 4
    for line in lines:
        assert LINE.match(line), line
    assert lines[0].endswith(" INFO wicketry_nftables - wicketry for nftables starting")
    assert re.search(rf" INFO wicketry_nftables - wicketry-nftables \d+\.\d+\.\d+, configuration '{re.escape(str(missing))}'$",
                     lines[1]), lines[1]
    assert lines[2].endswith(f" ERROR wicketry_nftables - Unable to load config: Unable to access config at "
                             f"'{missing}': No such file or directory (os error 2)")
    assert lines[3].endswith(" ERROR wicketry_nftables - Fatal error, exiting")


def test_default_config_path_is_used(tmp_path):
    # A private mount namespace hides whatever the host has at the default path.
    script = (f"mkdir -p /etc/wicketry-nftables 2>/dev/null; mount -t tmpfs none /etc/wicketry-nftables && "
              f"exec {DAEMON}")
    if not os.path.isdir("/etc/wicketry-nftables"):
        script = f"exec {DAEMON}"
    result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert (f"Unable to load config: Unable to access config at '{DEFAULT_CONFIG}': "
            f"No such file or directory (os error 2)") in result.stdout
    assert result.stdout.rstrip("\n").endswith("Fatal error, exiting")


def test_debug_flag_is_accepted_and_changes_nothing_before_the_config(tmp_path):
    result = run("--debug", "--config", str(tmp_path / "nope.yaml"))
    assert result.returncode == 1
    assert "Fatal error, exiting" in result.stdout

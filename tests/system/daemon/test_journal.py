"""Journal priorities: with standard output on the journal's stream (JOURNAL_STREAM
naming its device and inode) every line starts with its syslog priority; on
any other output the lines stay as they are."""

import os
import re
import signal
import subprocess
import time

import pytest

from conftest import DAEMON, LINE

PRIORITY = {"ERROR": "3", "WARN": "4", "INFO": "6", "DEBUG": "7"}
PREFIX = re.compile(r"^<\d>")


def run_to_file(namespace, config, out, journal_stream, stop):
    env = dict(os.environ)
    env.pop("JOURNAL_STREAM", None)
    with open(out, "w") as stdout:
        stat = os.fstat(stdout.fileno())
        if journal_stream == "this file":
            env["JOURNAL_STREAM"] = f"{stat.st_dev}:{stat.st_ino}"
        elif journal_stream == "another file":
            env["JOURNAL_STREAM"] = f"{stat.st_dev}:{stat.st_ino + 1}"
        process = subprocess.Popen(["ip", "netns", "exec", namespace.name, DAEMON, "-c", str(config), "--debug"],
                                   stdout=stdout, stderr=subprocess.PIPE, env=env)
    try:
        if stop:
            deadline = time.monotonic() + 15
            while "Setup done, starting main loop" not in out.read_text():
                assert time.monotonic() < deadline and process.poll() is None, out.read_text()
                time.sleep(0.05)
            process.send_signal(signal.SIGTERM)
        process.wait(timeout=15)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)
    return out.read_text().splitlines()


@pytest.fixture
def configs(write_config):
    good = write_config("ports:\n  22:\n    psk: alpha\n    peroid: 60\n", "good.yaml")
    return {"good": good, "missing": good.parent / "missing.yaml"}


@pytest.mark.parametrize("config", ["good", "missing"])
def test_on_the_journal_each_line_carries_its_level_as_syslog_priority(namespace, configs, config, tmp_path):
    lines = run_to_file(namespace, configs[config], tmp_path / "out", "this file", stop=config == "good")
    seen, record_priority = set(), None
    for line in lines:
        assert line[:1] == "<" and line[2:3] == ">", line
        match = LINE.match(line[3:])
        if match:
            record_priority = PRIORITY[match.group(4)]
            seen.add(match.group(4))
        # A record's continuation lines (nft's output) keep its priority.
        assert line[1] == record_priority, line
    wanted = {"good": {"WARN", "INFO", "DEBUG"}, "missing": {"ERROR", "INFO"}}[config]
    assert wanted <= seen, lines


@pytest.mark.parametrize("journal_stream", [None, "another file"])
def test_elsewhere_the_lines_are_unchanged(namespace, configs, journal_stream, tmp_path):
    lines = run_to_file(namespace, configs["good"], tmp_path / "out", journal_stream, stop=True)
    assert lines and LINE.match(lines[0]), lines
    assert not [line for line in lines if PREFIX.match(line)]
    # Every record keeps its layout; only nft's own continuation lines stand apart.
    assert all(LINE.match(line) for line in lines if re.match(r"\d{4}-\d\d-\d\dT", line)), lines
    assert any("unknown field `peroid`" in line and " WARN " in line for line in lines)

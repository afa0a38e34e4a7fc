"""Runs the daemon binary as a process, inside a network namespace of its own."""

import itertools
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from daemon_process import DAEMON, LINE, Daemon  # noqa: E402,F401
from knock_code import knock_code  # noqa: E402,F401

_names = itertools.count()


class Namespace:
    def __init__(self):
        self.name = f"wkt-{os.getpid()}-{next(_names)}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.run("ip", "link", "set", "lo", "up")

    def run(self, *args, check=True, timeout=30):
        return subprocess.run(["ip", "netns", "exec", self.name, *args], check=check, capture_output=True,
                              text=True, timeout=timeout)

    def nft(self, command, check=True):
        return self.run("nft", *command.split(), check=check)

    def listing(self, what="ruleset"):
        """nft's listing inside the namespace, with handles and numeric time; '' when absent."""
        result = self.run("nft", "-a", "-T", "list", *what.split(), check=False)
        return result.stdout if result.returncode == 0 else ""

    def delete(self):
        subprocess.run(["ip", "netns", "delete", self.name], check=False)


@pytest.fixture
def namespace():
    ns = Namespace()
    try:
        yield ns
    finally:
        ns.delete()


@pytest.fixture
def start_daemon(namespace):
    started = []

    def start(config_path, **kwargs):
        daemon = Daemon(namespace.name, config_path, **kwargs)
        started.append(daemon)
        return daemon

    try:
        yield start
    finally:
        for daemon in started:
            daemon.stop()


@pytest.fixture
def write_config(tmp_path):
    def write(text, name="config.yaml"):
        path = tmp_path / name
        path.write_text(text)
        return path

    return write

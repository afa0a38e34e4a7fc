"""Shared pieces of the package tests: paths of the build, and namespaces to run the daemon in."""

import itertools
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from daemon_process import LINE  # noqa: E402,F401

SOURCE_DIR = Path(os.environ.get("WICKETRY_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BUILD_DIR = Path(os.environ.get("WICKETRY_BUILD_DIR", SOURCE_DIR / "build" / "dev"))
DAEMON = os.environ.get("WICKETRY_DAEMON", str(BUILD_DIR / "src/main/wicketry-nftables"))
CHECK = os.environ.get("WICKETRY_CHECK", str(BUILD_DIR / "src/check/wicketry-nftables-check"))
EXAMPLE = SOURCE_DIR / "examples" / "config.yaml"

_names = itertools.count()


@pytest.fixture
def netns():
    """A fresh, empty network namespace (its name); removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("needs root to create network namespaces")
    name = f"wkp-{os.getpid()}-{next(_names)}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "delete", name], check=False)

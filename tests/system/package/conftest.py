"""Shared pieces of the package tests: paths of the build (namespaces to run
the daemon in come from the `netns` fixture of tests/system)."""

import os
from pathlib import Path

from daemon_process import LINE  # noqa: F401

SOURCE_DIR = Path(os.environ.get("WICKETRY_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BUILD_DIR = Path(os.environ.get("WICKETRY_BUILD_DIR", SOURCE_DIR / "build" / "dev"))
DAEMON = os.environ.get("WICKETRY_DAEMON", str(BUILD_DIR / "src/main/wicketry-nftables"))
CHECK = os.environ.get("WICKETRY_CHECK", str(BUILD_DIR / "src/check/wicketry-nftables-check"))
EXAMPLE = SOURCE_DIR / "examples" / "config.yaml"

"""Shared pieces of the package tests: paths of the build and the .debs made
from it (namespaces to run the daemon in come from the `netns` fixture of
tests/system)."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from daemon_process import LINE  # noqa: F401

SOURCE_DIR = Path(os.environ.get("WICKETRY_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BUILD_DIR = Path(os.environ.get("WICKETRY_BUILD_DIR", SOURCE_DIR / "build" / "dev"))
DAEMON = os.environ.get("WICKETRY_DAEMON", str(BUILD_DIR / "src/main/wicketry-nftables"))
CHECK = os.environ.get("WICKETRY_CHECK", str(BUILD_DIR / "src/check/wicketry-nftables-check"))
EXAMPLE = SOURCE_DIR / "examples" / "config.yaml"


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """{package name: .deb} of the three packages cpack makes."""
    if shutil.which("dpkg-shlibdeps") is None:
        pytest.skip("dpkg-dev is not installed (scripts/bootstrap.sh installs it)")
    out = tmp_path_factory.mktemp("deb")
    done = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    found = {deb_field(deb, "Package"): deb for deb in out.glob("*.deb")}
    assert sorted(found) == ["libwicketry-common-dev", "wicketry-knock", "wicketry-nftables"], found
    return found


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True, check=True).stdout.strip()

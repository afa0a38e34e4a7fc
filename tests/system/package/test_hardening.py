"""The programs as built (the daemon starts as root, the client runs with
CAP_NET_ADMIN): position independent, relocations read-only after loading
(full RELRO, bind now), and glibc's checked functions in use where the build
optimises (what lintian's hardening checks look for in a package)."""

import os
import subprocess

import pytest

PROGRAMS = [p for p in os.environ.get("WICKETRY_PROGRAMS", "").split(":") if p]
HARDENED = os.environ.get("WICKETRY_HARDENED") == "1"
FORTIFIED = os.environ.get("WICKETRY_FORTIFIED") == "1"

pytestmark = pytest.mark.skipif(not HARDENED or not PROGRAMS, reason="built without WICKETRY_HARDEN")


def readelf(*args):
    done = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=True)
    return done.stdout


@pytest.mark.parametrize("program", PROGRAMS, ids=os.path.basename)
def test_program_is_pie_with_full_relro(program):
    assert "DYN (Position-Independent Executable file)" in readelf("-h", program)
    assert "GNU_RELRO" in readelf("-l", program)
    dynamic = readelf("-d", program)
    assert "BIND_NOW" in dynamic or "Flags: NOW" in dynamic, dynamic


@pytest.mark.skipif(not FORTIFIED, reason="_FORTIFY_SOURCE needs an optimised build without sanitizers")
@pytest.mark.parametrize("program", PROGRAMS, ids=os.path.basename)
def test_program_uses_checked_functions(program):
    symbols = readelf("--dyn-syms", program)
    checked = sorted({word.split("@")[0] for word in symbols.split() if word.startswith("__") and "_chk@" in word})
    assert checked, f"{program} calls none of glibc's __*_chk functions"

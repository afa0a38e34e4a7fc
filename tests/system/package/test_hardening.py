"""The programs as built (the daemon starts as root, the client runs with
CAP_NET_ADMIN): position independent, relocations read-only after loading
(full RELRO, bind now), glibc's checked functions in use where the build
optimises (what lintian's hardening checks look for in a package), stack
clash protection as devscripts' hardening-check sees it, and every object
compiled for control flow protection (CET)."""

import os
import platform
import shutil
import subprocess
from pathlib import Path

import pytest

PROGRAMS = [p for p in os.environ.get("WICKETRY_PROGRAMS", "").split(":") if p]
HARDENED = os.environ.get("WICKETRY_HARDENED") == "1"
FORTIFIED = os.environ.get("WICKETRY_FORTIFIED") == "1"
BUILD_DIR = Path(os.environ.get("WICKETRY_BUILD_DIR", "build/dev"))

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



def hardening_check(program, *skipped):
    """What devscripts' hardening-check says of `program`: {check: verdict}."""
    done = subprocess.run(["hardening-check", *([] if FORTIFIED else ["--nofortify"]), *skipped, program],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return dict(line.strip().split(": ", 1) for line in done.stdout.splitlines()[1:] if ": " in line)


@pytest.mark.skipif(shutil.which("hardening-check") is None,
                    reason="devscripts is not installed (scripts/bootstrap.sh --test installs it)")
@pytest.mark.parametrize("program", PROGRAMS, ids=os.path.basename)
def test_hardening_check_finds_stack_clash_protection(program):
    # Control flow protection is looked for below: hardening-check reads it from
    # the program's property note, which the linker keeps only when every input
    # has it, and Debian 12's C start files (Scrt1.o, crti.o, crtn.o) do not.
    assert hardening_check(program, "--nocfprotection")["Stack clash protection"] == "yes"


@pytest.mark.skipif(platform.machine() != "x86_64", reason="control flow protection (CET) is x86 only")
def test_every_object_the_build_compiles_is_marked_for_control_flow_protection():
    archives = sorted(p for folder in ("common", "src", "client") for p in (BUILD_DIR / folder).rglob("*.a"))
    assert archives, f"no libraries under {BUILD_DIR}"
    unmarked = []
    for archive in archives:
        notes = readelf("-n", str(archive))
        for member in notes.split("\nFile: ")[1:]:
            if "x86 feature: IBT, SHSTK" not in member:
                unmarked.append(member.splitlines()[0])
    assert not unmarked, unmarked

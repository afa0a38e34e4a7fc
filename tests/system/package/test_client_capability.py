"""The client package's postinst gives /usr/bin/wicketry-knock CAP_NET_ADMIN
with setcap on install and on upgrade, and without a working setcap says so
and installs all the same, never falling back to setuid. dpkg installs the
real package into a scratch root holding just a shell, setcap and their
libraries, and runs the postinst chrooted there."""

import os
import shutil
import stat
import subprocess

import pytest

from conftest import deb_field

KNOCK = "usr/bin/wicketry-knock"
FAILING_SETCAP = "#!/bin/sh\nexit 1\n"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="dpkg runs the postinst chrooted into the scratch root: needs root"),
    pytest.mark.skipif(not shutil.which("setcap") or not shutil.which("getcap"),
                       reason="libcap2-bin is not installed (scripts/bootstrap.sh --test installs it)"),
]


def libraries(program):
    """The shared objects the dynamic loader maps for program, the loader included."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return {word for word in listing.split() if word.startswith("/")}


def copy_in(root, path):
    target = root / path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(os.path.realpath(path), target)


def scratch_root(path, setcap):
    """A root in which dpkg can keep its database and run a maintainer script: /bin/sh, /dev/null
    and, as asked, the host's setcap (`"real"`), a setcap that always fails, or none."""
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "usr/bin", "usr/sbin", "dev"):
        (path / folder).mkdir(parents=True)
    for name in ("status", "available"):
        (path / "var/lib/dpkg" / name).touch()
    (path / "bin").symlink_to("usr/bin")
    os.mknod(path / "dev/null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    shell = os.path.realpath("/bin/sh")
    programs = [shell] + ([shutil.which("setcap")] if setcap == "real" else [])
    for program in programs:
        for needed in {program} | libraries(program):
            copy_in(path, needed)
    (path / "usr/bin/sh").unlink(missing_ok=True)
    (path / "usr/bin/sh").symlink_to(shell)
    if setcap == "failing":
        (path / "usr/sbin/setcap").write_text(FAILING_SETCAP)
        (path / "usr/sbin/setcap").chmod(0o755)
    return path


def dpkg_install(root, deb):
    # The scratch root's database knows no libc6, hence --force-depends.
    done = subprocess.run(["dpkg", f"--root={root}", "--force-not-root", "--force-depends", "--log=/dev/null",
                           "--install", str(deb)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"))
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def capabilities(path):
    return subprocess.run(["getcap", str(path)], capture_output=True, text=True, check=True).stdout.split()[1:]


@pytest.fixture(scope="module")
def client(debs):
    return debs["wicketry-knock"]


@pytest.fixture(scope="module")
def client_upgrade(client, tmp_path_factory):
    """The same package as version 0.4.1+1, so that installing it is an upgrade."""
    folder = tmp_path_factory.mktemp("upgrade")
    tree = folder / "tree"
    subprocess.run(["dpkg-deb", "-R", str(client), str(tree)], check=True)
    control = tree / "DEBIAN/control"
    version = deb_field(client, "Version")
    control.write_text(control.read_text().replace(f"Version: {version}\n", f"Version: {version}+1\n"))
    upgrade = folder / "wicketry-knock-upgrade.deb"
    subprocess.run(["dpkg-deb", "--build", "--root-owner-group", str(tree), str(upgrade)], check=True,
                   capture_output=True)
    return upgrade


def test_the_package_recommends_setcap_and_its_postinst_is_executable(client, tmp_path):
    assert deb_field(client, "Recommends") == "libcap2-bin"
    subprocess.run(["dpkg-deb", "-e", str(client), str(tmp_path)], check=True)
    assert stat.S_IMODE((tmp_path / "postinst").stat().st_mode) == 0o755
    subprocess.run(["sh", "-n", str(tmp_path / "postinst")], check=True)


def test_install_and_upgrade_give_the_client_cap_net_admin(client, client_upgrade, tmp_path):
    root = scratch_root(tmp_path / "root", setcap="real")
    dpkg_install(root, client)
    assert capabilities(root / KNOCK) == ["cap_net_admin=ep"]

    installed = (root / KNOCK).stat().st_ino
    dpkg_install(root, client_upgrade)
    # dpkg put a new file in place, which carries no capability of its own.
    assert (root / KNOCK).stat().st_ino != installed
    assert capabilities(root / KNOCK) == ["cap_net_admin=ep"]
    assert stat.S_IMODE((root / KNOCK).stat().st_mode) == 0o755


@pytest.mark.parametrize("setcap, says", [
    ("missing", "setcap not found (package libcap2-bin)"),
    ("failing", "setcap failed on /usr/bin/wicketry-knock"),
])
def test_without_a_working_setcap_the_client_installs_without_capability_or_setuid(client, tmp_path, setcap, says):
    root = scratch_root(tmp_path / "root", setcap=setcap)
    done = dpkg_install(root, client)
    assert says in done.stderr and "setcap cap_net_admin+ep /usr/bin/wicketry-knock" in done.stderr, done.stderr
    assert capabilities(root / KNOCK) == []
    assert stat.S_IMODE((root / KNOCK).stat().st_mode) == 0o755
    status = subprocess.run(["dpkg-query", f"--root={root}", "-W", "-f", "${Status}", "wicketry-knock"],
                            capture_output=True, text=True, check=True).stdout
    assert status == "install ok installed"

"""`cmake --install` and the .deb: where every file lands, the configuration kept
across installs, the unit accepted by systemd, and the installed daemon running
with the installed configuration under the unit's capability limits."""

import os
import queue
import shutil
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, EXAMPLE, LINE, SOURCE_DIR

UNIT = "wicketry-nftables.service"
CONFIG = "etc/wicketry-nftables/config.yaml"


def install(destdir, prefix):
    env = dict(os.environ, DESTDIR=str(destdir))
    done = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", prefix], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def tree(root):
    """{relative path: permission bits} of every regular file under root."""
    return {str(p.relative_to(root)): stat.S_IMODE(p.stat().st_mode)
            for p in sorted(root.rglob("*")) if p.is_file() and not p.is_symlink()}


@pytest.fixture(scope="module")
def usr_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("destdir")
    install(root, "/usr")
    return root


# (prefix, relative path, mode); the configuration goes to /etc whatever the prefix.
LAYOUT = [
    ("/usr", "usr/sbin/wicketry-nftables", 0o755),
    ("/usr", "usr/sbin/wicketry-nftables-check", 0o755),
    ("/usr", "usr/bin/wicketry-knock", 0o755),
    ("/usr", CONFIG, 0o600),
    ("/usr", f"lib/systemd/system/{UNIT}", 0o644),
    ("/usr", "usr/include/wicketry/mac.hpp", 0o644),
    ("/usr", "usr/share/doc/wicketry-nftables/README.md", 0o644),
    ("/usr", "usr/share/doc/wicketry-nftables/knock-code.md", 0o644),
    ("/opt/wk", "opt/wk/sbin/wicketry-nftables", 0o755),
    ("/opt/wk", CONFIG, 0o600),
    ("/opt/wk", f"opt/wk/lib/systemd/system/{UNIT}", 0o644),
]


@pytest.mark.parametrize("prefix", sorted({p for p, _, _ in LAYOUT}))
def test_every_file_lands_where_it_belongs_for_the_prefix(prefix, usr_root, tmp_path):
    root = usr_root if prefix == "/usr" else tmp_path
    if prefix != "/usr":
        install(root, prefix)
    files = tree(root)
    for _, path, mode in (row for row in LAYOUT if row[0] == prefix):
        assert path in files, f"{path} missing; installed: {sorted(files)}"
        assert files[path] == mode, f"{path}: {oct(files[path])}"
    assert (root / CONFIG).read_bytes() == EXAMPLE.read_bytes()

    rel = prefix.lstrip("/")
    unit_dir = "lib/systemd/system" if prefix == "/usr" else f"{rel}/lib/systemd/system"
    unit = (root / unit_dir / UNIT).read_text()
    assert f"ExecStart={prefix}/sbin/wicketry-nftables -c /etc/wicketry-nftables/config.yaml\n" in unit
    libdirs = [p for p in files if p.endswith("pkgconfig/wicketry-common.pc")]
    assert len(libdirs) == 1 and libdirs[0].startswith(rel + "/")
    assert (root / libdirs[0]).read_text().splitlines()[0] == f"prefix={prefix}"


def test_a_second_install_keeps_the_administrators_configuration(tmp_path):
    install(tmp_path, "/usr")
    config = tmp_path / CONFIG
    config.write_text("ports:\n  22:\n    psk: the-real-key\n")
    config.chmod(0o640)
    install(tmp_path, "/usr")
    assert config.read_text() == "ports:\n  22:\n    psk: the-real-key\n"
    assert stat.S_IMODE(config.stat().st_mode) == 0o640


def systemd_analyze(*args):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed (scripts/bootstrap.sh installs it)")
    return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, timeout=60)


def test_systemd_accepts_the_installed_unit_without_a_warning(usr_root, tmp_path):
    # verify checks that ExecStart and ExecReload exist inside --root: give the
    # root the kill of ExecReload, in a copy so the install stays untouched.
    root = tmp_path / "root"
    shutil.copytree(usr_root, root, symlinks=True)
    (root / "bin").mkdir(exist_ok=True)
    shutil.copy2("/bin/kill", root / "bin" / "kill")
    done = systemd_analyze("verify", "--man=no", "--generators=no", f"--root={root}", f"/lib/systemd/system/{UNIT}")
    assert done.returncode == 0 and done.stdout + done.stderr == "", done.stdout + done.stderr


def test_the_unit_stays_sandboxed():
    # The threshold counts tenths of the exposure score shown: 15 is the unit's
    # 1.5, and losing any one of its capability, address-family, namespace,
    # device or kernel protections pushes it over.
    done = systemd_analyze("security", "--offline=yes", "--threshold=15",
                           str(SOURCE_DIR / "packaging" / UNIT))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr


def read_lines(stream, into):
    for line in stream:
        into.put(line.rstrip("\n"))
    into.put(None)


def test_installed_daemon_runs_the_installed_configuration_within_the_units_limits(usr_root, netns, tmp_path):
    # The unit's CapabilityBoundingSet and NoNewPrivileges, applied with setpriv.
    argv = ["ip", "netns", "exec", netns, "setpriv", "--bounding-set=-all,+net_admin", "--no-new-privs",
            str(usr_root / "usr/sbin/wicketry-nftables"), "-c", str(usr_root / CONFIG), "--debug",
            "--state-dir", str(tmp_path / "state"), "--lock-dir", str(tmp_path / "run")]
    daemon = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines, texts = queue.Queue(), []
    threading.Thread(target=read_lines, args=(daemon.stdout, lines), daemon=True).start()

    def wait_for(wanted, timeout=15.0):
        deadline = time.monotonic() + timeout
        while wanted not in texts:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no {wanted!r}; got: {texts}") from None
            if line is None:
                raise AssertionError(f"daemon ended before {wanted!r}; got: {texts}")
            match = LINE.match(line)
            texts.append(match.group(6) if match else line)

    try:
        wait_for("Setup done, starting main loop")
        listing = subprocess.run(["ip", "netns", "exec", netns, "nft", "list", "table", "inet", "wicketry"],
                                 capture_output=True, text=True, timeout=10)
        assert "chain port_2222" in listing.stdout and "chain port_8443" in listing.stdout, listing
        daemon.send_signal(signal.SIGTERM)
        wait_for("Cleanup done, exiting")
        assert daemon.wait(timeout=15) == 0
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait(timeout=10)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    if shutil.which("dpkg-shlibdeps") is None:
        pytest.skip("dpkg-dev is not installed (scripts/bootstrap.sh installs it)")
    out = tmp_path_factory.mktemp("deb")
    done = subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True, check=True).stdout.strip()


def test_package_control_fields_and_dependencies(deb):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    assert deb.name == f"wicketry-nftables_0.4.1_{arch}.deb"
    assert deb_field(deb, "Package") == "wicketry-nftables"
    assert deb_field(deb, "Version") == "0.4.1"
    assert deb_field(deb, "Architecture") == arch
    assert deb_field(deb, "Recommends") == "nftables"
    depends = {d.split()[0] for d in deb_field(deb, "Depends").split(", ")}
    assert {"libc6", "libnftables1", "libssl3", "libstdc++6"} <= depends
    assert any(d.startswith("libyaml-cpp") for d in depends), depends


def test_package_marks_the_configuration_as_conffile_and_never_starts_the_service(deb, tmp_path):
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(deb), str(control)], check=True)
    assert (control / "conffiles").read_text().split() == ["/" + CONFIG]
    for script in ("postinst", "prerm", "postrm"):
        assert stat.S_IMODE((control / script).stat().st_mode) == 0o755
        subprocess.run(["sh", "-n", str(control / script)], check=True)
    commands = [line for line in (control / "postinst").read_text().splitlines()
                if line.strip() and not line.lstrip().startswith("#")]
    assert not any("enable" in line or " start " in line for line in commands), commands


def test_package_holds_what_an_install_to_usr_holds(deb, usr_root, tmp_path):
    unpacked = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
    assert tree(unpacked) == tree(usr_root)
    for path in (CONFIG, f"lib/systemd/system/{UNIT}"):
        assert (unpacked / path).read_bytes() == (usr_root / path).read_bytes()
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    assert all(" root/root " in line for line in listing.splitlines())

"""`cmake --install` and the .debs: where every file lands, the configuration kept
across installs, the unit accepted by systemd, the manual pages readable, the
installed daemon running with the installed configuration under the unit's
capability limits, and the three packages: server, client and development files."""

import gzip
import os
import re
import shutil
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_DIR, EXAMPLE, SOURCE_DIR, deb_field
from daemon_process import Daemon

UNIT = "wicketry-nftables.service"
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True,
                           check=False).stdout.strip() or "x86_64-linux-gnu"
MAN_PAGES = ["man1/wicketry-knock.1.gz", "man5/wicketry-nftables.yaml.5.gz", "man8/wicketry-nftables.8.gz",
             "man8/wicketry-nftables-check.8.gz", "man8/wicketry-nftables-ctl.8.gz"]
# The daemon's libraries, none of which the client may pull in.
DAEMON_LIBRARIES = ("libnftables", "libyaml-cpp", "libspdlog", "libfmt")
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
    ("/usr", "usr/sbin/wicketry-nftables-ctl", 0o755),
    ("/usr", "usr/bin/wicketry-knock", 0o755),
    ("/usr", CONFIG, 0o600),
    ("/usr", f"lib/systemd/system/{UNIT}", 0o644),
    ("/usr", "usr/include/wicketry/mac.hpp", 0o644),
    ("/usr", f"usr/lib/{MULTIARCH}/libwicketry-common.a", 0o644),
    ("/usr", "usr/share/doc/wicketry-nftables/README.md", 0o644),
    ("/usr", "usr/share/doc/wicketry-nftables/docs/knock-code.md", 0o644),
    ("/usr", "usr/share/doc/wicketry-nftables/client/README.md", 0o644),
    ("/usr", "usr/share/doc/wicketry-nftables/copyright", 0o644),
    ("/usr", "usr/share/doc/wicketry-knock/copyright", 0o644),
    ("/usr", "usr/share/doc/libwicketry-common-dev/changelog.gz", 0o644),
    ("/usr", "usr/share/man/man8/wicketry-nftables.8.gz", 0o644),
    ("/usr", "usr/share/man/man1/wicketry-knock.1.gz", 0o644),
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
    # The installed checker vets the file before a start and before the reload signal, in that order.
    check = f"{prefix}/sbin/wicketry-nftables-check -c /etc/wicketry-nftables/config.yaml"
    commands = [line.split("=", 1) for line in unit.splitlines() if line.startswith("Exec")]
    assert [c for c in commands if c[0] in ("ExecStartPre", "ExecReload")] == [
        ["ExecStartPre", check], ["ExecReload", check], ["ExecReload", "/bin/kill -HUP $MAINPID"]]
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


def test_installed_daemon_runs_the_installed_configuration_within_the_units_limits(usr_root, netns):
    # The unit's CapabilityBoundingSet and NoNewPrivileges, applied with setpriv.
    daemon = Daemon(netns, usr_root / CONFIG, binary=usr_root / "usr/sbin/wicketry-nftables",
                    wrapper=["setpriv", "--bounding-set=-all,+net_admin", "--no-new-privs"])
    try:
        daemon.wait_for_text("Setup done, starting main loop")
        listing = subprocess.run(["ip", "netns", "exec", netns, "nft", "list", "table", "inet", "wicketry"],
                                 capture_output=True, text=True, timeout=10)
        assert "chain port_2222" in listing.stdout and "chain port_8443" in listing.stdout, listing
        daemon.signal(signal.SIGTERM)
        daemon.wait_for_text("Cleanup done, exiting")
        assert daemon.wait() == 0
    finally:
        daemon.stop()


@pytest.fixture(scope="module")
def deb(debs):
    """The server package."""
    return debs["wicketry-nftables"]


def depends(deb):
    return {d.split()[0] for d in deb_field(deb, "Depends").split(", ") if d}


def test_package_control_fields_and_dependencies(deb):
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    assert deb.name == f"wicketry-nftables_0.4.1_{arch}.deb"
    assert deb_field(deb, "Package") == "wicketry-nftables"
    assert deb_field(deb, "Version") == "0.4.1"
    assert deb_field(deb, "Architecture") == arch
    assert deb_field(deb, "Recommends") == "nftables"
    assert {"libc6", "libnftables1", "libnettle8", "libstdc++6"} <= depends(deb)
    assert not [d for d in depends(deb) if d.startswith("libssl")], depends(deb)
    assert any(d.startswith("libyaml-cpp") for d in depends(deb)), depends(deb)


def test_the_client_package_pulls_in_none_of_the_daemons_libraries(debs):
    client = debs["wicketry-knock"]
    assert deb_field(client, "Version") == "0.4.1"
    assert "libc6" in depends(client), depends(client)
    assert not [d for d in depends(client) if d.startswith(DAEMON_LIBRARIES)], depends(client)
    assert [d for d in depends(debs["wicketry-nftables"]) if d.startswith(DAEMON_LIBRARIES)]
    # Nettle and the C++ runtime are linked into the client (not in a sanitized build).
    linked_in = ("libnettle", "libssl", "libstdc++") if os.environ.get("WICKETRY_CLIENT_STATIC") == "1" else ("libssl",)
    assert not [d for d in depends(client) if d.startswith(linked_in)], depends(client)
    assert depends(debs["libwicketry-common-dev"]) == {"nettle-dev"}


def package_files(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    return sorted(line.split()[-1].lstrip(".") for line in listing.splitlines() if not line.endswith("/"))


def test_each_package_holds_its_own_part(debs):
    client, dev, server = (package_files(debs[p]) for p in ("wicketry-knock", "libwicketry-common-dev",
                                                             "wicketry-nftables"))
    assert client == ["/usr/bin/wicketry-knock", "/usr/share/doc/wicketry-knock/README.md",
                      "/usr/share/doc/wicketry-knock/changelog.gz", "/usr/share/doc/wicketry-knock/copyright",
                      "/usr/share/man/man1/wicketry-knock.1.gz"]
    assert {"/usr/sbin/wicketry-nftables", "/usr/sbin/wicketry-nftables-check", "/" + CONFIG,
            f"/lib/systemd/system/{UNIT}", "/usr/share/doc/wicketry-nftables/copyright",
            "/usr/share/man/man8/wicketry-nftables-ctl.8.gz"} <= set(server)
    assert not [f for f in server if f.startswith(("/usr/include", "/usr/bin"))]
    assert {f"/usr/lib/{MULTIARCH}/libwicketry-common.a", f"/usr/lib/{MULTIARCH}/pkgconfig/wicketry-common.pc",
            f"/usr/lib/{MULTIARCH}/cmake/wicketry-common/wicketry-common-config.cmake",
            "/usr/include/wicketry/mac.hpp", "/usr/share/doc/libwicketry-common-dev/copyright"} <= set(dev)
    assert not [f for f in dev if "/sbin/" in f or "/bin/" in f]


def test_the_three_packages_install_together(debs, tmp_path):
    # Unpacking is where dpkg refuses a file that two packages both hold;
    # configuring would run the server's maintainer scripts, which only a
    # real system should.
    root = tmp_path / "root"
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        (root / folder).mkdir(parents=True)
    for name in ("status", "available"):
        (root / "var/lib/dpkg" / name).touch()
    done = subprocess.run(["dpkg", f"--root={root}", "--log=/dev/null", "--unpack", *map(str, debs.values())],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    listed = subprocess.run(["dpkg-query", f"--root={root}", "-W", "-f", "${Package} ${Status}\n"],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    assert sorted(listed) == [f"{p} install ok unpacked"
                              for p in ("libwicketry-common-dev", "wicketry-knock", "wicketry-nftables")]
    assert (root / "usr/bin/wicketry-knock").is_file() and (root / "usr/sbin/wicketry-nftables").is_file()


def test_the_changelog_names_this_version(deb, tmp_path):
    unpacked = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
    first = gzip.decompress((unpacked / "usr/share/doc/wicketry-nftables/changelog.gz").read_bytes()).decode()
    assert first.startswith("wicketry-nftables (0.4.1) "), first.splitlines()[0]
    parsed = subprocess.run(["dpkg-parsechangelog", "-l", "-", "-S", "Version"], input=first,
                            capture_output=True, text=True, check=True)
    assert parsed.stdout.strip() == "0.4.1"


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


def test_packages_together_hold_what_an_install_to_usr_holds(debs, usr_root, tmp_path):
    trees = {}
    for name, deb in debs.items():
        unpacked = tmp_path / name
        subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
        trees[name] = tree(unpacked)
        listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
        assert all(" root/root " in line for line in listing.splitlines())
    union = {}
    for files in trees.values():
        assert not set(files) & set(union), set(files) & set(union)
        union.update(files)
    assert union == tree(usr_root)
    server = tmp_path / "wicketry-nftables"
    for path in (CONFIG, f"lib/systemd/system/{UNIT}"):
        assert (server / path).read_bytes() == (usr_root / path).read_bytes()


LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def heading_anchors(markdown):
    """The anchors a Markdown renderer gives the headings (lower case, punctuation dropped, spaces as hyphens)."""
    anchors, fenced = set(), False
    for line in markdown.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,6} ", line):
            title = line.lstrip("#").strip().replace("`", "").lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def relative_links(markdown):
    """Targets of the links outside code that point into the documentation itself, not to a URL."""
    prose = re.sub(r"^```.*?^```", "", markdown, flags=re.M | re.S)
    prose = re.sub(r"`[^`]*`", "", prose)
    return [target for target in LINK.findall(prose) if not re.match(r"[a-z]+:", target)]


@pytest.mark.parametrize("package", ["wicketry-nftables", "wicketry-knock", "libwicketry-common-dev"])
def test_every_link_of_the_installed_documentation_resolves_within_its_package(debs, package, tmp_path):
    # Each package may be installed alone, so a link must find its file in the same package.
    subprocess.run(["dpkg-deb", "-x", str(debs[package]), str(tmp_path)], check=True)
    pages = sorted(tmp_path.glob("usr/share/doc/**/*.md"))
    assert pages, f"{package} installs no Markdown documentation"
    broken = []
    for page in pages:
        for link in relative_links(page.read_text()):
            path, _, anchor = link.partition("#")
            target = (page.parent / path).resolve() if path else page
            if not target.is_relative_to(tmp_path) or not target.is_file():
                broken.append(f"{page.relative_to(tmp_path)}: {link} (no such installed file)")
            elif anchor and anchor not in heading_anchors(target.read_text()):
                broken.append(f"{page.relative_to(tmp_path)}: {link} (no such heading)")
    assert not broken, "\n".join(broken)
    if package == "wicketry-nftables":
        readme = (tmp_path / "usr/share/doc/wicketry-nftables/README.md").read_text()
        assert [link for link in relative_links(readme) if not link.startswith("#")], "no link to another file seen"


@pytest.mark.parametrize("page", MAN_PAGES)
def test_each_installed_manual_page_renders_without_warnings(usr_root, page):
    if shutil.which("man") is None:
        pytest.skip("man is not installed (scripts/bootstrap.sh --test installs it)")
    path = usr_root / "usr/share/man" / page
    done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(path)], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
    assert done.returncode == 0 and done.stderr == "", done.stderr
    name = re.sub(r"\.\d\.gz$", "", page.split("/")[1])
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"{name}(") and "NAME" in lines and "SEE ALSO" in lines, lines[:5]

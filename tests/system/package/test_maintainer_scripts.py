"""The server package's maintainer scripts where systemd is not running (a
chroot, an image build): every step succeeds, nothing is enabled or started,
a removal masks the unit until it is installed again, and a purge takes away
the administrator's enable link, the mask and the kept spent codes. They run in
a mount namespace of their own, over empty systemd and state folders."""

import subprocess

import pytest

UNIT = "wicketry-nftables.service"

# Runs the scripts in $CONTROL through an install, an enable by the
# administrator, an upgrade, a removal, a reinstall and a purge; prints what
# is left after each step.
LIFE = r"""
set -eu
for folder in /run /etc/systemd/system /var/lib /lib/systemd/system; do
    mount -t tmpfs none "$folder"
done
cp "$UNIT_FILE" /lib/systemd/system/
mkdir -p /var/lib/wicketry-nftables && touch /var/lib/wicketry-nftables/spent-codes
wants=/etc/systemd/system/multi-user.target.wants
state() {
    printf '%s:' "$1"
    [ -L "$wants/$UNIT" ] && printf ' enabled'
    [ "$(readlink /etc/systemd/system/$UNIT || true)" = /dev/null ] && printf ' masked'
    [ -e /var/lib/wicketry-nftables ] && printf ' spent-codes'
    echo
}
# As dpkg runs them, which deb-systemd-helper insists on.
run() { DPKG_MAINTSCRIPT_PACKAGE=wicketry-nftables DPKG_MAINTSCRIPT_NAME="$1" "$CONTROL/$1" "$2" ${3:+"$3"}; }
run postinst configure;                 state installed
mkdir -p "$wants" && ln -s "/lib/systemd/system/$UNIT" "$wants/$UNIT"
run postinst configure 0.4.0;           state upgraded
run prerm remove; run postrm remove;    state removed
run postinst configure 0.4.1;           state reinstalled
run prerm remove; run postrm remove
run postrm purge;                       state purged
"""


@pytest.fixture(scope="module")
def unpacked(debs, tmp_path_factory):
    """The server package's control folder and files."""
    folder = tmp_path_factory.mktemp("server")
    deb = str(debs["wicketry-nftables"])
    subprocess.run(["dpkg-deb", "-e", deb, str(folder / "control")], check=True)
    subprocess.run(["dpkg-deb", "-x", deb, str(folder / "files")], check=True)
    return folder


def test_without_systemd_the_scripts_keep_only_the_records_a_purge_needs(unpacked):
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", LIFE],
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "CONTROL": str(unpacked / "control"),
                               "UNIT": UNIT, "UNIT_FILE": str(unpacked / "files/lib/systemd/system" / UNIT)},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == [
        "installed: spent-codes",
        "upgraded: enabled spent-codes",
        "removed: enabled masked spent-codes",
        "reinstalled: enabled spent-codes",
        "purged:",
    ]
    assert done.stderr == ""

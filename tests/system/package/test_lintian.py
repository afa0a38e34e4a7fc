"""lintian on the three packages: nothing to report but the server's
configuration, installed at mode 0600 on purpose since it holds every key."""

import re
import shutil
import subprocess

import pytest

# (package, tag, what it points at) that may stand.
DELIBERATE = {("wicketry-nftables", "non-standard-file-perm", "0600 != 0644 [etc/wicketry-nftables/config.yaml]")}

pytestmark = pytest.mark.skipif(shutil.which("lintian") is None,
                                reason="lintian is not installed (scripts/bootstrap.sh --test installs it)")


@pytest.mark.parametrize("package", ["wicketry-nftables", "wicketry-knock", "libwicketry-common-dev"])
def test_lintian_reports_no_error_or_warning_but_the_private_configuration(debs, package):
    done = subprocess.run(["lintian", "--fail-on", "none", str(debs[package])], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    found = set()
    for line in done.stdout.splitlines():
        match = re.match(r"([EW]): (\S+): (\S+) ?(.*)$", line)
        if match:
            found.add(match.group(2, 3, 4))
    assert found == {d for d in DELIBERATE if d[0] == package}, done.stdout

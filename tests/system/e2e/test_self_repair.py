"""Whatever removes or alters the daemon's ruleset, the daemon restores it in
a pass of its own, the port is guarded again and the next valid knock gets in.
(How soon is measured in bench/, not here.)"""

import re

import pytest

from conftest import PORT, config, wait_for_window_offset

BREAKAGES = {
    "flush_ruleset": ("flush ruleset\n", ["table"]),
    "delete_table": ("delete table inet wicketry\n", ["table"]),
    # A set in use cannot go; whoever deletes it empties the chain first.
    "delete_valid_set": (f"flush chain inet wicketry port_{PORT}\ndelete set inet wicketry valid_seq_{PORT}\n",
                         [f"set valid_seq_{PORT}", f"chain port_{PORT}"]),
    "rule_added": (f"insert rule inet wicketry port_{PORT} accept\n", [f"chain port_{PORT}"]),
    "table_dormant": ("add table inet wicketry { flags dormant; }\n", ["table"]),
}


@pytest.mark.parametrize("breakage", list(BREAKAGES))
def test_port_is_guarded_again(site, breakage):
    script, named = BREAKAGES[breakage]
    daemon = site.start_daemon(config("    reject: true\n"))
    listener = site.listen(count=100)
    assert site.plain_connect() == "refused"
    wait_for_window_offset(30, 3, 20)

    site.pair.nft(site.pair.server, script)

    def warnings():
        return [m[2] for m in daemon.messages() if m[0] == "WARN" and f"port {PORT}" in m[2]]

    # The line comes once the restoring transaction is in.
    daemon.wait_for(lambda texts: warnings(), what="a WARN line about the port")
    line = warnings()[0]
    assert any(word in line for word in named), line
    assert not re.search(r"\d{6,}", line), "no element value in the line"
    assert site.plain_connect() == "refused"

    # While the port stood open, plain connects reached the listener; start a fresh one.
    listener.kill()
    listener.wait(timeout=10)
    site.listen(count=1)
    done, _ = site.knock(extra=["--timeout", "3"])
    assert done.returncode == 0, done.stderr

"""SIGHUP: reloading the configuration while the daemon runs."""

import re
import signal
import time

from conftest import knock_code

TWO_PORTS = "ports:\n  22:\n    psk: alpha\n  443:\n    psk: beta\n    reject: true\n"
ALLOW = re.compile(r"^Allowing sequence (\d+) for port (\d+)$")


def started(start_daemon, config, codes=2):
    daemon = start_daemon(config)
    daemon.wait_for_text("Setup done, starting main loop")
    daemon.wait_for(lambda texts: sum(bool(ALLOW.match(t)) for t in texts) >= codes, what="first codes")
    return daemon


def texts_after(daemon, marker, everything=False):
    texts = daemon.texts() if everything else daemon.core_texts()
    return texts[len(texts) - texts[::-1].index(marker) - 1:]


def without_expiry(listing):
    return re.sub(r" expires \S+", "", listing)


def test_unchanged_file_changes_nothing(namespace, start_daemon, write_config):
    while time.time() % 3600 > 3590:  # no window change meanwhile
        time.sleep(1)
    config = write_config("global:\n  period: 3600\n" + TWO_PORTS)
    daemon = started(start_daemon, config)
    before = without_expiry(namespace.listing())
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("No changes, not reapplying config")
    time.sleep(1.2)
    after = texts_after(daemon, "Received reload signal", everything=True)
    assert after[:2] == ["Received reload signal", "No changes, not reapplying config"]
    assert not [t for t in after if t.startswith("Running nft command") or ALLOW.match(t)]
    assert without_expiry(namespace.listing()) == before


def test_unparsable_file_keeps_the_old_configuration(namespace, start_daemon, write_config):
    config = write_config(TWO_PORTS)
    daemon = started(start_daemon, config)
    config.write_text("ports: [unclosed\n")
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("No changes, not reapplying config")
    after = texts_after(daemon, "Received reload signal")
    assert after[1].startswith(f"Failed to reload config: Unable to parse config at '{config}': ")
    assert after[2:4] == ["Continuing with old config.", "No changes, not reapplying config"]
    assert daemon.process.poll() is None


def test_changed_tolerance_sets_every_port_up_again_with_new_timeouts(namespace, start_daemon, write_config):
    config = write_config("global:\n  period: 3600\nports:\n  22:\n    psk: alpha\n")
    daemon = started(start_daemon, config, codes=1)
    config.write_text("global:\n  period: 3600\n  tolerance: 100\nports:\n  22:\n    psk: alpha\n")
    daemon.signal(signal.SIGHUP)
    before_reload = int(time.time())
    daemon.wait_for_text("Reloaded configuration")
    daemon.wait_for(lambda texts: sum(bool(ALLOW.match(t)) for t in texts_after(daemon, "Reloaded configuration")) >= 1,
                    what="codes after the reload")
    after_reload = int(time.time())
    listing = namespace.listing("set inet wicketry valid_seq_22")
    assert "timeout 3800s" in listing and "gc-interval 7600s" in listing
    loaded = {int(c): int(t) for c, t in re.findall(r"(\d+) timeout (\d+)s", listing)}
    assert any(loaded == {knock_code(b"alpha", 22, 3600, t): 3600 + 100 - t % 3600}
               for t in range(before_reload, after_reload + 1)), loaded


def test_removed_port_with_leave_policy_is_left_closed(namespace, start_daemon, write_config):
    config = write_config("leave_policy: true\n" + TWO_PORTS)
    daemon = started(start_daemon, config)
    config.write_text("ports:\n  22:\n    psk: alpha\n")  # leave_policy dropped too: the old one decides
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration")
    chain = namespace.listing("chain inet wicketry port_443")
    rules = [line.split(" #")[0].strip() for line in chain.splitlines() if "# handle" in line and "{" not in line]
    assert rules == ["reject"]
    assert namespace.listing("set inet wicketry valid_seq_443") == ""
    assert "tcp dport 443 jump port_443" in namespace.listing("chain inet wicketry input")
    assert namespace.listing("set inet wicketry valid_seq_22")


def test_removed_port_without_leave_policy_is_deleted(namespace, start_daemon, write_config):
    config = write_config(TWO_PORTS)
    daemon = started(start_daemon, config)
    config.write_text("leave_policy: true\nports:\n  22:\n    psk: alpha\n")  # the previous policy decides
    daemon.signal(signal.SIGHUP)
    daemon.wait_for_text("Reloaded configuration")
    assert namespace.listing("chain inet wicketry port_443") == ""
    assert namespace.listing("set inet wicketry valid_seq_443") == ""
    assert "443" not in namespace.listing("chain inet wicketry input")
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    # The new policy is in force now: port 22 is left closed, not deleted.
    assert namespace.listing("chain inet wicketry port_22")


def test_reload_that_cannot_be_applied_cleans_up_and_exits_1(namespace, start_daemon, write_config):
    config = write_config(TWO_PORTS)
    daemon = started(start_daemon, config)
    # Take chain `input` away and put a plain chain in its place: the new port cannot be hooked in.
    # Paused between two passes, the daemon takes the reload before the pass that would repair the chain.
    with daemon.paused(between_passes=True):
        namespace.nft("flush chain inet wicketry input")
        namespace.nft("delete chain inet wicketry input")
        namespace.nft("add chain inet wicketry input")
        config.write_text(TWO_PORTS + "  8080:\n    psk: delta\n")
        daemon.signal(signal.SIGHUP)
    assert daemon.wait() == 1
    after = texts_after(daemon, "Received reload signal")
    assert after[1].startswith("Failed to apply config: nftables error: ")
    assert "System may be in inconsistent state!" in after
    assert "Fatal error, cleaning up and exiting." in after
    assert namespace.listing("table inet wicketry") == ""

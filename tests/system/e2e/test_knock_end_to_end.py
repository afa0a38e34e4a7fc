"""A port behind the daemon opens for a valid knock, once, and for nothing else."""

import signal
import subprocess
import time

import pytest

from conftest import KEY, PORT, SERVER_V4, SERVER_V6, config, expected_reply, survives, wait_for_window_offset

PAYLOAD = b"knock knock\n" * 1000


def avoid_window_edge(period=30, tolerance=10):
    # The client knocks with the window of (now - 2 s); stay clear of edges so
    # that two knocks in a row carry the same code.
    wait_for_window_offset(period, 3, period - 3)


@pytest.mark.parametrize("host", [SERVER_V4, SERVER_V6], ids=["ipv4", "ipv6"])
def test_valid_knock_opens_the_port_once(site, host):
    site.start_daemon(config())
    site.listen(count=2)
    avoid_window_edge()
    done, _ = site.knock(host, PAYLOAD)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_reply(PAYLOAD)

    # --reuse sends the spent code again at once, which a port without reuse_from_source refuses.
    again, _ = site.knock(host, b"replay", extra=["--timeout", "2", "--reuse"])
    assert again.returncode == 1
    assert again.stdout == b""


@pytest.mark.parametrize("reject, outcome", [(False, "timeout"), (True, "refused")], ids=["drop", "reject"])
def test_strangers_find_the_port_closed(site, reject, outcome):
    site.start_daemon(config(f"    reject: {'true' if reject else 'false'}\n"))
    site.listen(count=1)
    assert site.plain_connect() == outcome

    site.key_path.write_bytes(b"a guess\n")
    avoid_window_edge()
    done, _ = site.knock(extra=["--timeout", "3"])
    assert done.returncode == 1
    if reject:
        assert b"Connection refused" in done.stderr, "a rejected SYN is answered"
    else:
        assert b"no answer within 3 s" in done.stderr, "a dropped SYN gets no answer"


def test_established_connection_survives_a_reload(site):
    daemon = site.start_daemon(config())
    site.listen(count=1)
    avoid_window_edge()
    client = site.pair.popen(site.pair.client, site.knock_argv(SERVER_V4), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def reload():
        site.config_path.write_text(config("    tolerance: 20\n    reject: true\n"))
        daemon.signal(signal.SIGHUP)
        daemon.wait_for_text("Reloaded configuration")

    survives(client, reload, PAYLOAD)


def test_after_stop_with_leave_policy_even_a_valid_knock_is_refused(site):
    daemon = site.start_daemon(config(top="leave_policy: true\n"))
    site.listen(count=1)
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    avoid_window_edge()
    done, _ = site.knock(extra=["--timeout", "2"])
    assert done.returncode == 1
    assert site.plain_connect() == "timeout"


def test_after_stop_without_leave_policy_the_port_is_open(site):
    daemon = site.start_daemon(config())
    site.listen(count=1)
    assert site.plain_connect() == "timeout"
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    assert site.plain_connect() == "open"


def test_knock_in_the_first_second_of_a_new_window_gets_in(site):
    period = 6
    site.start_daemon(config(f"    period: {period}\n    tolerance: 3\n"))
    site.listen(count=1)
    # The daemon must have served the previous window, then knock right at the edge.
    time.sleep(period)
    wait_for_window_offset(period, 0.0, 0.3)
    done, _ = site.knock(payload=b"edge", period=period, extra=["--timeout", "3"])
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_reply(b"edge")

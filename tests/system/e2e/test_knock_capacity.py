"""A minute of short windows with three keys: every rightful knock gets in.

The kernel counts expired codes against a set's size until its garbage
collector runs; with undersized sets whole windows' codes went missing and
spent codes could not be recorded. Here each key knocks once in every window,
through the real packet path, and the daemon must report no failed add."""

import signal
import time

import pytest

from conftest import KNOCK, PORT, SERVER_V4

KEYS = [b"first capacity key", b"second capacity key", b"third capacity key"]
MINUTE = 60


@pytest.mark.parametrize("period, tolerance, lag", [(1, 3, 1), (5, 20, 0)],
                         ids=["period1-tolerance3", "period5-tolerance20"])
def test_every_key_gets_in_once_per_window_for_a_minute(site, period, tolerance, lag):
    psks = ", ".join(repr(key.decode()) for key in KEYS)
    daemon = site.start_daemon(f"ports:\n  {PORT}:\n    psk: [{psks}]\n    period: {period}\n"
                               f"    tolerance: {tolerance}\n")
    key_files = []
    for number, key in enumerate(KEYS):
        path = site.tmp_path / f"key{number}"
        path.write_bytes(key + b"\n")
        path.chmod(0o600)
        key_files.append(path)

    windows = MINUTE // period
    listener = site.listen(count=windows * len(KEYS))
    failures = []
    for window in range(windows):
        # Well inside the next window, after the daemon's pass of its first second.
        start = (int(time.time()) // period + 1) * period
        time.sleep(max(0.0, start + min(0.3, period / 2) - time.time()))
        for number, key_file in enumerate(key_files):
            argv = [KNOCK, "connect", SERVER_V4, str(PORT), "--period", str(period), "--lag", str(lag),
                    "--timeout", "3", "--psk-file", str(key_file)]
            done = site.pair.run(site.pair.client, argv, input=b"knock", timeout=20)
            if done.returncode != 0:
                failures.append(f"window {window}, key {number}: {done.stderr!r}")

    assert not failures, failures
    assert listener.wait(timeout=30) == 0
    daemon.signal(signal.SIGTERM)
    assert daemon.wait() == 0
    # A failed add is reported on standard error; none may have happened.
    assert not daemon.stderr_lines, daemon.stderr_lines

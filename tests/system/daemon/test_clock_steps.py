"""Time only moves forward for knock codes: a daemon whose clock is set back
(libfaketime on the daemon alone) behind the newest window an earlier run
issued issues nothing, not even that window, says so once, and issues again
once its clock has passed that window."""

import glob
import os
import re
import signal
import time

from knock_code import knock_code

PERIOD = 10
STEP = 25
KEY = b"alpha"
CONFIG = f"ports:\n  22:\n    psk: {KEY.decode()}\n    period: {PERIOD}\n    tolerance: 2\n"
LIBFAKETIME = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
WENT_BACK = re.compile(r"The clock went back (\d+)s: no knock codes are issued for port 22 until "
                       r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC, when it passes the newest window issued")
RESUMED = "The clock passed the newest window issued for port 22: knock codes are issued again"


def kept_windows(path):
    lines = path.read_text().splitlines()
    assert lines[0] == "wicketry-nftables issued windows 1" and lines[-1] == f"end {len(lines) - 3}"
    clock = int(lines[1].removeprefix("clock "))
    return clock, {int(port): int(start) for port, start in (line.split() for line in lines[2:-1])}


def issued_codes(texts):
    return [int(t.split()[2]) for t in texts if t.startswith("Allowing sequence") and t.endswith(" for port 22")]


def valid_codes(namespace):
    listing = namespace.listing("set inet wicketry valid_seq_22")
    return {int(code) for code in re.findall(r"(\d+) timeout", listing)}


def test_a_clock_set_back_issues_no_old_window_until_it_passes_the_newest(namespace, start_daemon, write_config,
                                                                           tmp_path):
    assert LIBFAKETIME, "libfaketime is missing: scripts/bootstrap.sh --test installs it (package faketime)"
    config, state = write_config(CONFIG), tmp_path / "state"
    real = start_daemon(config, state_dir=state)
    real.wait_for(lambda texts: issued_codes(texts), what="a code")
    real.signal(signal.SIGTERM)
    assert real.wait() == 0
    clock, newest = kept_windows(namespace.state_file(state, "issued-windows"))
    stopped = time.time()
    assert newest[22] % PERIOD == 0 and newest[22] <= clock <= stopped

    # A sanitized build wants its runtime first; libfaketime only wraps the clock calls.
    sanitizer = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    faked = start_daemon(config, state_dir=state, wrapper=["env", f"LD_PRELOAD={LIBFAKETIME[0]}",
                                                           f"FAKETIME=-{STEP}", f"ASAN_OPTIONS={sanitizer}"])
    texts = faked.wait_for(lambda texts: any(WENT_BACK.fullmatch(t) for t in texts), what="the clock's step")
    step, until = next(WENT_BACK.fullmatch(t).groups() for t in texts if WENT_BACK.fullmatch(t))
    assert until == time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(newest[22] + PERIOD))
    assert 0 < int(step) <= STEP
    assert [m for m in faked.messages() if m[0] == "ERROR"] == [m for m in faked.messages() if WENT_BACK.match(m[2])]
    # Held back: not one code issued, and none of the windows the fake clock has gone through again is valid.
    with faked.paused():
        assert issued_codes(faked.texts()) == []
        fake_now = int(time.time()) - STEP
        old = {knock_code(KEY, 22, PERIOD, t) for t in range(fake_now - 2 * PERIOD, newest[22] + 1, PERIOD)}
        assert not valid_codes(namespace) & old
        assert valid_codes(namespace) == set()

    texts = faked.wait_for_text(RESUMED)
    assert texts.count(RESUMED) == 1
    texts = faked.wait_for(lambda texts: issued_codes(texts[texts.index(RESUMED):]), what="codes after the clock")
    first = issued_codes(texts[texts.index(RESUMED):])[0]
    assert first in {knock_code(KEY, 22, PERIOD, newest[22] + k * PERIOD) for k in (1, 2)}
    assert first in valid_codes(namespace)

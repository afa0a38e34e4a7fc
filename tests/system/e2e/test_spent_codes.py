"""A captured knock code, accepted once, stays refused for as long as it could
be valid: across an applied reload, a stop and a restart (either leave_policy),
and a kill -9 and a restart."""

import signal
from pathlib import Path

import pytest

from conftest import KEY, PORT, wait_for_window_offset
from netns import namespace_tag

PERIOD = 600
OTHER_KEY = b"a second key, for checking that the port still opens"


def keys_config(top="", tolerance=10):
    return (f"{top}ports:\n  {PORT}:\n    psk: [{KEY.decode()!r}, {OTHER_KEY.decode()!r}]\n"
            f"    period: {PERIOD}\n    tolerance: {tolerance}\n    reject: true\n")


def knock(site, key=KEY, replay=False):
    site.key_path.write_bytes(key + b"\n")
    # --reuse: the client sends the code it already used instead of waiting for a fresh one.
    done, _ = site.knock(period=PERIOD, extra=["--timeout", "3", *(["--reuse"] if replay else [])])
    return done.returncode


def damage_kept_codes(site, state_dir):
    """Adds an entry no daemon writes (an expiry at the end of time) to the kept spent codes."""
    path = Path(state_dir) / f"{namespace_tag(site.pair.server)}.spent-codes"
    with path.open("a") as journal:
        journal.write(f"{PORT} 1 {2**64 - 1}\n")


def restart(site, daemon, text, how):
    if how == "kill":
        daemon.signal(signal.SIGKILL)
        daemon.wait()
    else:
        daemon.signal(signal.SIGTERM)
        assert daemon.wait() == 0
    if how == "damage":
        damage_kept_codes(site, daemon.state_dir)
    return site.start_daemon(text, state_dir=daemon.state_dir, lock_dir=daemon.lock_dir)


@pytest.mark.parametrize("event", ["reload", "stop_and_start", "stop_and_start_leave_policy", "kill_and_start",
                                   "stop_damage_and_start"])
def test_a_spent_code_stays_spent(site, event):
    # All within one window, so the client knocks with the same code every time.
    wait_for_window_offset(PERIOD, 3, PERIOD - 60)
    top = "leave_policy: true\n" if event == "stop_and_start_leave_policy" else ""
    daemon = site.start_daemon(keys_config(top))
    site.listen(count=2)
    assert knock(site) == 0, "the first knock gets in"
    assert knock(site, replay=True) == 1, "its replay does not"

    if event == "reload":
        site.config_path.write_text(keys_config(top, tolerance=20))
        daemon.signal(signal.SIGHUP)
        daemon.wait_for_text("Reloaded configuration")
        daemon.wait_for(lambda texts: any(t.startswith("Allowing sequence")
                                          for t in texts[texts.index("Reloaded configuration"):]),
                        what="codes after the reload")
    else:
        how = {"kill_and_start": "kill", "stop_damage_and_start": "damage"}.get(event, "term")
        daemon = restart(site, daemon, keys_config(top), how)

    assert knock(site, replay=True) == 1, "the spent code is still refused"
    assert knock(site, OTHER_KEY) == 0, "while the port opens for a code not yet spent"

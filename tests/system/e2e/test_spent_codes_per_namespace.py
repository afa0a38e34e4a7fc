"""Daemons of two network namespaces sharing one state folder keep their spent
codes apart: a code spent through one stays refused there across a stop and
a start, and is admitted once through the other."""

import signal

from conftest import Site, wait_for_window_offset
from netns import NetnsPair
from test_spent_codes import PERIOD, keys_config, knock


def test_a_code_spent_in_one_namespace_is_admitted_once_in_the_other(netns_pair, tmp_path):
    state = tmp_path / "shared-state"
    (tmp_path / "one").mkdir()
    (tmp_path / "other").mkdir()
    with Site(netns_pair, tmp_path / "one") as one, NetnsPair() as other_pair, \
            Site(other_pair, tmp_path / "other") as other:
        # All within one window, so that both namespaces see the same code.
        wait_for_window_offset(PERIOD, 3, PERIOD - 60)
        daemons = [site.start_daemon(keys_config(), state_dir=state) for site in (one, other)]
        one.listen(count=1)
        assert knock(one) == 0, "the first knock gets in"
        assert knock(one, replay=True) == 1, "its replay does not"

        # Both stop at once: each keeps its own codes.
        for daemon in daemons:
            daemon.signal(signal.SIGTERM)
        assert [daemon.wait() for daemon in daemons] == [0, 0]
        for site, daemon in zip((one, other), daemons):
            site.start_daemon(keys_config(), state_dir=state, lock_dir=daemon.lock_dir)

        other.listen(count=1)
        # --reuse: the client's own record would otherwise send the next window's code.
        assert knock(other, replay=True) == 0, "the code spent next door gets in here"
        assert knock(other, replay=True) == 1, "once"
        assert knock(one, replay=True) == 1, "and stays spent where it was spent"

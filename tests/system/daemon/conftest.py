"""Runs the daemon binary as a process, inside a network namespace of its own
(the `namespace`, `start_daemon` and `write_config` fixtures of tests/system)."""

from daemon_process import DAEMON, LINE, Daemon  # noqa: F401
from knock_code import knock_code  # noqa: F401

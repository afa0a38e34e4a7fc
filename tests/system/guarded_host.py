"""A server namespace where the daemon guards listeners, and a client namespace
next door to connect from: what the end-to-end and administration-tool tests
share."""

import subprocess
import sys
from pathlib import Path

from daemon_process import Daemon

SERVER_SCRIPT = Path(__file__).resolve().parent / "tcp_server.py"


class GuardedHost:
    def __init__(self, pair, tmp_path):
        self.pair = pair
        self.tmp_path = tmp_path
        self.config_path = tmp_path / "config.yaml"
        self.daemon = None
        self.daemons = []
        self.listeners = []

    def start_daemon(self, config_text, **kwargs):
        """Writes the configuration, starts the daemon and waits until it has issued a code."""
        self.config_path.write_text(config_text)
        self.daemon = Daemon(self.pair.server, self.config_path, **kwargs)
        self.daemons.append(self.daemon)
        self.daemon.wait_for_text("Setup done, starting main loop")
        self.daemon.wait_for(lambda texts: any(t.startswith("Allowing sequence") for t in texts), what="a code")
        return self.daemon

    def listen(self, port, count):
        """A tcp_server.py for `count` connections on `port`, ready when this returns."""
        process = self.pair.popen(self.pair.server, [sys.executable, SERVER_SCRIPT, port, count],
                                  stdout=subprocess.PIPE, text=True)
        self.listeners.append(process)
        assert process.stdout.readline().strip() == "ready"
        return process

    def plain_connect(self, host, port, timeout=2.0):
        """A connect without a knock, from the client namespace: 'open', 'refused' or 'timeout'."""
        script = ("import socket\n"
                  "try:\n"
                  f"    socket.create_connection(({host!r}, {port}), timeout={timeout}).close(); print('open')\n"
                  "except ConnectionRefusedError: print('refused')\n"
                  "except (TimeoutError, socket.timeout): print('timeout')\n")
        done = self.pair.run(self.pair.client, [sys.executable, "-c", script], text=True, timeout=timeout + 10)
        return done.stdout.strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for daemon in self.daemons:
            daemon.stop()
        for process in self.listeners:
            process.kill()
            process.wait(timeout=10)

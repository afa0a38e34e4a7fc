#!/usr/bin/python3
"""How soon the daemon acts on SIGTERM and SIGHUP.

usage: signal_latency.py [--count N] DAEMON [DAEMON ...]

In a network namespace of its own, for each DAEMON: N times (default 20)
sends SIGHUP to a running daemon whose configuration was just changed, and N
times starts a daemon and sends it SIGTERM, each at a random point of the
second. Prints the median and the highest delay from the signal to the log
line that begins the work ("Received reload signal", "Received exit signal")
and to the end of it ("Reloaded configuration", the process's exit). Needs
root; never touches the host's ruleset.
"""

import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


class Daemon:
    def __init__(self, binary, namespace, work):
        argv = [binary, "-c", os.path.join(work, "config.yaml"), "--state-dir", os.path.join(work, "state"),
                "--lock-dir", os.path.join(work, "run")]
        # ip netns exec runs the daemon in its own place: the pid is the daemon's.
        self.process = subprocess.Popen(["ip", "netns", "exec", namespace, *argv], stdout=subprocess.PIPE, text=True)
        self.lines = []  # (arrival, text)
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), line))
                self.changed.notify_all()

    def arrival(self, text, after, timeout=30):
        """When the first line holding `text` that came after `after` arrived."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for stamp, line in self.lines:
                    if stamp >= after and text in line:
                        return stamp
                if not self.changed.wait(deadline - time.monotonic()):
                    raise RuntimeError(f"no '{text}' within {timeout} s")


def config(work, tolerance):
    with open(os.path.join(work, "config.yaml"), "w") as out:
        out.write(f"ports:\n  2222:\n    psk: signal bench key\n    tolerance: {tolerance}\n")


def at_random_point_of_a_second():
    time.sleep(0.5 + random.random())


def measure(binary, namespace, count):
    work = tempfile.mkdtemp(prefix="wicketry-signals-")
    try:
        config(work, 10)
        daemon = Daemon(binary, namespace, work)
        daemon.arrival("Setup done", 0)
        reload_start, reload_done = [], []
        for i in range(count):
            config(work, 11 + i % 2)
            at_random_point_of_a_second()
            sent = time.monotonic()
            daemon.process.send_signal(signal.SIGHUP)
            reload_start.append(daemon.arrival("Received reload signal", sent) - sent)
            reload_done.append(daemon.arrival("Reloaded configuration", sent) - sent)
        daemon.process.terminate()
        daemon.process.wait(timeout=30)

        exit_start, exit_done = [], []
        for _ in range(count):
            daemon = Daemon(binary, namespace, work)
            daemon.arrival("Setup done", 0)
            at_random_point_of_a_second()
            sent = time.monotonic()
            daemon.process.send_signal(signal.SIGTERM)
            exit_start.append(daemon.arrival("Received exit signal", sent) - sent)
            daemon.process.wait(timeout=30)
            exit_done.append(time.monotonic() - sent)
        return {"SIGHUP → reload begins": reload_start, "SIGHUP → reloaded": reload_done,
                "SIGTERM → exit begins": exit_start, "SIGTERM → exited": exit_done}
    finally:
        subprocess.run(["rm", "-rf", work])


def main():
    args = sys.argv[1:]
    count = 20
    if args[:1] == ["--count"]:
        count, args = int(args[1]), args[2:]
    namespace = f"wkt-sig-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    try:
        for binary in args:
            print(f"{binary} ({count} of each):")
            for what, delays in measure(binary, namespace, count).items():
                print(f"  {what}: median {statistics.median(delays) * 1000:.1f} ms, "
                      f"highest {max(delays) * 1000:.1f} ms", flush=True)
    finally:
        subprocess.run(["ip", "netns", "del", namespace])


if __name__ == "__main__":
    main()

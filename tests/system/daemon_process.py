"""The daemon binary as a process inside a network namespace, its log read as it comes."""

import contextlib
import os
import platform
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

DAEMON = os.environ.get("WICKETRY_DAEMON", "wicketry-nftables")
LINE = re.compile(
    r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(\.\d{3}|\.\d{6}|\.\d{9})?([+-]\d{2}:\d{2}) "
    r"(ERROR|WARN|INFO|DEBUG|TRACE) (wicketry_nftables|wicketry_nftables::nftables) - (.*)$"
)
# How long a wait for one of the daemon's events may last: never reached when
# the event comes, so it is sized for a loaded machine and a sanitizer build
# (1000 ports set up under ASan), not for the event's usual time.
EVENT_TIMEOUT = 120.0
# The daemon sleeps between two passes in ppoll on the nflog reader's socket,
# without a reader in clock_nanosleep, or in restart_syscall once a stop has
# cut that short; their numbers by machine.
SLEEP_SYSCALLS = {"x86_64": ("271", "230", "219"), "aarch64": ("73", "115", "128")}


class Daemon:
    """The daemon in a namespace, its standard output read line by line as it comes."""

    def __init__(self, namespace, config_path, debug=True, extra=(), binary=DAEMON, wrapper=(), state_dir=None,
                 lock_dir=None, wrap=None):
        """`binary` runs under `wrapper` (e.g. setpriv and its options) inside the namespace."""
        # Spent codes and the instance lock go to folders of the test's own
        # unless it names them (to restart a daemon on the same state).
        self._own_dir = None
        if state_dir is None or lock_dir is None:
            self._own_dir = tempfile.mkdtemp(prefix="wicketry-daemon-")
        self.state_dir = state_dir or os.path.join(self._own_dir, "state")
        self.lock_dir = lock_dir or os.path.join(self._own_dir, "run")
        command = [str(binary), "-c", str(config_path), "--state-dir", str(self.state_dir), "--lock-dir",
                   str(self.lock_dir), *extra]
        if debug:
            command.append("--debug")
        argv = ["ip", "netns", "exec", namespace, *wrapper, *(wrap(command) if wrap else command)]
        self.lines = []
        self._queue = queue.Queue()
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.stderr_lines = []
        threading.Thread(target=self._read, args=(self.process.stdout, self._queue), daemon=True).start()
        self._err_queue = queue.Queue()
        threading.Thread(target=self._read, args=(self.process.stderr, self._err_queue), daemon=True).start()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.put(line.rstrip("\n"))
        into.put(None)

    @staticmethod
    def _take(source, into):
        while True:
            try:
                line = source.get_nowait()
            except queue.Empty:
                return
            if line is not None:
                into.append(line)

    def _drain(self):
        self._take(self._queue, self.lines)
        self._take(self._err_queue, self.stderr_lines)

    def messages(self):
        """(level, target, message) of every log line so far; continuation lines join their record."""
        self._drain()
        records = []
        for line in self.lines:
            match = LINE.match(line)
            if match:
                stamp = match.group(1) + (match.group(2) or "")
                records.append([match.group(4), match.group(5), match.group(6), stamp])
            elif records:
                records[-1][2] += "\n" + line
        return [tuple(r) for r in records]

    def texts(self):
        return [m[2] for m in self.messages()]

    def core_texts(self):
        """Messages of the daemon core alone, without the nft command traces."""
        return [m[2] for m in self.messages() if m[1] == "wicketry_nftables"]

    def wait_for(self, predicate, timeout=EVENT_TIMEOUT, what="log line"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            texts = self.texts()
            if predicate(texts):
                return texts
            if self.process.poll() is not None:
                time.sleep(0.2)
                texts = self.texts()
                if predicate(texts):
                    return texts
                break
            time.sleep(0.05)
        raise AssertionError(f"no {what} within {timeout}s; log so far:\n" + "\n".join(self.lines)
                             + "\nstderr:\n" + "\n".join(self.stderr_lines))

    def wait_for_text(self, text, timeout=EVENT_TIMEOUT, count=1):
        return self.wait_for(lambda texts: texts.count(text) >= count, timeout, repr(text))

    def signal(self, sig):
        self.process.send_signal(sig)

    def _stopped(self):
        """True once every thread of the process is in the stopped state."""
        task = f"/proc/{self.process.pid}/task"
        for thread in os.listdir(task):
            with open(f"{task}/{thread}/stat") as stat:
                text = stat.read()
            if text[text.rindex(")") + 2] != "T":
                return False
        return True

    def _stop(self, timeout):
        self.signal(signal.SIGSTOP)
        deadline = time.monotonic() + timeout
        while not self._stopped():
            assert self.process.poll() is None, "the daemon ended instead of stopping"
            assert time.monotonic() < deadline, f"the daemon did not stop within {timeout}s"
            time.sleep(0.01)

    def _asleep(self):
        """True when the stopped daemon was stopped in its sleep between two passes."""
        with open(f"/proc/{self.process.pid}/syscall") as syscall:
            return syscall.read().split()[0] in SLEEP_SYSCALLS[platform.machine()]

    @contextlib.contextmanager
    def paused(self, between_passes=False, timeout=10.0):
        """Holds the daemon stopped (SIGSTOP) for the block, resumed (SIGCONT) after it.

        The daemon repairs its ruleset in its passes: what the block does to the
        ruleset stays so while the block looks at it. With `between_passes` it is
        stopped in its sleep, so a signal sent in the block is
        acted on before the next pass."""
        try:
            self._stop(timeout)
            deadline = time.monotonic() + timeout
            while between_passes and not self._asleep():
                assert time.monotonic() < deadline, f"the daemon was not caught asleep within {timeout}s"
                self.signal(signal.SIGCONT)
                time.sleep(0.05)
                self._stop(timeout)
            yield self
        finally:
            self.signal(signal.SIGCONT)

    def wait(self, timeout=EVENT_TIMEOUT):
        status = self.process.wait(timeout=timeout)
        time.sleep(0.1)
        self._drain()
        return status

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=10)
        if self._own_dir is not None:
            shutil.rmtree(self._own_dir, ignore_errors=True)
            self._own_dir = None

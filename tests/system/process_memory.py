"""Whether a process keeps its memory to itself: root without CAP_SYS_PTRACE may
open /proc/PID/mem of a dumpable process of no more capabilities, and of a
process that made itself not dumpable never."""

import subprocess


def readable_without_ptrace(pid):
    done = subprocess.run(["setpriv", "--inh-caps=-sys_ptrace", "--bounding-set=-sys_ptrace", "head", "-c0",
                           f"/proc/{pid}/mem"], capture_output=True, text=True)
    return done.returncode == 0

#!/usr/bin/python3
"""CPU time of an idle daemon guarding many ports, in a network namespace of its own.

usage: idle_cost.py DAEMON [PORTS] [SECONDS]

Starts DAEMON with PORTS ports (one key each, a period of a day, so that no
window begins while it is measured), waits for "Setup done", lets it settle,
then reports the CPU seconds it used over SECONDS, scaled to one minute, and
what one outside change costs it. Needs root; never touches the host's ruleset.
"""

import os
import subprocess
import sys
import tempfile
import time


def cpu_seconds(pid):
    # Nanoseconds on a CPU, from the scheduler: finer than the clock ticks of /proc/PID/stat.
    return int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e9


def main():
    daemon = sys.argv[1]
    ports = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    while time.time() % 86400 > 86400 - 1800 - seconds:  # no window change while measuring
        time.sleep(5)
    namespace = f"wkt-idle-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    work = tempfile.mkdtemp(prefix="wicketry-idle-")
    config = os.path.join(work, "config.yaml")
    with open(config, "w") as out:
        out.write("global:\n  period: 86400\nports:\n")
        for port in range(10000, 10000 + ports):
            out.write(f"  {port}:\n    psk: key{port}\n")
    argv = [daemon, "-c", config]
    if "--state-dir" in subprocess.run([daemon, "--help"], capture_output=True, text=True).stdout:
        argv += ["--state-dir", os.path.join(work, "state"), "--lock-dir", os.path.join(work, "run")]
    process = subprocess.Popen(["ip", "netns", "exec", namespace, *argv], stdout=subprocess.PIPE, text=True)
    try:
        started = time.monotonic()
        for line in process.stdout:
            if "Setup done, starting main loop" in line:
                break
        setup = time.monotonic() - started
        # The first pass loads every port's codes; wait until that is over.
        last = cpu_seconds(process.pid)
        while True:
            time.sleep(2)
            now = cpu_seconds(process.pid)
            if now - last < 0.05:
                break
            last = now
        first_pass = time.monotonic() - started - setup
        before = cpu_seconds(process.pid)
        time.sleep(seconds)
        used = cpu_seconds(process.pid) - before
        print(f"{ports} ports: set-up {setup:.1f} s, first pass about {first_pass:.0f} s; "
              f"idle {used:.4f} CPU s over {seconds:.0f} s = {used * 60 / seconds:.4f} CPU s per minute")

        # What one change by somebody else costs: a table of theirs (read back,
        # nothing to restore), one element nobody issued in every valid set
        # (each taken out again), then the whole ruleset flushed (all restored).
        def nft(script):
            subprocess.run(["ip", "netns", "exec", namespace, "nft", "-f", "-"], input=script, text=True, check=True)

        foreign = "".join(f"add element inet wicketry valid_seq_{port} {{ 1 }}\n"
                          for port in range(10000, 10000 + ports))
        for what, script in [("another table added", "add table ip elsewhere\n"),
                             ("a foreign element in every valid set", foreign), ("ruleset flushed", "flush ruleset\n")]:
            before = cpu_seconds(process.pid)
            nft(script)
            time.sleep(3)
            print(f"{what}: {cpu_seconds(process.pid) - before:.3f} CPU s")
    finally:
        process.kill()
        process.wait()
        subprocess.run(["ip", "netns", "del", namespace])
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

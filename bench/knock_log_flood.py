#!/usr/bin/python3
"""What a flood of one replayed knock costs the daemon with log_knocks on.

usage: knock_log_flood.py DAEMON [SECONDS]

Joins two network namespaces of its own by a veth pair, starts DAEMON in one
(one port, log_knocks: true), spends a knock code with one raw SYN from the
other, then replays that code for SECONDS as fast as a raw socket in Python
sends (each SYN from the next source port). Reports the SYNs sent and counted
by the replay rule, the daemon's log lines and its CPU seconds from the start
of the flood until 12 s after it (so that a summary line is in). Needs root;
never touches the host's ruleset.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from knock_code import knock_code  # noqa: E402

SERVER, CLIENT, PORT, KEY = "10.201.0.1", "10.201.0.2", 2222, b"flood bench key"
SENDER = os.path.join(HERE, "..", "tests", "system", "syn_sender.py")


def cpu_seconds(pid):
    return int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e9


def run(*argv):
    subprocess.run([str(a) for a in argv], check=True)


def main():
    daemon, seconds = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 20
    server, client = f"wkt-fs-{os.getpid()}", f"wkt-fc-{os.getpid()}"
    run("ip", "netns", "add", server)
    run("ip", "netns", "add", client)
    process = None
    try:
        run("ip", "link", "add", "vs", "netns", server, "type", "veth", "peer", "name", "vc", "netns", client)
        for ns, dev, address in ((server, "vs", SERVER), (client, "vc", CLIENT)):
            run("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        work = tempfile.mkdtemp(prefix="wicketry-flood-")
        config = os.path.join(work, "config.yaml")
        with open(config, "w") as out:
            out.write(f"log_knocks: true\nports:\n  {PORT}:\n    psk: {KEY.decode()!r}\n")
        argv = [daemon, "-c", config, "--state-dir", os.path.join(work, "state"), "--lock-dir", os.path.join(work, "run")]
        process = subprocess.Popen(["ip", "netns", "exec", server, *argv], stdout=subprocess.PIPE, text=True)
        lines = []
        ready = threading.Event()

        def read():
            for line in process.stdout:
                lines.append(line.rstrip("\n"))
                if "Setup done" in line:
                    ready.set()

        threading.Thread(target=read, daemon=True).start()
        ready.wait(30)
        while 25 <= time.time() % 30 or time.time() % 30 < 3:
            time.sleep(0.2)
        time.sleep(1.5)  # the first pass has issued the window's code
        code = knock_code(KEY, PORT, 30, int(time.time()))
        send = ["ip", "netns", "exec", client, sys.executable, SENDER, CLIENT, SERVER, str(PORT), str(code)]
        subprocess.run(send + ["40000", "1"], check=True, capture_output=True)
        time.sleep(1)
        before_lines, before_cpu = len(lines), cpu_seconds(process.pid)
        done = subprocess.run(send + ["1024", "0", str(seconds)], check=True, capture_output=True, text=True)
        time.sleep(12)
        cpu = cpu_seconds(process.pid) - before_cpu
        flood_lines = lines[before_lines:]
        listing = subprocess.run(["ip", "netns", "exec", server, "nft", "list", "chain", "inet", "wicketry",
                                  f"port_{PORT}"], capture_output=True, text=True).stdout
        counted = re.search(rf"@invalidated_seq_{PORT} counter packets (\d+)", listing)
        sent, elapsed = done.stdout.split()
        print(f"sent {sent} SYNs in {float(elapsed):.1f} s, counted by the replay rule: "
              f"{counted.group(1) if counted else '?'}")
        print(f"daemon: {len(flood_lines)} log lines, {cpu:.2f} CPU seconds")
        for line in sorted(set(re.sub(r"^.*? - ", "", text) for text in flood_lines))[:10]:
            print("  ", line)
    finally:
        if process:
            process.terminate()
            process.wait(timeout=30)
        subprocess.run(["ip", "netns", "del", server])
        subprocess.run(["ip", "netns", "del", client])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The daemon's CPU per admitted connection while it keeps many spent codes.

usage: spent_codes_cost.py DAEMON [SECONDS] [RATE] [SPENT ...]

For each SPENT (default 10 and 3400), in network namespaces of its own joined
by a veth pair: writes a state file holding SPENT spent codes (in the snapshot
format every version reads), starts DAEMON on one port with RATE × SECONDS
keys (period an hour, so every key's code stays valid), then admits RATE
connections a second for SECONDS, each a SYN with the next key's code sent
from the other namespace. Reports the daemon's CPU from the first SYN until
2 s after the last, per admitted connection (the codes that reached the spent
set), the ratio of each case to the first, and how long after its SYN each
code showed in the state file (looked at every millisecond). Needs root; never
touches the host's ruleset.
"""

import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
from knock_code import knock_code  # noqa: E402

SERVER, CLIENT, PORT, PERIOD, TOLERANCE = "10.202.0.1", "10.202.0.2", 2222, 3600, 10

# Runs in the client namespace: one SYN per code, RATE a second.
SENDER = r"""
import sys, time
sys.path.insert(0, sys.argv[1])
from syn_sender import syn
import socket
source, destination, port, rate = sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
codes = [int(c) for c in sys.stdin.read().split()]
sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
started = time.monotonic()
for i, code in enumerate(codes):
    time.sleep(max(0.0, started + i / rate - time.monotonic()))
    sender.sendto(syn(source, destination, 20000 + i, port, code), (destination, 0))
    print(code, time.monotonic())
"""


def cpu_seconds(pid):
    return int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e9


def run(*argv, **kwargs):
    return subprocess.run([str(a) for a in argv], check=True, **kwargs)


def measure(daemon, seconds, rate, spent):
    server, client = f"wkt-ss-{os.getpid()}", f"wkt-sc-{os.getpid()}"
    run("ip", "netns", "add", server)
    run("ip", "netns", "add", client)
    process = None
    work = tempfile.mkdtemp(prefix="wicketry-spent-")
    try:
        run("ip", "link", "add", "vs", "netns", server, "type", "veth", "peer", "name", "vc", "netns", client)
        for ns, dev, address in ((server, "vs", SERVER), (client, "vc", CLIENT)):
            run("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        keys = [f"bench key {i}".encode() for i in range(int(seconds * rate))]
        config = os.path.join(work, "config.yaml")
        with open(config, "w") as out:
            listed = ", ".join(repr(k.decode()) for k in keys)
            out.write(f"ports:\n  {PORT}:\n    psk: [{listed}]\n    period: {PERIOD}\n    tolerance: {TOLERANCE}\n")
        state = os.path.join(work, "state")
        os.mkdir(state, 0o700)
        handle = os.stat(f"/run/netns/{server}")
        expires = int(time.time()) + PERIOD
        state_file = os.path.join(state, f"net-{handle.st_dev}-{handle.st_ino}.spent-codes")
        with open(state_file, "w") as out:
            out.write("wicketry-nftables spent codes 1\n")
            for code in random.sample(range(2**32), spent):
                out.write(f"{PORT} {code} {expires}\n")
            out.write(f"end {spent}\n")
        argv = [daemon, "-c", config, "--state-dir", state, "--lock-dir", os.path.join(work, "run")]
        process = subprocess.Popen(["ip", "netns", "exec", server, *argv], stdout=subprocess.PIPE, text=True)
        ready = threading.Event()
        complaints = []

        def read():
            for line in process.stdout:
                if "Setup done" in line:
                    ready.set()
                if " WARN " in line or " ERROR " in line:
                    complaints.append(line.rstrip("\n"))

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(60):
            raise RuntimeError("the daemon did not start")
        time.sleep(3)  # the first pass has issued every key's code
        now = int(time.time())
        codes = [knock_code(k, PORT, PERIOD, now) for k in keys]
        # When each code first shows in the state file, looked at every millisecond.
        seen, watching = {}, threading.Event()
        watching.set()

        def watch():
            # Only what was added since the last look, so that the watcher's own
            # work does not grow with the file.
            inode, offset, rest = None, 0, b""
            while watching.is_set():
                try:
                    with open(state_file, "rb") as text:
                        status = os.fstat(text.fileno())
                        if status.st_ino != inode:
                            inode, offset, rest = status.st_ino, 0, b""
                        text.seek(offset)
                        added = text.read()
                except FileNotFoundError:
                    added = b""
                offset += len(added)
                lines = (rest + added).split(b"\n")
                rest = lines.pop()
                stamp = time.monotonic()
                for line in lines:
                    fields = line.split()
                    if len(fields) == 3 and fields[1].isdigit():
                        seen.setdefault(int(fields[1]), stamp)
                time.sleep(0.001)

        watcher = threading.Thread(target=watch)
        watcher.start()
        before = cpu_seconds(process.pid)
        sent = run("ip", "netns", "exec", client, sys.executable, "-c", SENDER,
                   os.path.join(HERE, "..", "tests", "system"), CLIENT, SERVER, PORT, rate,
                   input="\n".join(map(str, codes)), text=True, capture_output=True).stdout
        time.sleep(2)
        used = cpu_seconds(process.pid) - before
        watching.clear()
        watcher.join()
        delays = sorted(seen.get(int(code), float("inf")) - float(at)
                        for code, at in (line.split() for line in sent.splitlines()))
        listing = run("ip", "netns", "exec", server, "nft", "-j", "list", "set", "inet", "wicketry",
                      f"invalidated_seq_{PORT}", capture_output=True, text=True).stdout
        elements = next(item["set"].get("elem", []) for item in json.loads(listing)["nftables"] if "set" in item)
        admitted = len(elements) - spent
        for line in complaints:
            print("  daemon:", line, flush=True)
        return used, admitted, delays
    finally:
        if process:
            process.terminate()
            process.wait(timeout=30)
        subprocess.run(["ip", "netns", "del", server])
        subprocess.run(["ip", "netns", "del", client])
        subprocess.run(["rm", "-rf", work])


def main():
    daemon = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    cases = [int(s) for s in sys.argv[4:]] or [10, 3400]
    # No window may begin while a case runs.
    while time.time() % PERIOD > PERIOD - 60 - len(cases) * (seconds + 30):
        time.sleep(5)
    first = None
    for spent in cases:
        used, admitted, delays = measure(daemon, seconds, rate, spent)
        per = used / max(admitted, 1) * 1e6
        first = first or per
        print(f"{spent} spent: {admitted} admitted at {rate:g}/s, {used:.3f} CPU s, "
              f"{per:.0f} µs per admitted connection, {per / first:.2f}× the first case; "
              f"from SYN to the state file: median {delays[len(delays) // 2] * 1000:.0f} ms, "
              f"highest {delays[-1] * 1000:.0f} ms", flush=True)


if __name__ == "__main__":
    main()

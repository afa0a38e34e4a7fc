"""wicketry-knock forward cannot be taken over: whoever can reach its listening
address may connect, so another local user holding connections must neither
keep the owner's connection waiting nor make it grow without bound, and it
says so when it listens beyond this host."""

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from knock_code import knock_code
from netns import SERVER_V4

PORT = 2222
LOCAL = 8080
KEY = b"correct horse battery staple"
NOBODY = 65534
SYSTEM_DIR = Path(__file__).resolve().parent.parent
HTTP_SERVER = SYSTEM_DIR / "http_server.py"
TCP_SERVER = SYSTEM_DIR / "tcp_server.py"

HOLDER = """
import socket, sys
held = []
for _ in range(int(sys.argv[2])):
    held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
print("held", len(held), flush=True)
sys.stdin.read()
"""

OWNER = """
import sys, time, urllib.request
started = time.monotonic()
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/mine", timeout=60) as answer:
    body = answer.read().decode().strip()
print(f"{time.monotonic() - started:.3f}", body, flush=True)
"""


def guard_with_codes(pair, period, windows):
    """In the server namespace: SYNs to PORT pass with the code of any of `windows`."""
    codes = ", ".join(str(knock_code(KEY, PORT, period, window * period)) for window in windows)
    pair.nft(pair.server, f"""
        table inet knocktest {{
            chain in {{
                type filter hook input priority 0; policy accept;
                tcp dport {PORT} tcp flags syn tcp sequence {{ {codes} }} accept
                tcp dport {PORT} tcp flags syn drop
            }}
        }}
    """)


@pytest.fixture
def serve(netns_pair):
    """Starts a test server on PORT in the server namespace; killed afterwards."""
    started = []

    def start(script, *args):
        server = netns_pair.popen(netns_pair.server, [sys.executable, script, PORT, *args], stdout=subprocess.PIPE)
        started.append(server)
        assert server.stdout.readline() == b"ready\n"
        return server

    yield start
    for server in started:
        server.kill()
        server.wait(timeout=10)
        server.stdout.close()


def resources(pid):
    """Threads, resident memory in KiB and open descriptors of a process."""
    status = {}
    with open(f"/proc/{pid}/status") as lines:
        for line in lines:
            name, _, value = line.partition(":")
            status[name] = value.strip()
    return int(status["Threads"]), int(status["VmRSS"].split()[0]), len(os.listdir(f"/proc/{pid}/fd"))


@pytest.fixture
def key_path(tmp_path):
    path = tmp_path / "knock.key"
    path.write_bytes(KEY + b"\n")
    path.chmod(0o600)
    return path


@pytest.fixture
def forward(netns_pair, knock_binary, key_path):
    """Starts wicketry-knock forward in the client namespace; ended afterwards."""
    started = []

    def start(*extra, listen=LOCAL, period=1):
        argv = [knock_binary, "forward", listen, SERVER_V4, PORT, "--period", period, "--lag", "0",
                "--psk-file", key_path, *extra]
        process = netns_pair.popen(netns_pair.client, argv, stderr=subprocess.PIPE)
        started.append(process)
        line = process.stderr.readline()
        assert line.startswith(b"wicketry-knock: forwarding "), line + process.stderr.read()
        return process

    yield start
    for process in started:
        process.kill()
        process.wait(timeout=10)
        process.stderr.close()


def wait_until(condition, bound, what):
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def owner_request(pair):
    """The owner's request through the forward: (seconds until answered, body)."""
    done = pair.run(pair.client, [sys.executable, "-c", OWNER, LOCAL], text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    elapsed, body = done.stdout.split(" ", 1)
    return float(elapsed), body.strip()


def test_another_users_held_connections_neither_delay_the_owner_nor_pile_up(netns_pair, serve, forward):
    period = 1
    first = int(time.time()) // period
    guard_with_codes(netns_pair, period, range(first, first + 600))
    serve(HTTP_SERVER)
    relay = forward()  # the default limits
    assert owner_request(netns_pair)[1] == "answer for /mine"
    wait_until(lambda: resources(relay.pid)[0] == 1, 30, "the first request's thread ends")
    idle = resources(relay.pid)

    holder = netns_pair.popen(
        netns_pair.client, ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                            sys.executable, "-c", HOLDER, LOCAL, 2000],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held 2000\n"
        elapsed, body = owner_request(netns_pair)
        print(f"the owner's request was answered after {elapsed:.3f} s")
        assert body == "answer for /mine"
        # One window for its code, not one per held connection (the old queue took 2000).
        assert elapsed < 10 * period

        threads, rss_kib, descriptors = resources(relay.pid)
        print(f"under 2000 held connections: {threads} threads, {rss_kib} KiB resident, {descriptors} descriptors")
        assert threads <= 1 + 64, "at most --max-relayed threads besides the loop"
        assert descriptors <= idle[2] + 32 + 2 * 64, "at most --max-waiting waiting and --max-relayed relayed"
    finally:
        holder.kill()
        holder.wait(timeout=10)

    # The holder is gone: what it held is closed as its ends close, and within
    # the silent limit (10 s) at the latest.
    left = time.monotonic()
    wait_until(lambda: resources(relay.pid)[0::2] == (idle[0], idle[2]), 30,
               f"the forward went back to {idle} (threads, KiB, descriptors): {resources(relay.pid)}")
    print(f"back to idle {time.monotonic() - left:.1f} s after the holder left")
    assert relay.poll() is None


def test_a_connection_that_sends_nothing_is_closed_after_the_silent_limit(netns_pair, serve, forward):
    # A window of an hour: the first connection takes its code, the second waits for the next.
    period = 3600
    window = int(time.time()) // period
    guard_with_codes(netns_pair, period, [window])
    server = serve(TCP_SERVER, 1)
    relay = forward("--silent-limit", "1", "--verbose", period=period)

    script = f"""
import socket, time
relayed = socket.create_connection(("127.0.0.1", {LOCAL}))
greeting = relayed.recv(100)
waiting = socket.create_connection(("127.0.0.1", {LOCAL}))
started = time.monotonic()
rest, nothing = relayed.recv(100), waiting.recv(100)
print(greeting, rest, nothing, time.monotonic() - started < 30, flush=True)
"""
    done = netns_pair.run(netns_pair.client, [sys.executable, "-c", script], text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # The server speaks first, so the relayed one needs no word to be greeted;
    # both are closed after a second of silence, the waiting one without a knock.
    assert done.stdout == "b'hello from server\\n' b'' b'' True\n"
    relay.terminate()
    said = relay.stderr.read().decode()
    assert said.count("sent nothing within 1 s (--silent-limit)") == 2, said
    server.kill()
    assert server.communicate(timeout=10)[0].decode().count("accepted") == 1


def test_when_every_waiting_connection_has_sent_data_a_new_one_is_closed(netns_pair, serve, forward):
    period = 3600
    window = int(time.time()) // period
    guard_with_codes(netns_pair, period, [window])
    serve(TCP_SERVER, 1)
    relay = forward("--max-waiting", "2", period=period)

    script = f"""
import socket
relayed = socket.create_connection(("127.0.0.1", {LOCAL}))
assert relayed.recv(100) == b"hello from server\\n"
silent = socket.create_connection(("127.0.0.1", {LOCAL}))
talking = [socket.create_connection(("127.0.0.1", {LOCAL})) for _ in range(2)]
for connection in talking:
    connection.sendall(b"request")
late = socket.create_connection(("127.0.0.1", {LOCAL}))
late.sendall(b"request")
def closed(connection):
    # Closed with a request unread, a socket resets rather than ends.
    try:
        return connection.recv(100) == b""
    except ConnectionResetError:
        return True
# The silent one made room for a talking one; the late one finds no room.
print(closed(silent), closed(late), flush=True)
"""
    done = netns_pair.run(netns_pair.client, [sys.executable, "-c", script], text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True True\n"
    relay.terminate()
    said = relay.stderr.read().decode()
    assert "closed: 2 connections wait for a knock already (--max-waiting) and it had sent nothing" in said, said
    assert "closed at once: 2 connections wait for a knock already (--max-waiting)" in said, said


@pytest.mark.parametrize("listen, warned", [
    ("0.0.0.0:8081", "0.0.0.0"),
    ("10.200.0.2:8081", "10.200.0.2"),
    ("[::]:8081", "::"),
    ("127.0.0.2:8081", None),
    ("[::1]:8081", None),
])
def test_a_forward_beyond_loopback_warns_that_everyone_who_reaches_it_uses_the_key(forward, listen, warned):
    relay = forward(listen=listen)
    relay.terminate()
    assert relay.wait(timeout=10) == 0
    rest = relay.stderr.read().decode()
    if warned is None:
        assert rest == ""
    else:
        assert rest == (f"wicketry-knock: warning: {warned} is not a loopback address: everyone who can reach it "
                        f"is relayed to {SERVER_V4} port {PORT} with your key\n")

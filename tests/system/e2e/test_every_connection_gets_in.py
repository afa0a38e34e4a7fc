"""A user's every connection gets in: connects in one window wait for fresh
codes instead of failing, and forward carries any application's connections."""

import concurrent.futures
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import KEY, KNOCK, PORT, SERVER_V4, SERVER_V6, config, expected_reply, wait_for_window_offset

HTTP_SERVER = Path(__file__).resolve().parent.parent / "http_server.py"
PERIOD = 5
LAG = 2  # the client's default
WAITED = re.compile(rb"wicketry-knock: this window's code is spent; waiting (\d+\.\d) s for a fresh one")
LOCAL = 8080
CAP_NET_ADMIN = 1 << 12


def short_windows(extra=""):
    return config(f"    period: {PERIOD}\n    tolerance: 3\n{extra}")


def early_in_a_knock_window():
    """Just after the client's window (of now - lag) begins: the knocks of a
    test that follows all fall into the window's first seconds."""
    wait_for_window_offset(PERIOD, LAG + 0.1, LAG + 0.6)


def test_three_connects_in_one_window_all_get_in_and_the_later_ones_wait(site):
    site.start_daemon(short_windows())
    site.listen(count=3)
    early_in_a_knock_window()
    runs = [site.knock(payload=f"connect {n}".encode(), period=PERIOD, extra=["--verbose"]) for n in range(3)]

    for n, (done, _) in enumerate(runs):
        assert done.returncode == 0, (n, done.stderr)
        assert done.stdout == expected_reply(f"connect {n}".encode())
    assert not WAITED.search(runs[0][0].stderr), "the first connect has a fresh code"
    for done, _ in runs[1:]:
        (waited,) = WAITED.findall(done.stderr)
        assert float(waited) <= PERIOD, "no longer than for the next window"
    codes = [re.findall(rb"with knock code (\d+)", done.stderr) for done, _ in runs]
    assert all(len(sent) == 1 for sent in codes) and len({sent[0] for sent in codes}) == 3, codes


def test_two_clients_started_together_with_one_key_both_get_in(site):
    site.start_daemon(short_windows())
    site.listen(count=2)
    early_in_a_knock_window()
    clients = [site.pair.popen(site.pair.client, site.knock_argv(SERVER_V4, PERIOD, ["--verbose"]),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
               for _ in range(2)]
    # Both at once: the test server serves one connection at a time, in the
    # order they arrive, and reads each until its client's input ends.
    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            results = list(pool.map(
                lambda n: clients[n].communicate(f"client {n}".encode(), timeout=PERIOD + LAG + 10), range(2)))
    finally:
        for client in clients:
            if client.poll() is None:
                client.kill()
                client.wait(timeout=10)

    for n, (client, (output, errors)) in enumerate(zip(clients, results)):
        assert client.returncode == 0, errors
        assert output == expected_reply(f"client {n}".encode())
    assert sorted(len(WAITED.findall(errors)) for _, errors in results) == [0, 1], "one waits for the next window"


ONE_FAMILY_SERVER = """
import socket, sys
family = socket.AF_INET6 if sys.argv[2] == "6" else socket.AF_INET
listener = socket.socket(family)
if family == socket.AF_INET6:
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
listener.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", int(sys.argv[1])))
listener.listen()
print("ready", flush=True)
connection, _ = listener.accept()
connection.sendall(b"hello over IPv" + sys.argv[2].encode() + b"\\n")
connection.close()
"""


def test_after_an_address_that_refused_the_next_gets_a_code_not_yet_sent(site):
    # The first address's SYN passed the firewall and spent its code before the
    # host refused it (no listener of its family): the second address must not
    # carry the same code, which the daemon would refuse as a replay.
    site.start_daemon(short_windows())
    site.pair.hosts_file(site.pair.client, f"{SERVER_V4} knock-server\n{SERVER_V6} knock-server\n")
    resolved = site.pair.run(site.pair.client, [sys.executable, "-c",
                                                "import socket; print(*(a[4][0] for a in socket.getaddrinfo("
                                                "'knock-server', 1, type=socket.SOCK_STREAM)))"], text=True)
    order = resolved.stdout.split()
    assert sorted(order) == sorted([SERVER_V4, SERVER_V6]), resolved
    second = "6" if order[1] == SERVER_V6 else "4"
    server = site.pair.popen(site.pair.server, [sys.executable, "-c", ONE_FAMILY_SERVER, PORT, second],
                             stdout=subprocess.PIPE)
    site.listeners.append(server)
    assert server.stdout.readline() == b"ready\n"
    early_in_a_knock_window()

    done, _ = site.knock("knock-server", b"", period=PERIOD, extra=["--verbose"])

    assert done.returncode == 0, done.stderr
    assert done.stdout == f"hello over IPv{second}\n".encode()
    attempts = re.findall(rb"connecting to (\S+) port 2222 with knock code (\d+)", done.stderr)
    assert [address.decode() for address, _ in attempts] == order, done.stderr
    assert attempts[0][1] != attempts[1][1]
    (waited,) = WAITED.findall(done.stderr)
    assert float(waited) <= PERIOD, "no longer than for the next window"


class Forward:
    """wicketry-knock forward in the client namespace, from 127.0.0.1:LOCAL to the guarded port."""

    def __init__(self, site, extra=()):
        self.site = site
        argv = [KNOCK, "forward", LOCAL, SERVER_V4, PORT, "--period", PERIOD, "--psk-file", site.key_path, *extra]
        self.process = site.pair.popen(site.pair.client, argv, stderr=subprocess.PIPE)
        line = self.process.stderr.readline()
        assert line == f"wicketry-knock: forwarding 127.0.0.1 port {LOCAL} to {SERVER_V4} port {PORT}\n".encode(), \
            line + self.process.stderr.read()

    def get(self, paths):
        """GETs every path at once through the forward; {path: (status, body)}."""
        script = ("import concurrent.futures, sys, urllib.request\n"
                  "def get(path):\n"
                  f"    with urllib.request.urlopen('http://127.0.0.1:{LOCAL}' + path, timeout=20) as answer:\n"
                  "        return path, answer.status, answer.read().decode()\n"
                  "with concurrent.futures.ThreadPoolExecutor(len(sys.argv) - 1) as pool:\n"
                  "    for path, status, body in pool.map(get, sys.argv[1:]):\n"
                  "        print(path, status, body.strip())\n")
        done = self.site.pair.run(self.site.pair.client, [sys.executable, "-c", script, *paths], text=True,
                                  timeout=60)
        assert done.returncode == 0, done.stderr
        answers = {}
        for line in done.stdout.splitlines():
            path, status, body = line.split(" ", 2)
            answers[path] = (int(status), body)
        return answers

    def stop(self, sig):
        self.process.send_signal(sig)
        status = self.process.wait(timeout=10)
        return status, self.process.stderr.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        self.process.stderr.close()


@pytest.fixture
def web_site(site):
    """The guarded port serves HTTP; forwards made in a test are ended afterwards."""
    server = site.pair.popen(site.pair.server, [sys.executable, HTTP_SERVER, PORT], stdout=subprocess.PIPE)
    site.listeners.append(server)
    assert server.stdout.readline() == b"ready\n"
    forwards = []

    def forward(extra=()):
        forwards.append(Forward(site, extra))
        return forwards[-1]

    site.forward = forward
    yield site
    for made in forwards:
        made.close()


def capability_sets(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("CapEff", "CapPrm", "CapInh", "CapAmb"):
                fields[name] = int(value, 16)
    return fields


def test_forward_carries_a_request_keeps_only_cap_net_admin_and_ends_on_sigterm(web_site):
    web_site.start_daemon(short_windows())
    forward = web_site.forward()
    # ip netns exec execs in place: the pid is the forward's own.
    assert capability_sets(forward.process.pid) == {"CapEff": CAP_NET_ADMIN, "CapPrm": CAP_NET_ADMIN, "CapInh": 0,
                                                     "CapAmb": 0}
    assert web_site.plain_connect() == "timeout", "the port is guarded"

    assert forward.get(["/panel"]) == {"/panel": (200, "answer for /panel")}
    status, errors = forward.stop(signal.SIGTERM)
    assert status == 0, errors
    assert errors == b""


def test_forward_ends_on_sigint_while_a_connection_waits_for_its_code(web_site):
    web_site.start_daemon(short_windows())
    forward = web_site.forward(["--verbose"])
    early_in_a_knock_window()
    assert forward.get(["/first"]) == {"/first": (200, "answer for /first")}
    # The next connection of this window waits for a fresh code: a stop must not wait with it.
    script = f"import socket; s = socket.create_connection(('127.0.0.1', {LOCAL})); s.recv(1)"
    pending = web_site.pair.popen(web_site.pair.client, [sys.executable, "-c", script])
    try:
        said = []
        while not said or not WAITED.match(said[-1]):  # after the first connection's own lines
            said.append(forward.process.stderr.readline())
            assert said[-1], b"".join(said)
        status, errors = forward.stop(signal.SIGINT)
        assert status == 0, errors
        assert b"with knock code" not in errors, "stopped without waiting for the code"
        assert pending.wait(timeout=10) == 0, "the local connection is closed"
    finally:
        if pending.poll() is None:
            pending.kill()
            pending.wait(timeout=10)


@pytest.mark.parametrize("listen, status, message", [
    ("{taken}", 1, "cannot listen on 127.0.0.1 port {taken}: Address already in use (another program listens there; "
                   "choose another LOCAL_PORT)"),
    ("192.0.2.7:8081", 1, "cannot listen on 192.0.2.7 port 8081: Cannot assign requested address (no interface of "
                          "this host has that address)"),
    ("localhost:8081", 2, "'localhost' is not an IPv4 address to listen on"),
], ids=["port_in_use", "foreign_address", "name_for_address"])
def test_forward_explains_where_it_cannot_listen(site, listen, status, message):
    taken = 8082
    holder = site.pair.popen(site.pair.client, [sys.executable, "-c",
                                                "import socket, sys; s = socket.socket(); "
                                                f"s.bind(('127.0.0.1', {taken})); s.listen(); print('ready', "
                                                "flush=True); sys.stdin.read()"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"ready\n"
        argv = [KNOCK, "forward", listen.format(taken=taken), SERVER_V4, PORT, "--psk-file", site.key_path]
        done = site.pair.run(site.pair.client, argv, timeout=10)
    finally:
        holder.kill()
        holder.wait(timeout=10)
    assert done.returncode == status, done.stderr
    assert done.stderr.decode().startswith("wicketry-knock: " + message.format(taken=taken)), done.stderr


def test_six_parallel_requests_through_forward_with_reuse_all_get_answers(web_site):
    web_site.start_daemon(short_windows("    reuse_from_source: true\n"))
    forward = web_site.forward(["--reuse", "--verbose"])
    early_in_a_knock_window()
    paths = [f"/asset/{n}" for n in range(6)]
    assert forward.get(paths) == {path: (200, f"answer for {path}") for path in paths}
    status, errors = forward.stop(signal.SIGTERM)
    assert status == 0, errors
    assert not WAITED.search(errors), "no request waited for another window"


def test_forward_with_reuse_to_a_port_without_the_setting_serves_every_connection(web_site):
    # The daemon drops a code sent again: each reused knock gives way to a fresh
    # code after a short wait, instead of failing after the whole timeout.
    web_site.start_daemon(short_windows())
    forward = web_site.forward(["--reuse"])
    early_in_a_knock_window()
    paths = [f"/asset/{n}" for n in range(3)]
    assert forward.get(paths) == {path: (200, f"answer for {path}") for path in paths}
    assert forward.get(["/later"]) == {"/later": (200, "answer for /later")}
    status, errors = forward.stop(signal.SIGTERM)
    assert status == 0, errors
    assert errors.count(b"wicketry-knock: no answer within 2 s to a code sent again to " + SERVER_V4.encode() +
                        b" port 2222: the server seems not to admit a code again from the same address "
                        b"(reuse_from_source); using fresh codes from now on\n") == 1, errors
    assert b"not forwarded" not in errors, errors

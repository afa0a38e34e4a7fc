"""wicketry-knock connect against a listener whose namespace drops every SYN
that does not carry the expected knock code as its sequence number."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from knock_code import knock_code
from netns import CLIENT_V4, SERVER_V4, SERVER_V6
from process_memory import readable_without_ptrace

PORT = 2222
PERIOD = 3600  # long windows: a test never straddles an edge (see fresh_window)
SERVER_SCRIPT = Path(__file__).resolve().parent.parent / "tcp_server.py"
KEY = b"correct horse battery staple"
OTHER_KEY = b"some other key"


def guard_port(pair, code):
    """In the server namespace only: SYNs to PORT pass with `code`, others are dropped."""
    pair.nft(pair.server, f"""
        table inet knocktest {{
            chain in {{
                type filter hook input priority 0; policy accept;
                tcp dport {PORT} tcp flags syn tcp sequence {code} counter accept
                tcp dport {PORT} tcp flags syn counter drop
            }}
        }}
    """)


def syn_counters(pair):
    listing = pair.run(pair.server, ["nft", "list", "chain", "inet", "knocktest", "in"], text=True).stdout
    accepted, dropped = (int(n) for n in re.findall(r"counter packets (\d+)", listing))
    return accepted, dropped


class Listener:
    def __init__(self, pair, count=1):
        self.process = pair.popen(pair.server, [sys.executable, SERVER_SCRIPT, PORT, count],
                                  stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def accepted(self):
        self.process.kill()
        output, _ = self.process.communicate(timeout=10)
        # The listener is dual stack: IPv4 peers appear as ::ffff:a.b.c.d.
        return [line.split()[1].removeprefix("::ffff:") for line in output.splitlines()
                if line.startswith("accepted")]


@pytest.fixture
def listener(netns_pair):
    started = []

    def start(count=1):
        started.append(Listener(netns_pair, count))
        return started[-1]

    yield start
    for item in started:
        item.process.kill()
        item.process.wait(timeout=10)


@pytest.fixture
def key_file(tmp_path):
    def write(key, name="knock.key"):
        path = tmp_path / name
        path.write_bytes(key + b"\n")
        path.chmod(0o600)
        return path
    return write


def fresh_window(knock_binary, key_path, margin=15):
    """Code for now (default lag) from `wicketry-knock code`, waiting out the
    end of a window so that the connect that follows uses the same one."""
    for _ in range(2):
        argv = [knock_binary, "code", "--port", PORT, "--period", PERIOD, "--psk-file", key_path, "--verbose"]
        done = subprocess.run([str(arg) for arg in argv], capture_output=True, text=True, timeout=10, check=True)
        code, window, left = done.stdout.splitlines()
        seconds_left = int(left.removeprefix("seconds left: "))
        if seconds_left >= margin:
            return int(code), int(window.removeprefix("window: "))
        time.sleep(seconds_left + 1)
    raise AssertionError("no stable window")


def connect(pair, knock_binary, host, key_path, payload=b"", extra=(), timeout=30, period=PERIOD):
    argv = [knock_binary, "connect", host, PORT, "--period", period, "--psk-file", key_path, *extra]
    return pair.run(pair.client, argv, input=payload, timeout=timeout)


def expected_reply(payload):
    return b"hello from server\n" + f"received {len(payload)} bytes sha256 " \
        f"{hashlib.sha256(payload).hexdigest()}\n".encode()


@pytest.mark.parametrize("server_address", [SERVER_V4, SERVER_V6], ids=["ipv4", "ipv6"])
def test_knock_opens_the_port_and_relays_both_ways(netns_pair, listener, knock_binary, key_file,
                                                    server_address):
    key_path = key_file(KEY)
    code, window = fresh_window(knock_binary, key_path)
    # The client's code is the one an independent HMAC-SHA3-256 gives for the same window.
    assert code == knock_code(KEY, PORT, PERIOD, window * PERIOD)
    guard_port(netns_pair, code)
    server = listener()

    # Large enough to need many relay rounds; the answer only comes after the half-close.
    payload = os.urandom(3 * 1024 * 1024 + 17)
    done = connect(netns_pair, knock_binary, server_address, key_path, payload)

    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_reply(payload)
    assert syn_counters(netns_pair) == (1, 0)
    assert server.accepted() == [CLIENT_V4 if server_address == SERVER_V4 else "fd00:200::2"]


def test_a_wrong_key_is_dropped_and_reported(netns_pair, listener, knock_binary, key_file):
    code, _ = fresh_window(knock_binary, key_file(KEY))
    guard_port(netns_pair, code)
    server = listener()

    started = time.monotonic()
    done = connect(netns_pair, knock_binary, SERVER_V4, key_file(OTHER_KEY, "other.key"), b"data",
                   extra=["--timeout", "2"])
    elapsed = time.monotonic() - started

    assert elapsed >= 2, "waited out the timeout"
    assert done.returncode == 1
    assert b"no answer within 2 s" in done.stderr
    # A spent code is dropped just the same, which a user who reconnects at once must be told.
    assert b"a code can open only one connection per key and window" in done.stderr
    accepted, dropped = syn_counters(netns_pair)
    assert accepted == 0 and dropped >= 1
    assert server.accepted() == []
    assert done.stdout == b""


def test_each_address_of_a_name_is_tried_in_turn_with_a_code_not_sent_yet(netns_pair, listener, knock_binary,
                                                                          key_file):
    # The SYN to the first address may have reached a server that shares its
    # spent codes with the second: the second address gets the next window's code.
    key_path = key_file(KEY)
    period = 4
    # Early in a window: the first address's second of waiting ends well before its edge.
    while not 0.1 <= time.time() % period < 0.5:
        time.sleep(0.05)
    first_window = int(time.time()) // period
    codes = {knock_code(KEY, PORT, period, window * period): window
             for window in range(first_window, first_window + 4)}
    netns_pair.nft(netns_pair.server, f"""
        table inet knocktest {{
            chain in {{
                type filter hook input priority 0; policy accept;
                tcp dport {PORT} tcp flags syn tcp sequence {{ {", ".join(map(str, codes))} }} counter accept
                tcp dport {PORT} tcp flags syn counter drop
            }}
        }}
    """)
    # 10.200.0.3 is on the link but nobody answers. It comes first both in the file and in
    # getaddrinfo's sorting (longer prefix shared with the source 10.200.0.2).
    netns_pair.hosts_file(netns_pair.client, "10.200.0.3 knock-server\n10.200.0.1 knock-server\n")
    server = listener()

    done = connect(netns_pair, knock_binary, "knock-server", key_path, b"x",
                   extra=["--lag", "0", "--timeout", "1", "--verbose"], period=period)

    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_reply(b"x")
    attempts = re.findall(rb"connecting to (\S+) port 2222 with knock code (\d+)", done.stderr)
    addresses = [address for address, _ in attempts]
    assert addresses == [b"10.200.0.3", b"10.200.0.1"]
    assert [codes[int(code)] for _, code in attempts] == [first_window, first_window + 1]
    assert re.search(rb"this window's code is spent; waiting \d+\.\d s for a fresh one \(10\.200\.0\.1 port 2222\)",
                     done.stderr), done.stderr
    assert server.accepted() == [CLIENT_V4]


def test_a_knock_unanswered_when_its_window_ends_is_sent_again_with_the_new_code(netns_pair, listener,
                                                                                knock_binary, key_file):
    # The server holds only the next window's code (as after a clock step):
    # the kernel would retransmit the stale code until the timeout.
    key_path = key_file(KEY)
    period = 3
    while not 0.1 <= time.time() % period < 0.5:
        time.sleep(0.05)
    window = int(time.time()) // period
    guard_port(netns_pair, knock_code(KEY, PORT, period, (window + 1) * period))
    server = listener()

    timeout = 30
    started = time.monotonic()
    done = connect(netns_pair, knock_binary, SERVER_V4, key_path, b"late",
                   extra=["--lag", "0", "--timeout", str(timeout), "--verbose"], period=period,
                   timeout=timeout + 30)
    elapsed = time.monotonic() - started

    assert done.returncode == 0, done.stderr
    assert done.stdout == expected_reply(b"late")
    attempts = re.findall(rb"connecting to (\S+) port 2222 with knock code (\d+)", done.stderr)
    assert [int(code) for _, code in attempts] == [knock_code(KEY, PORT, period, w * period)
                                                    for w in (window, window + 1)]
    assert elapsed < timeout, "sent again at the window's end, not after the timeout"
    accepted, dropped = syn_counters(netns_pair)
    assert accepted == 1 and dropped >= 1
    assert server.accepted() == [CLIENT_V4]


def test_without_cap_net_admin_the_client_says_so(netns_pair, knock_binary, tmp_path):
    # Started through a link, the hint still names the binary itself: that is where setcap must go.
    link = tmp_path / "knock"
    link.symlink_to(knock_binary)
    # Root without CAP_NET_ADMIN: the key env var keeps file permissions out of the way.
    argv = ["setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin", link, "connect",
            SERVER_V4, PORT, "--psk-env", "KNOCK_KEY", "--timeout", "2"]
    done = netns_pair.run(netns_pair.client, argv, env={**os.environ, "KNOCK_KEY": "k"}, timeout=10)

    assert done.returncode == 3
    assert b"needs CAP_NET_ADMIN" in done.stderr
    assert f"setcap cap_net_admin+ep {os.path.realpath(knock_binary)})".encode() in done.stderr


def process_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


@pytest.fixture
def setcap_copy(knock_binary):
    """A copy of the client with CAP_NET_ADMIN as a file capability, in a folder
    that an unprivileged user can reach (the build tree may not be)."""
    folder = Path(tempfile.mkdtemp(prefix="wicketry-knock-caps-", dir="/tmp"))
    try:
        folder.chmod(0o755)
        copy = folder / "wicketry-knock"
        shutil.copy(knock_binary, copy)
        copy.chmod(0o755)
        subprocess.run(["setcap", "cap_net_admin+ep", copy], check=True, capture_output=True, timeout=10)
        yield copy
    finally:
        shutil.rmtree(folder)


def test_an_unprivileged_user_knocks_with_file_capabilities_and_relays_with_none(
        netns_pair, listener, knock_binary, key_file, setcap_copy):
    key_path = key_file(KEY)
    code, _ = fresh_window(knock_binary, key_path)
    guard_port(netns_pair, code)
    server = listener()

    argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", setcap_copy, "connect", SERVER_V4, PORT,
            "--period", PERIOD, "--psk-env", "KNOCK_KEY", "--verbose"]
    client = netns_pair.popen(netns_pair.client, argv, env={**os.environ, "KNOCK_KEY": KEY.decode()},
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # "connected" comes after the capabilities are dropped and before the relay starts.
        lines = []
        while not lines or lines[-1] != b"wicketry-knock: connected\n":
            line = client.stderr.readline()
            assert line, b"".join(lines)
            lines.append(line)
        # ip netns exec and setpriv exec in place: the pid is the client's own.
        assert os.readlink(f"/proc/{client.pid}/exe") == str(setcap_copy)
        status = process_status(client.pid)
        assert status["Uid"].split()[0] == "65534"
        assert {name: int(status[name], 16) for name in ("CapEff", "CapPrm", "CapInh", "CapAmb")} == \
            {"CapEff": 0, "CapPrm": 0, "CapInh": 0, "CapAmb": 0}

        # Relaying still works without them.
        output, errors = client.communicate(b"payload", timeout=30)
    finally:
        client.kill()
        client.wait(timeout=10)
    assert client.returncode == 0, errors
    assert output == expected_reply(b"payload")
    assert syn_counters(netns_pair) == (1, 0)
    assert server.accepted() == [CLIENT_V4]


def test_unknown_host_fails_with_a_message(netns_pair, knock_binary, key_file):
    netns_pair.hosts_file(netns_pair.client, "")
    done = connect(netns_pair, knock_binary, "no-such-host.invalid", key_file(KEY), timeout=20)
    assert done.returncode == 1
    assert b"cannot resolve 'no-such-host.invalid'" in done.stderr


def test_the_client_holding_the_key_is_not_dumpable(netns_pair, listener, knock_binary, key_file):
    key_path = key_file(KEY)
    code, _ = fresh_window(knock_binary, key_path)
    guard_port(netns_pair, code)
    listener()
    argv = [knock_binary, "connect", SERVER_V4, PORT, "--period", PERIOD, "--psk-file", key_path]
    client = netns_pair.popen(netns_pair.client, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        # Connected and relaying: the key is still in its memory.
        assert client.stdout.readline() == b"hello from server\n"
        # It has given up every capability by now: only its being not dumpable keeps the reader out.
        assert "CapPrm:\t0000000000000000\n" in open(f"/proc/{client.pid}/status").read()
        assert not readable_without_ptrace(client.pid)
        client.stdin.close()
        client.stdout.read()
        assert client.wait(timeout=30) == 0
    finally:
        if client.poll() is None:
            client.kill()
            client.wait(timeout=10)

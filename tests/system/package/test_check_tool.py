"""wicketry-nftables-check: the daemon's loader and messages, without the daemon's firewall."""

import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import CHECK, DAEMON, EXAMPLE, LINE

DEFAULT_CONFIG = Path("/etc/wicketry-nftables/config.yaml")


# The checker reads whether this host forwards packets: it runs in a network
# namespace of its own with forwarding off, whatever the machine running the
# tests does (a new namespace inherits IPv4 forwarding from the first one).
PRIVATE_NET = ["unshare", "--net", "sh", "-c",
               "sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0 && exec \"$@\"", "sh"]


def check(*args):
    return subprocess.run([*PRIVATE_NET, CHECK, *map(str, args)], capture_output=True, text=True, timeout=30)


def daemon_load_error(netns, config):
    """What the daemon logs after 'Unable to load config: ' for this file (it stops before any nft command)."""
    done = subprocess.run(["ip", "netns", "exec", netns, DAEMON, "-c", str(config)],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1, done
    records = []
    for line in done.stdout.splitlines():
        match = LINE.match(line)
        if match:
            records.append(match.group(6))
        elif records:
            records[-1] += "\n" + line
    prefix = "Unable to load config: "
    found = [r[len(prefix):] for r in records if r.startswith(prefix)]
    assert len(found) == 1, done.stdout
    return found[0]


def test_example_configuration_is_summarised_port_by_port_without_its_keys():
    done = check("-c", EXAMPLE)
    assert done.returncode == 0, done.stderr
    # Its keys are placeholders that everyone can read: the checker says so, key by key.
    placeholder = "is a placeholder from the example configuration, known to everyone"
    assert [line for line in done.stderr.splitlines() if placeholder in line] == [
        f"warning: port 2222: the key {placeholder}; make one with `wicketry-knock genkey`",
        f"warning: port 8443: key 1 {placeholder}; make one with `wicketry-knock genkey`",
        f"warning: port 8443: key 2 {placeholder}; make one with `wicketry-knock genkey`",
    ]
    # Port 2222 takes its tolerance from `global`; 8443 sets its own period and verdict.
    assert done.stdout.splitlines() == [
        f"Configuration {EXAMPLE} is valid",
        "port 2222: 1 key, period 30s, tolerance 5s, verdict drop, leave_policy false",
        "port 8443: 2 keys, period 60s, tolerance 5s, verdict reject, leave_policy false",
    ]
    assert "change-me" not in done.stdout + done.stderr


def test_defaults_apply_when_neither_port_nor_global_sets_a_value(tmp_path):
    config = tmp_path / "config.yaml"
    config.write_text("ports:\n  2222: {}\n  8443:\n    psk: []\nglobal:\n  psk: [one, two, three]\n")
    done = check("--config", config)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[1:] == [
        "port 2222: 3 keys, period 30s, tolerance 10s, verdict drop, leave_policy false",
        "port 8443: 0 keys, period 30s, tolerance 10s, verdict drop, leave_policy false",
    ]


def test_the_knock_log_is_named_only_when_on(tmp_path):
    config = tmp_path / "config.yaml"
    lines = {}
    for setting in ("", "log_knocks: false\n", "log_knocks: true\n"):
        config.write_text("ports:\n  2222:\n    psk: k\n" + setting)
        done = check("--config", config)
        assert done.returncode == 0, done.stderr
        lines[setting] = done.stdout.splitlines()[1:]
    plain = ["port 2222: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false"]
    assert lines[""] == plain
    assert lines["log_knocks: false\n"] == plain
    assert lines["log_knocks: true\n"] == [plain[0] + ", log_knocks true"]


BROKEN = {
    "missing": None,
    "directory": "DIR",
    "yaml_syntax": "ports: [\n",
    "missing_ports": "prots:\n  22:\n    psk: k\n",
    "unquoted_number_psk": "ports:\n  22:\n    psk: 1234\n",
    "out_of_range_and_keyless": "ports:\n  22: {}\n  23:\n    psk: k\n    period: 0\n    tolerance: 86401\n",
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_a_broken_configuration_fails_with_the_daemons_message(case, tmp_path, netns):
    path = tmp_path / "config.yaml"
    if BROKEN[case] == "DIR":
        path.mkdir()
    elif BROKEN[case] is not None:
        path.write_text(BROKEN[case])
    done = check("-c", path)
    assert done.returncode == 1
    assert done.stdout == ""
    # The checker adds a note to what the daemon says where the README has advice.
    notes = {"unquoted_number_psk": "note: quote keys: an unquoted all-digit key is a number to YAML, not a string\n"}
    assert done.stderr == daemon_load_error(netns, path) + "\n" + notes.get(case, "")
    assert f"'{path}'" in done.stderr


# A key pasted into the wrong place is named by its length only, by the
# checker and in the daemon's log alike; the rest of the message stays.
PASTED_KEY = "3q2+7wAbCdEfGhIjKlMnOpQrStUvWxYz0123456789a="
PASTED = {
    "period": ("ports:\n  22:\n    psk: k\n    period: '{}'\n",
               "ports.22.period: invalid type: string of 44 bytes, expected an unsigned 64-bit integer at line 4 "
               "column 13"),
    "tolerance_unquoted": ("ports:\n  22:\n    psk: k\nglobal:\n  tolerance: {}\n",
                           "global.tolerance: invalid type: string of 44 bytes, expected an unsigned 64-bit integer "
                           "at line 5 column 14"),
    "reject": ("ports:\n  22:\n    psk: k\n    reject: \"{}\"\n",
               "ports.22.reject: invalid type: string of 44 bytes, expected a boolean at line 4 column 13"),
    "port_name": ("ports:\n  \"{}\":\n    psk: k\n",
                  "ports: invalid type: string of 44 bytes, expected a port number from 0 to 65535 at line 2 column 3"),
}


@pytest.mark.parametrize("case", sorted(PASTED))
def test_a_key_in_another_field_is_not_echoed_by_the_checker_nor_the_daemon(case, tmp_path, netns):
    document, message = PASTED[case]
    path = tmp_path / "config.yaml"
    path.write_text(document.format(PASTED_KEY))
    done = check("-c", path)
    logged = daemon_load_error(netns, path)
    assert done.returncode == 1
    assert logged == f"Unable to parse config at '{path}': {message}"
    assert done.stderr == logged + "\n"
    assert PASTED_KEY[:8] not in done.stdout + done.stderr + logged


def test_without_an_option_the_daemons_default_path_is_read():
    if DEFAULT_CONFIG.exists():
        pytest.skip("this machine has a configuration at the default path")
    done = check()
    assert done.returncode == 1
    assert done.stderr.startswith(f"Unable to access config at '{DEFAULT_CONFIG}': ")


@pytest.mark.parametrize("args", [["extra"], ["-c"], ["--frobnicate"], ["-c", EXAMPLE, "surplus"]])
def test_usage_errors_exit_2(args):
    done = check(*args)
    assert done.returncode == 2
    assert "Usage: wicketry-nftables-check" in done.stderr
    assert done.stdout == ""


def test_an_unprivileged_user_can_check_a_file_it_can_read(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("runs the tool as nobody, which needs root to arrange")
    folder = Path("/tmp") / f"wkp-check-{os.getpid()}"
    folder.mkdir(mode=0o755)
    try:
        config = folder / "config.yaml"
        config.write_text(EXAMPLE.read_text())
        config.chmod(0o644)
        # A copy of the tool, in case the build folder is closed to other users.
        tool = folder / "wicketry-nftables-check"
        shutil.copy(CHECK, tool)
        done = subprocess.run([*PRIVATE_NET, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool, "-c", config],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
    finally:
        for child in folder.iterdir():
            child.unlink()
        folder.rmdir()


MISSPELT = """\
ports:
  22:
    psk: [short-key, change-me-ssh-key, a-key-of-thirty-two-bytes-length]
    tolernace: 5
  2222:
    psk: a-key-of-thirty-two-bytes-length
    Period: 60
  8443:
    psk: []
    tolerance: 1
leave-policy: true
"""


def misspelt_config(tmp_path, mode=0o600):
    config = tmp_path / "config.yaml"
    config.write_text(MISSPELT)
    config.chmod(mode)
    return config


def test_misspelt_fields_and_weak_keys_are_warned_about_never_showing_a_key(tmp_path):
    config = misspelt_config(tmp_path, 0o640)
    done = check("-c", config)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == f"Configuration {config} is valid"
    assert done.stderr.splitlines() == [
        "warning: unknown field `tolernace` in ports.22 at line 4 column 5 is ignored; did you mean `tolerance`?",
        "warning: unknown field `Period` in ports.2222 at line 7 column 5 is ignored; did you mean `period`?",
        "warning: unknown field `leave-policy` at line 11 column 1 is ignored; did you mean `leave_policy`?",
        "warning: port 22: key 1 is 9 bytes long; keys shorter than 16 bytes can be guessed, "
        "make one with `wicketry-knock genkey`",
        "warning: port 22: key 2 is a placeholder from the example configuration, known to everyone; "
        "make one with `wicketry-knock genkey`",
        "warning: port 8443: no keys, so no knock opens it: the port stays closed",
        "warning: port 8443: tolerance 1s is below the 2s by which wicketry-knock trails the clock, so its "
        "knocks fail at the start of each window; set tolerance to 2 or more",
        f"warning: {config} can be read by its group (mode 0640), and a key opens its port to whoever reads it; "
        "chmod 600 the file",
    ]
    for key in ("short-key", "change-me-ssh-key", "a-key-of-thirty-two-bytes-length"):
        assert key not in done.stdout + done.stderr


@pytest.mark.parametrize("args, status", [([], 0), (["--strict"], 1), (["--verbose"], 0), (["--strict", "-v"], 1)])
def test_strict_fails_on_warnings_and_verbose_names_shared_keys(tmp_path, args, status):
    done = check("-c", misspelt_config(tmp_path), *args)
    assert done.returncode == status, done.stderr
    assert done.stdout.splitlines()[0].endswith(" is valid")
    notes = [line for line in done.stderr.splitlines() if line.startswith("note: ")]
    assert notes == (["note: ports 22, 2222 share a key"] if "-v" in args or "--verbose" in args else [])


def test_strict_passes_a_configuration_without_risks(tmp_path):
    config = tmp_path / "config.yaml"
    config.write_text("ports:\n  22:\n    psk: a-key-of-thirty-two-bytes-length\n")
    config.chmod(0o600)
    done = check("-c", config, "--strict", "--verbose")
    assert (done.returncode, done.stderr) == (0, "")


REPEATED = """\
ports:
  022:
    psk: a-key-of-thirty-two-bytes-length
    period: 60
  8443:
    psk: another-key-of-thirty-two-bytes
  22:
    psk: a-key-of-thirty-two-bytes-length
"""


@pytest.mark.parametrize("args, status", [([], 0), (["--strict"], 1)])
def test_a_port_listed_twice_is_warned_about_and_its_later_section_used(tmp_path, args, status):
    config = tmp_path / "config.yaml"
    config.write_text(REPEATED)
    config.chmod(0o600)
    done = check("-c", config, *args)
    assert done.returncode == status, done.stderr
    # 022 is port 22, and its period of 60 s is gone with the section that set it.
    assert done.stdout.splitlines() == [
        f"Configuration {config} is valid",
        "port 22: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false",
        "port 8443: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false",
    ]
    assert done.stderr.splitlines() == [
        "warning: ports: port 22 is listed twice (line 2 and line 7); the section at line 7 replaces the one at line 2",
    ]


def test_the_daemon_warns_once_per_misspelt_field_at_start_and_at_reload(tmp_path, netns):
    config = misspelt_config(tmp_path)
    daemon = subprocess.Popen(["ip", "netns", "exec", netns, DAEMON, "-c", str(config)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = iter(daemon.stdout.readline, "")
        seen = []

        def until(text):
            for line in lines:
                match = LINE.match(line.rstrip("\n"))
                if match:
                    seen.append((match.group(4), match.group(6)))
                    if match.group(6) == text:
                        return
            raise AssertionError(f"no {text!r}; got {seen}")

        until("Setup done, starting main loop")
        daemon.send_signal(signal.SIGHUP)
        until("No changes, not reapplying config")
        daemon.send_signal(signal.SIGTERM)
        until("Cleanup done, exiting")
        assert daemon.wait(timeout=120) == 0
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait(timeout=10)
    warnings = [text for level, text in seen if level == "WARN"]
    expected = [f"Config at '{config}': unknown field `tolernace` in ports.22 at line 4 column 5 is ignored; "
                "did you mean `tolerance`?",
                f"Config at '{config}': unknown field `Period` in ports.2222 at line 7 column 5 is ignored; "
                "did you mean `period`?",
                f"Config at '{config}': unknown field `leave-policy` at line 11 column 1 is ignored; "
                "did you mean `leave_policy`?"]
    assert warnings == expected + expected
    guarding = [text for level, text in seen if text.startswith("Guarding port ")]
    assert guarding == ["Guarding port 22: 3 keys, period 30s, tolerance 10s, verdict drop",
                        "Guarding port 2222: 1 key, period 30s, tolerance 10s, verdict drop",
                        "Guarding port 8443: 0 keys, period 30s, tolerance 1s, verdict drop"]
    for key in ("short-key", "change-me-ssh-key", "a-key-of-thirty-two-bytes-length"):
        assert not [text for _, text in seen if key in text]


def test_a_key_typed_as_a_field_name_is_not_echoed_by_the_checker_nor_the_daemon(tmp_path, netns):
    config = tmp_path / "config.yaml"
    config.write_text(f"ports:\n  22:\n    psk: k\n    {PASTED_KEY}: 1\n")
    warning = "unknown field of 44 bytes in ports.22 at line 4 column 5 is ignored"
    done = check("-c", config)
    assert done.returncode == 0, done.stderr
    assert f"warning: {warning}" in done.stderr.splitlines()

    daemon = subprocess.Popen(["ip", "netns", "exec", netns, DAEMON, "-c", str(config)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = []
        for line in daemon.stdout:
            lines.append(line)
            if line.rstrip("\n").endswith("Setup done, starting main loop"):
                break
        daemon.send_signal(signal.SIGTERM)
        lines += daemon.stdout.readlines()
        assert daemon.wait(timeout=120) == 0, "".join(lines)
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait(timeout=10)
    warned = [m.group(6) for m in map(LINE.match, (line.rstrip("\n") for line in lines)) if m and m.group(4) == "WARN"]
    assert warned == [f"Config at '{config}': {warning}"], lines
    assert PASTED_KEY[:8] not in done.stdout + done.stderr + "".join(lines)

"""scripts/run.sh hands its arguments to the daemon and keeps the example
configuration unless they name another. Run in a copy of the script with the
set-up, the build and the daemon replaced by stand-ins, so nothing is built."""

import os
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR

EXAMPLE = ["-c", "examples/config.yaml"]


@pytest.fixture
def checkout(tmp_path):
    """A folder laid out like the checkout, where the daemon prints its arguments one a line."""
    (tmp_path / "scripts").mkdir()
    shutil.copy2(SOURCE_DIR / "scripts" / "run.sh", tmp_path / "scripts" / "run.sh")
    stubs = {
        "scripts/bootstrap.sh": "exit 0\n",
        "bin/cmake": "exit 0\n",
        "build/release/src/main/wicketry-nftables": 'printf "%s\\n" "$@"\n',
    }
    for path, body in stubs.items():
        stub = tmp_path / path
        stub.parent.mkdir(parents=True, exist_ok=True)
        stub.write_text("#!/bin/sh\n" + body)
        stub.chmod(0o755)
    return tmp_path


@pytest.mark.parametrize("arguments, daemon_gets", [
    pytest.param([], EXAMPLE, id="none"),
    pytest.param(["--debug"], EXAMPLE + ["--debug"], id="debug"),
    pytest.param(["--state-dir", "/tmp/state", "--debug"], EXAMPLE + ["--state-dir", "/tmp/state", "--debug"],
                 id="state-dir"),
    pytest.param(["--help"], EXAMPLE + ["--help"], id="help"),
    pytest.param(["-c", "/etc/other.yaml", "--debug"], ["-c", "/etc/other.yaml", "--debug"], id="c"),
    pytest.param(["--debug", "--config", "/etc/other.yaml"], ["--debug", "--config", "/etc/other.yaml"],
                 id="config"),
    pytest.param(["--config=/etc/other.yaml"], ["--config=/etc/other.yaml"], id="config="),
])
def test_arguments_reach_the_daemon_with_the_example_configuration_unless_they_name_one(checkout, arguments,
                                                                                        daemon_gets):
    env = dict(os.environ, PATH=f"{checkout / 'bin'}:{os.environ['PATH']}")
    done = subprocess.run([str(checkout / "scripts" / "run.sh"), *arguments], capture_output=True, text=True,
                          env=env, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == daemon_gets

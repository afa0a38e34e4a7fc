"""What every system test shares: the support modules beside this file
(netns.py, daemon_process.py, knock_code.py, tcp_server.py) on the import
path, and the fixtures for namespaces and daemon processes."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from daemon_process import Daemon  # noqa: E402
from netns import forwarding_topology, namespace, netns, netns_pair  # noqa: E402,F401  (fixtures)


@pytest.fixture(autouse=True)
def knock_record(tmp_path_factory, monkeypatch):
    """A record of used windows of the test's own: wicketry-knock keeps it under
    XDG_RUNTIME_DIR, which every process a test starts inherits."""
    runtime = tmp_path_factory.mktemp("runtime")
    runtime.chmod(0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    return runtime / "wicketry-knock" / "used-windows"


@pytest.fixture
def start_daemon(namespace):
    """Starts the daemon in the test's namespace; every one started is killed afterwards."""
    started = []

    def start(config_path, **kwargs):
        daemon = Daemon(namespace.name, config_path, **kwargs)
        started.append(daemon)
        return daemon

    try:
        yield start
    finally:
        for daemon in started:
            daemon.stop()


@pytest.fixture
def write_config(tmp_path):
    def write(text, name="config.yaml"):
        path = tmp_path / name
        path.write_text(text)
        return path

    return write

"""The bootstrap installs what the command at hand needs: running builds without
the test framework, testing gets it, and the README's commands ask for the right set."""

import re
import subprocess

from conftest import SOURCE_DIR

BOOTSTRAP = SOURCE_DIR / "scripts" / "bootstrap.sh"
TEST_FRAMEWORK = {"libgtest-dev", "libgmock-dev", "libbenchmark-dev", "python3-pytest"}


def chosen(*options):
    done = subprocess.run([str(BOOTSTRAP), *options, "--list"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return set(done.stdout.split())


def bootstrap_options(script):
    """The options each bootstrap call of a script passes."""
    calls = re.findall(r"^\s*scripts/bootstrap\.sh(.*)$", (SOURCE_DIR / "scripts" / script).read_text(), re.M)
    assert calls, script
    return [call.split() for call in calls]


def test_running_needs_no_test_framework_and_testing_gets_all_of_it():
    run, package, test = chosen(), chosen("--package"), chosen("--test")
    assert {"g++", "cmake", "libnftables-dev", "scdoc"} <= run
    assert not run & TEST_FRAMEWORK
    assert run < package < test
    assert TEST_FRAMEWORK <= test and {"dpkg-dev", "man-db"} <= test


def test_the_readme_commands_bootstrap_what_they_need():
    assert bootstrap_options("run.sh") == [[]]
    assert bootstrap_options("test.sh") == [["--test"]]
    assert "exec scripts/test.sh" in (SOURCE_DIR / ".ci" / "run").read_text()


def test_an_unknown_option_is_a_usage_error():
    done = subprocess.run([str(BOOTSTRAP), "--everything"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and "usage:" in done.stderr

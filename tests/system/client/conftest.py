import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from netns import netns_pair  # noqa: E402,F401  (fixture, used by the tests)


@pytest.fixture(scope="session")
def knock_binary():
    path = os.environ.get("WICKETRY_KNOCK")
    if not path:
        pytest.fail("WICKETRY_KNOCK must name the wicketry-knock binary (ctest sets it)")
    return path

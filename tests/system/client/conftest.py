import os

import pytest


@pytest.fixture(scope="session")
def knock_binary():
    path = os.environ.get("WICKETRY_KNOCK")
    if not path:
        pytest.fail("WICKETRY_KNOCK must name the wicketry-knock binary (ctest sets it)")
    return path

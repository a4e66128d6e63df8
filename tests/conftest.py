import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from tarvex3 import core  # noqa: E402

# Two users of the Skyvane service started for the tests.
SKYVANE_KEYS = ("skyvane-test-key-alice-0123456789", "skyvane-test-key-bob-0123456789")
SKYVANE_MAX_BODY = 256 << 10


@pytest.fixture(scope="session")
def skyvane_server():
    """A Skyvane server on a free loopback port for the whole session, stopped at the end."""
    from tarvex3.skyvane.server import LocalServer

    server = LocalServer(SKYVANE_KEYS, "--workers", "2", "--queue", "64", "--max-body", str(SKYVANE_MAX_BODY))
    yield server
    assert server.stop() == 0, server.errors()


@pytest.fixture(scope="session")
def skyvane_machine(skyvane_server):
    """The service's "full_amplitude" machine, as the first key's holder sees it."""
    from tarvex3.skyvane import SkyvaneService

    return SkyvaneService(api_key=SKYVANE_KEYS[0], url=skyvane_server.url).backend("full_amplitude")


@pytest.fixture(params=["portable", "avx2"])
def kernel_set(request):
    """Runs a test once on each kernel set the engine carries; the AVX2 run is
    skipped on a processor without AVX2."""
    try:
        previous = core._select_kernels(request.param)
    except ValueError:
        pytest.skip("this processor has no AVX2 and FMA")
    yield request.param
    core._select_kernels(previous)

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from helpers import SKYVANE_KEYS, SKYVANE_MAX_BODY  # noqa: E402
from tarvex3 import core  # noqa: E402


# What the interpreter writes to a server's log when the server lets something slip: a traceback (an exception
# nobody caught, or a fault of the server logged with it), an outcome nobody took, a task left pending, a
# failed callback of the event loop. The service's own lines are none of these.
INTERPRETER_COMPLAINTS = ("Traceback", "was never retrieved", "Task was destroyed", "Exception in callback")


def assert_no_complaints(server):
    log = server.errors()
    assert not any(words in log for words in INTERPRETER_COMPLAINTS), log


@pytest.fixture(scope="session")
def skyvane_server():
    """A Skyvane server on a free loopback port for the whole session, stopped at the end."""
    from tarvex3.skyvane.server import LocalServer

    server = LocalServer(SKYVANE_KEYS, "--workers", "2", "--queue", "64", "--max-body", str(SKYVANE_MAX_BODY))
    yield server
    assert server.stop() == 0, server.errors()
    assert_no_complaints(server)


@pytest.fixture(autouse=True)
def skyvane_logs_checked(monkeypatch):
    """Every Skyvane server a test starts leaves a log without the interpreter's complaints, whatever the test
    itself looks at: its requests, its resets and its stop included."""
    from tarvex3.skyvane.server import LocalServer

    started = []
    start = LocalServer.__init__

    def recorded(self, *args, **kwargs):
        start(self, *args, **kwargs)
        started.append(self)
    monkeypatch.setattr(LocalServer, "__init__", recorded)
    yield
    for server in started:
        assert_no_complaints(server)


@pytest.fixture(scope="session")
def skyvane_machine(skyvane_server):
    """The service's "full_amplitude" machine, as the first key's holder sees it."""
    from tarvex3.skyvane import SkyvaneService

    return SkyvaneService(api_key=SKYVANE_KEYS[0], url=skyvane_server.url).backend("full_amplitude")


@pytest.fixture
def seeded(monkeypatch):
    """seeded(value) seeds numpy's global generator and every simulator that the adaptive search makes (the
    Grover module looks CPUQVM up when it runs), so that adaptive searches repeat."""
    import numpy as np
    from tarvex3.core import CPUQVM
    from tarvex_alg.Grover import Haskett

    def seed(value):
        np.random.seed(value)
        count = iter(range(10 ** 9))

        def machine():
            vm = CPUQVM()
            vm.seed(value * 100003 + next(count))
            return vm
        monkeypatch.setattr(Haskett, "CPUQVM", machine)
    return seed


@pytest.fixture(params=["portable", "avx2", "avx512"])
def kernel_set(request):
    """Runs a test once on each kernel set the engine carries; a vector set the
    processor lacks is skipped."""
    try:
        previous = core._select_kernels(request.param)
    except ValueError:
        pytest.skip(f"this processor has no {request.param} kernels")
    yield request.param
    core._select_kernels(previous)

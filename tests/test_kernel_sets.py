"""The kernel sets (portable C++, AVX2 and AVX-512) built into one engine.

Gates applied as written round alike on all, so gate-by-gate runs give the
same amplitudes to the last bit; fused blocks may round differently and
agree to 1e-12. Each vector set is checked against the portable one.
"""
import random

import numpy as np
import pytest

from helpers import FUSED_MIN, THREADED_MIN, random_circuit
from tarvex3 import core
from tarvex3.core import CPUQVM, H, QCircuit, QProg, StateVector, X


VECTOR_SETS = ["avx2", "avx512"]


def available(name):
    previous = core._select_kernels("portable")
    try:
        core._select_kernels(name)
        return True
    except ValueError:
        return False
    finally:
        core._select_kernels(previous)


def on_both(run, vector):
    """run() on the portable set, then on `vector` (skipped where the processor lacks it)."""
    previous = core._select_kernels("portable")
    try:
        portable = run()
        try:
            core._select_kernels(vector)
        except ValueError:
            pytest.skip(f"this processor has no {vector} kernels")
        return portable, run()
    finally:
        core._select_kernels(previous)


def test_selecting_returns_the_previous_set():
    active = core._active_kernels()
    assert active in ("portable", "avx2", "avx512")
    assert core._select_kernels("portable") == active
    assert core._active_kernels() == "portable"
    assert core._select_kernels("auto") == "portable"
    best = "avx512" if available("avx512") else "avx2" if available("avx2") else "portable"
    assert core._active_kernels() == best
    core._select_kernels(active)
    with pytest.raises(ValueError, match="unknown kernel set 'sse'"):
        core._select_kernels("sse")


@pytest.mark.parametrize("vector", VECTOR_SETS)
@pytest.mark.parametrize("n", range(1, FUSED_MIN))
def test_gate_by_gate_amplitudes_are_bit_identical(n, vector):
    """States under the fusion threshold run every gate as written: every gate
    kind, controlled or not, on random qubits (controls on qubit 0 and targets
    on qubit 0 take their own kernel paths)."""
    rng = random.Random(300 + n)
    circuits = [random_circuit(rng, n, 30 * n) for _ in range(4)]
    portable, other = on_both(lambda: [StateVector(n).evolve(c).ndarray() for c in circuits], vector)
    for a, b in zip(portable, other):
        np.testing.assert_array_equal(a.view(np.float64), b.view(np.float64))


@pytest.mark.parametrize("vector", VECTOR_SETS)
@pytest.mark.parametrize("n", [10, THREADED_MIN])
def test_unfused_runs_give_identical_probabilities(n, vector):
    """Larger states, unfused: the larger one has THREADED_MIN qubits, so its
    kernels run threaded."""
    rng = random.Random(n)
    prog = QProg(n) << random_circuit(rng, n, 200)

    def run():
        vm = CPUQVM()
        vm.fusion = False
        vm.run(prog, 1)
        return np.array(vm.result().get_prob_list(list(range(n))))

    portable, other = on_both(run, vector)
    np.testing.assert_array_equal(portable, other)


@pytest.mark.parametrize("vector", VECTOR_SETS)
@pytest.mark.parametrize("n", [9, 12, 15])
def test_fused_runs_agree(n, vector):
    rng = random.Random(50 + n)
    c = random_circuit(rng, n, 25 * n)
    portable, other = on_both(lambda: StateVector(n).evolve(c).ndarray(), vector)
    np.testing.assert_allclose(portable, other, atol=1e-12, rtol=0)


@pytest.mark.usefixtures("kernel_set")
@pytest.mark.parametrize("control, target", [(0, 1), (1, 0), (2, 1), (1, 2)])
def test_controlled_gates_cancel_to_exact_zeros(control, target):
    """H twice under a control is the identity: the amplitudes that cancel are
    exactly zero on every kernel path (a fused multiply-add would leave a
    residue of about 1e-17)."""
    c = QCircuit() << X(control) << H(target).control(control) << H(target).control(control)
    state = StateVector(3).evolve(c).ndarray()
    assert np.count_nonzero(state) == 1
    assert state[1 << control] == pytest.approx(1, abs=1e-15)

"""The two kernel sets (portable C++ and AVX2) built into one engine.

Gates applied as written round alike on both, so gate-by-gate runs give the
same amplitudes to the last bit; fused blocks may round differently and
agree to 1e-12.
"""
import random

import numpy as np
import pytest

from tarvex3 import core
from tarvex3.core import CPUQVM, H, QCircuit, QProg, StateVector, X

from test_fusion import FUSED_MIN, random_circuit


def on_both(run):
    """run() on the portable set, then on the AVX2 one (skipped without AVX2)."""
    previous = core._select_kernels("portable")
    try:
        portable = run()
        try:
            core._select_kernels("avx2")
        except ValueError:
            pytest.skip("this processor has no AVX2 and FMA")
        return portable, run()
    finally:
        core._select_kernels(previous)


def test_selecting_returns_the_previous_set():
    active = core._active_kernels()
    assert active in ("portable", "avx2")
    assert core._select_kernels("portable") == active
    assert core._active_kernels() == "portable"
    assert core._select_kernels("auto") == "portable"
    assert core._active_kernels() in ("portable", "avx2")
    core._select_kernels(active)
    with pytest.raises(ValueError, match="unknown kernel set 'sse'"):
        core._select_kernels("sse")


@pytest.mark.parametrize("n", range(1, FUSED_MIN))
def test_gate_by_gate_amplitudes_are_bit_identical(n):
    """States under the fusion threshold run every gate as written: every gate
    kind, controlled or not, on random qubits (controls on qubit 0 and targets
    on qubit 0 take their own kernel paths)."""
    rng = random.Random(300 + n)
    circuits = [random_circuit(rng, n, 30 * n) for _ in range(4)]
    portable, avx2 = on_both(lambda: [StateVector(n).evolve(c).ndarray() for c in circuits])
    for a, b in zip(portable, avx2):
        np.testing.assert_array_equal(a.view(np.float64), b.view(np.float64))


@pytest.mark.parametrize("n", [10, 15])
def test_unfused_runs_give_identical_probabilities(n):
    """Larger states, unfused, threaded from 14 qubits."""
    rng = random.Random(n)
    prog = QProg(n) << random_circuit(rng, n, 200)

    def run():
        vm = CPUQVM()
        vm.fusion = False
        vm.run(prog, 1)
        return np.array(vm.result().get_prob_list(list(range(n))))

    portable, avx2 = on_both(run)
    np.testing.assert_array_equal(portable, avx2)


@pytest.mark.parametrize("n", [9, 12, 15])
def test_fused_runs_agree(n):
    rng = random.Random(50 + n)
    c = random_circuit(rng, n, 25 * n)
    portable, avx2 = on_both(lambda: StateVector(n).evolve(c).ndarray())
    np.testing.assert_allclose(portable, avx2, atol=1e-12, rtol=0)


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

"""Fused and unfused simulation must agree exactly (to rounding) on any circuit.

The fused path merges gates into dense blocks and collapses repeated blocks;
the unfused path applies every gate as written. Random circuits cover every
gate kind, controls and dagger; a few are also checked against the dense numpy
reference. Every test runs on each kernel set (portable, AVX2, AVX-512).
"""
import math
import random

import numpy as np
import pytest

from helpers import (FUSED_MIN, SLICED_MIN, THREADED_MIN, assert_counts_follow, random_circuit, random_gate,
                     reference_state, run_isolated)
from tarvex3.core import (BARRIER, CNOT, CPUQVM, CR, CZ, RX, RY, RZ, SWAP, U1, U3, H, QCircuit, QProg, S,
                          StateVector, T, X, Y, Z, measure)

pytestmark = pytest.mark.usefixtures("kernel_set")

def probs(circuit_or_prog, n, fusion):
    prog = QProg(max(n, FUSED_MIN))
    prog << circuit_or_prog
    vm = CPUQVM()
    vm.fusion = fusion
    vm.run(prog, 1)
    return np.array(vm.result().get_prob_list(list(range(max(n, FUSED_MIN)))))


@pytest.mark.parametrize("n", range(1, 13))
def test_fused_matches_unfused_on_random_circuits(n):
    rng = random.Random(1000 + n)
    for trial in range(3):
        c = random_circuit(rng, n, rng.randint(1, 12 * n + 20))
        np.testing.assert_allclose(probs(c, n, True), probs(c, n, False), atol=1e-12, rtol=0)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 9])
def test_fused_state_matches_dense_reference(n):
    """StateVector fuses by default; its amplitudes (global phase included)
    must equal the product of the gate matrices."""
    rng = random.Random(7 * n)
    c = random_circuit(rng, n, 8 * n + 10)
    got = StateVector(max(n, FUSED_MIN)).evolve(c).ndarray()
    want = reference_state(c.operations(), n)
    np.testing.assert_allclose(got[: 2 ** n], want, atol=1e-12, rtol=0)
    np.testing.assert_array_equal(got[2 ** n:], 0)


def controlled_iterate_program(counting, work=2, controls_extra=()):
    """The canonical amplitude-estimation shape: counting qubit j controls 2^j
    copies of one iterate acting on the work register."""
    it = QCircuit()
    w = [counting + i for i in range(work)]
    it << RY(w[0], 0.7) << CNOT(w[0], w[1]) << RZ(w[1], 0.3).dagger() << H(w[1])
    it << CZ(w[1], w[0]) << U3(w[0], 0.2, 0.4, -0.5) << X(w[1])
    prog = QProg(counting + work + len(controls_extra))
    for j in list(range(counting)) + list(controls_extra):
        prog << H(j)
    for j in range(counting):
        ctrl = it.control([j] + list(controls_extra))
        for _ in range(2 ** j):
            prog << ctrl
    return prog


@pytest.mark.parametrize("counting, extra", [(8, ()), (7, (9,))])
def test_repeated_controlled_blocks_collapse_exactly(counting, extra):
    prog = controlled_iterate_program(counting, controls_extra=extra)
    n = counting + 2 + len(extra)
    np.testing.assert_allclose(probs(prog, n, True), probs(prog, n, False), atol=1e-12, rtol=0)


REPEATED_WINDOWS = {
    "one gate": lambda: [RX(3, 0.37)],
    "controlled window": lambda: [H(0), CNOT(0, 5), T(5).dagger(), U3(5, 0.3, -0.2, 1.1).control([7])],
    "too wide to collapse": lambda: [CNOT(0, 1), CNOT(2, 3), CNOT(4, 5), H(6), X(7).control([0, 1, 2])],
    "with a barrier": lambda: [H(1), BARRIER([1, 2]), RZ(2, 0.3)],
    "swap and phases": lambda: [SWAP(2, 8), S(8), CR(2, 8, 0.9)],
}


@pytest.mark.parametrize("name", list(REPEATED_WINDOWS))
@pytest.mark.parametrize("reps", [2, 13])
def test_repeated_windows(name, reps):
    """Copies of one window in a row run as one power of its product; an
    interrupted run and a partial copy must stay exact too."""
    n = 10
    rng = random.Random(reps)
    c = QCircuit()
    c << random_circuit(rng, n, 20)
    for _ in range(reps):
        for g in REPEATED_WINDOWS[name]():
            c << g
    c << Y(4)
    for _ in range(3):
        for g in REPEATED_WINDOWS[name]():
            c << g
    c << REPEATED_WINDOWS[name]()[0]
    np.testing.assert_allclose(probs(c, n, True), probs(c, n, False), atol=1e-12, rtol=0)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), reference_state(c.operations(), n),
                               atol=1e-12, rtol=0)


@pytest.mark.parametrize("layer", [
    lambda q: [H(q), X(q), RY(q, 0.3 + q)],          # real factors
    lambda q: [H(q), RX(q, 0.2 * q), Z(q).dagger()],  # complex factors
    lambda q: [Y(q), T(q)] if q % 2 else [RY(q, 1.3), H(q)],  # mixed
])
@pytest.mark.parametrize("first", [0, 1])
def test_layers_of_one_qubit_gates(layer, first):
    """Layers of uncontrolled one-qubit gates fuse into tensor products; with
    qubit 0 in a block and without it the kernels take different paths."""
    n = 11
    c = QCircuit()
    # An entangled, uneven state first: from a product state a product block
    # would only ever see zeros in half of its inputs.
    for q in range(n):
        c << RY(q, 0.1 * q + 0.05)
    for q in range(n - 1):
        c << CNOT(q, q + 1) << RZ(q + 1, 0.3 * q)
    for _ in range(2):
        # A gate on every qubit closes the open blocks: the layer after it forms its own.
        c << X(n - 1).control(list(range(n - 1)))
        for q in range(first, n):
            for g in layer(q):
                c << g
    np.testing.assert_allclose(probs(c, n, True), probs(c, n, False), atol=1e-12, rtol=0)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), reference_state(c.operations(), n),
                               atol=1e-12, rtol=0)


def test_wide_blocks_and_many_controls():
    """Blocks wider than any fused matrix and gates with many controls are
    applied as written; the result still matches."""
    n = 10
    rng = random.Random(5)
    c = QCircuit()
    for _ in range(50):
        c << random_gate(rng, n)
    c << X(9).control(list(range(9))) << Z(0).control(list(range(1, 10)))
    c << H(3).control([0, 1, 2, 4, 5, 6]).dagger()
    for q in range(n):
        c << H(q) << RZ(q, 0.1 * q)
    c << SWAP(0, 9).control([5, 6])
    np.testing.assert_allclose(probs(c, n, True), probs(c, n, False), atol=1e-12, rtol=0)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(),
                               reference_state(c.operations(), n), atol=1e-12, rtol=0)


def test_measured_programs_sample_the_same_distribution():
    """Shots are drawn from the fused state: fused and unfused runs both follow
    the program's distribution (the unfused state's), which differ only by
    rounding."""
    rng = random.Random(3)
    n = FUSED_MIN
    prog = QProg(n)
    for q in range(n):
        prog << RY(q, rng.uniform(0.3, 2.8))  # every amplitude away from zero
    prog << random_circuit(rng, n, 60)
    vm = CPUQVM()
    vm.fusion = False
    vm.run(prog, 1)
    probs = vm.result().get_prob_list()
    prog << measure(list(range(n)), list(range(n)))
    for fusion in (True, False):
        vm = CPUQVM()
        vm.fusion = fusion
        vm.seed(11)
        vm.run(prog, 2000)
        assert_counts_follow(vm.result().get_counts(), probs, 2000)


def test_threaded_fused_kernels_match():
    """From THREADED_MIN qubits on the kernels split their work; fused and
    unfused, threaded and single-threaded all agree."""
    n = THREADED_MIN
    rng = random.Random(15)
    prog = QProg(n)
    prog << random_circuit(rng, n, 120)
    results = []
    for fusion in (True, False):
        for threads in (0, 1):
            vm = CPUQVM()
            vm.fusion = fusion
            vm.threads = threads
            vm.run(prog, 1)
            results.append(np.array(vm.result().get_prob_list(list(range(n)))))
    for r in results[1:]:
        np.testing.assert_allclose(r, results[0], atol=1e-12, rtol=0)


def test_switching_fusion_off_runs_every_gate_as_written():
    """`fusion` decides how a run of a fusable state applies its gates. Off, the
    run applies every gate as written and so rounds exactly as a state too small
    to fuse does; on, as by default, fifty rotations of each qubit run as one
    block, which agrees with them to rounding."""
    c = QCircuit()
    for _ in range(50):
        c << RX(0, 0.1) << RY(1, 0.2)

    def run(n, **settings):
        vm = CPUQVM()
        for name, value in settings.items():
            setattr(vm, name, value)
        vm.run(QProg(n) << c, 1)
        return vm.result().get_prob_list([0, 1])

    as_written = run(2)
    assert run(FUSED_MIN, fusion=False) == as_written
    np.testing.assert_allclose(run(FUSED_MIN), as_written, atol=1e-12, rtol=0)


@pytest.mark.parametrize("p1, shots", [(0.3, 1024), (0.02, 1024), (0.5, 7)])
def test_shot_counts_follow_the_binomial(p1, shots):
    """The multinomial draw behind measured programs: over many runs the count
    of one outcome has the binomial mean and variance."""
    prog = QProg(1)
    prog << RY(0, 2 * math.asin(math.sqrt(p1))) << measure(0, 0)
    vm = CPUQVM()
    vm.seed(3)
    runs = 3000
    ks = np.empty(runs)
    for i in range(runs):
        vm.run(prog, shots)
        ks[i] = vm.result().get_counts().get("1", 0)
    mean, var = shots * p1, shots * p1 * (1 - p1)
    assert abs(ks.mean() - mean) < 5 * math.sqrt(var / runs)
    assert abs(ks.var() / var - 1) < 5 * math.sqrt(2 / runs) + 0.02


def test_fusing_long_runs_of_wide_repeated_layers_stays_linear():
    # Identical layers over 10 qubits repeat with a period too wide for one
    # block: the search for repeated windows rescanned the rest of the run at
    # every gate (76k gates: 22 s fused against 0.05 s unfused).
    rc, out = run_isolated("""
        import time
        from tarvex3.core import CPUQVM, QProg, QCircuit, RY, CNOT, StateVector
        c = QCircuit()
        for _ in range(4000):
            for q in range(10):
                c << RY(q, 0.3)
            for q in range(9):
                c << CNOT(q, q + 1)
        t0 = time.perf_counter(); StateVector(10).evolve(c); print("evolve", time.perf_counter() - t0)
    """, timeout=30)
    assert rc == 0 and "evolve" in out, out


@pytest.mark.parametrize("n, length, seed", [(SLICED_MIN + 1, 300, 1), (SLICED_MIN + 2, 200, 2),
                                             (SLICED_MIN + 3, 120, 3)])
def test_large_states_run_slice_by_slice_exactly(n, length, seed):
    """From SLICED_MIN qubits on, runs of operations are applied to cache-sized slices
    of the state (copied out and back, qubits renumbered, operations moved past
    others on other qubits). The amplitudes, global phase included, must equal
    the dense reference on every gate kind, wide controls and barriers included."""
    rng = random.Random(seed)
    c = random_circuit(rng, n, length)
    got = StateVector(n).evolve(c).ndarray()
    want = reference_state(c.operations(), n)
    np.testing.assert_allclose(got, want, atol=1e-11, rtol=0)
    # Gates too wide for a slice, between the others: against the unfused run.
    c << X(n - 1).control(list(range(n - 1))) << random_circuit(rng, n, 20)
    c << Z(0).control(list(range(1, n))) << random_circuit(rng, n, 20)
    np.testing.assert_allclose(probs(c, n, True), probs(c, n, False), atol=1e-12, rtol=0)


@pytest.mark.parametrize("n", [9, 12, 18])
def test_runs_of_flips_are_one_pass(n):
    """Uncontrolled X gates on any number of qubits merge into one flip of all
    of them (a qubit flipped twice is left alone), around wide controlled X
    gates as the association-rule search builds them; amplitudes are only moved,
    so the fused state equals the unfused one exactly."""
    rng = random.Random(n)
    c = QCircuit()
    for q in range(n):
        c << RY(q, rng.uniform(0, 3))
    for _ in range(30):
        for q in rng.sample(range(n), 5) + rng.sample(range(n), 2):
            c << X(q)
        qs = rng.sample(range(n), min(n, 8))
        c << X(qs[0]).control(qs[1:])
    fused = StateVector(n).evolve(c).ndarray()
    vm = CPUQVM()
    vm.fusion = False
    vm.run(QProg(n) << c, 1)
    np.testing.assert_allclose(np.abs(fused) ** 2, vm.result().get_prob_list(list(range(n))), atol=1e-14, rtol=0)
    np.testing.assert_allclose(fused, reference_state(c.operations(), n), atol=1e-12, rtol=0)


@pytest.mark.parametrize("n", [10, THREADED_MIN, SLICED_MIN + 1])
def test_runs_of_diagonal_gates_are_one_table(n):
    """Runs of diagonal gates (controlled phases, RZ, Z, S, T, controlled or
    not) fuse into one table of phases over their qubits: the QFT's ladders,
    blocks with many qubits far from the lowest ones (each amplitude looks its
    phase up), and, from SLICED_MIN qubits, tables applied to slices that hold only
    some of their qubits. Amplitudes against the dense reference."""
    rng = random.Random(n)
    c = QCircuit()
    for q in range(n):
        c << U3(q, *(rng.uniform(0, 2 * math.pi) for _ in range(3)))
    for i in range(n - 1, -1, -1):  # the QFT's ladders
        c << H(i)
        for j in range(i - 1, -1, -1):
            c << CR(j, i, math.pi / 2 ** (i - j))
    for _ in range(3):  # diagonal runs on high qubits only, and mixed kinds
        for a, b in zip(range(n - 10, n), range(n - 9, n)):
            c << CR(a, b, rng.uniform(-3, 3))
        for q in rng.sample(range(n), 6):
            g = rng.choice([RZ(q, rng.uniform(-3, 3)), Z(q), S(q), T(q).dagger(), U1(q, 0.7)])
            c << (g.control(rng.sample([p for p in range(n) if p != q], 2)) if rng.random() < 0.4 else g)
        c << U3(rng.randrange(n), 0.3, 0.2, 0.1) << CNOT(0, n - 1)
    got = StateVector(n).evolve(c).ndarray()
    np.testing.assert_allclose(got, reference_state(c.operations(), n), atol=1e-11, rtol=0)


@pytest.mark.parametrize("n", [10, 18])
def test_gates_that_undo_each_other(n):
    """Blocks whose gates cancel exactly (a SWAP twice, S then S-dagger, a QFT
    and its inverse back to back) leave nothing behind; those that almost do
    (a SWAP once more, a phase off by a little) must still be applied."""
    rng = random.Random(n)
    start = QCircuit()
    for q in range(n):
        start << U3(q, *(rng.uniform(0, 2 * math.pi) for _ in range(3)))
    qft = []
    for i in range(n - 1, -1, -1):
        qft.append(H(i))
        qft += [CR(j, i, math.pi / 2 ** (i - j)) for j in range(i - 1, -1, -1)]
    qft += [SWAP(i, n - 1 - i) for i in range(n // 2)]
    c = QCircuit() << start
    for g in qft:
        c << g
    for g in reversed(qft):
        c << g.dagger()
    c << SWAP(1, 4) << SWAP(1, 4) << S(2) << S(2).dagger() << CZ(0, 3) << CZ(0, 3)
    want = StateVector(n).evolve(start).ndarray()
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), want, atol=1e-11, rtol=0)
    c << SWAP(1, 4) << U1(2, 1e-3) << U1(2, 0)
    want = reference_state(c.operations(), n)
    np.testing.assert_allclose(StateVector(n).evolve(c).ndarray(), want, atol=1e-11, rtol=0)

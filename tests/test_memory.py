"""What a run holds: the memory limit bounds the whole run and is checked before
anything is allocated, unmeasured results are the squared amplitudes computed
in the state's own buffer, shots are drawn without a table as large as the
state, and a StateVector costs one state."""
import random

import numpy as np
import pytest

from helpers import assert_counts_follow, random_circuit, run_isolated, skip_capped_address_space, skip_peak_memory
from tarvex3.core import CNOT, CPUQVM, RY, H, QProg, StateVector, X, _run_bytes, measure

N = 10
STATE = 16 << N  # 16384 bytes


def unmeasured():
    return QProg(N) << H(0)


def end_measured(qubits):
    return QProg(N) << H(0) << measure(qubits, list(range(len(qubits))))


def mid_measured():
    return QProg(N) << H(0) << measure(0, 0) << X(0) << measure(0, 1)


# (program, shots, bytes the run holds at its peak, what the refusal names)
RUNS = [
    (unmeasured, 1, STATE, "a state of 10 qubits needs 16384 bytes (16.0 KiB)"),
    (unmeasured, 1000, STATE, "a state of 10 qubits needs 16384 bytes (16.0 KiB)"),
    # few shots against 2^10 outcomes: one sorted draw per shot besides the counts
    (lambda: end_measured(list(range(N))), 3, STATE + 8 * 3 + 16 * 3,
     "a state of 10 qubits, the draws of 3 shots and the counts of up to 3 outcomes need 16456 bytes (16.1 KiB)"),
    (lambda: end_measured([4, 1]), 1000, STATE + 16 * 4,
     "a state of 10 qubits and the counts of up to 4 outcomes need 16448 bytes (16.1 KiB)"),
    (mid_measured, 100, 2 * STATE + 64 * 4,
     "a state of 10 qubits, a saved copy of it and the counts of up to 4 outcomes need 33024 bytes (32.2 KiB)"),
    (mid_measured, 1, STATE + 64,
     "a state of 10 qubits and the counts of up to 1 outcome need 16448 bytes (16.1 KiB)"),
]


@pytest.mark.parametrize("make, shots, peak, what", RUNS)
def test_a_run_is_refused_only_beyond_what_it_holds(make, shots, peak, what):
    prog = make()
    assert _run_bytes(prog, shots) == peak
    vm = CPUQVM()
    vm.memory_limit = peak - 1
    with pytest.raises(MemoryError) as refused:
        vm.run(prog, shots)
    assert str(refused.value) == (f"{what}, more than the limit of {peak - 1} bytes "
                                  f"({peak / 1024 - 0.0005:.1f} KiB) (raise `memory_limit` to allow it)")
    vm.memory_limit = peak
    vm.run(prog, shots)
    assert sum(vm.result().get_counts().values()) == (shots if prog.operations()[-1][0] == "MEASURE" else 0)


@skip_peak_memory
def test_refused_runs_allocate_nothing_and_results_keep_half_a_state():
    # 22 qubits: a state of 64 MiB, far above what the interpreter moves by itself
    rc, out = run_isolated("""
        from tarvex3.core import CPUQVM, QProg, H, X, measure

        def kib(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

        n, state_kib = 22, (16 << 22) // 1024
        vm = CPUQVM()
        vm.memory_limit = 3 * (16 << n) // 2
        mid = QProg(n) << H(0) << measure(0, 0) << X(0) << measure(0, 1)
        before = kib("VmHWM")
        try:
            vm.run(mid, 100)  # two states
        except MemoryError:
            refused = (kib("VmHWM") - before) / state_kib
        vm.run(QProg(n) << H(n - 1), 1)
        peak = (kib("VmHWM") - before) / state_kib
        print(refused, peak, (kib("VmRSS") - before) / state_kib, sum(vm.result().get_prob_list([n - 1])))
    """)
    assert rc == 0, out
    refused, peak, resident, total = map(float, out.split())
    assert refused < 0.25, out
    assert peak < 1.25, out  # no second buffer of probabilities beside the state
    assert resident < 0.6 and total == pytest.approx(1.0), out  # the other half went back to the system


@pytest.mark.parametrize("n", [3, 12, 14, 17])
def test_unmeasured_probabilities_are_the_squared_amplitudes_exactly(n):
    c = random_circuit(random.Random(n), n, 8 * n)
    psi = StateVector(n).evolve(c).ndarray()
    vm = CPUQVM()
    vm.run(QProg(n) << c, 1)
    r = vm.result()
    expected = psi.real ** 2 + psi.imag ** 2
    assert r.get_prob_list() == expected.tolist()
    assert list(r.get_prob_dict().values()) == expected.tolist()


def spread_state(seed):
    """A circuit spreading N - 1 qubits over all their values, the last qubit
    left at 0 (half the outcomes have probability zero), and its probabilities."""
    rng = random.Random(seed)
    c = QProg(N)
    for layer in range(2):
        for q in range(N - 1):
            c << RY(q, rng.uniform(0.2, 2.9))
        for q in range(N - 2 - layer):
            c << CNOT(q, q + 1)
    psi = StateVector(N).evolve(c).ndarray()
    return c, np.abs(psi) ** 2


@pytest.mark.parametrize("qubits, shots, runs", [
    (list(range(N)), 50, 400),    # few shots: sorted draws
    (list(range(N)), 20000, 1),   # many: a binomial per outcome
    ([3, 0, 7, 5, 9, 1, 2, 4], 10, 2000),
    ([3, 0, 7, 5, 9, 1, 2, 4], 20000, 1),
])
def test_end_measured_shots_follow_the_distribution(qubits, shots, runs):
    circuit, probs = spread_state(len(qubits) + shots)
    prog = QProg(N) << circuit << measure(qubits, list(range(len(qubits))))
    # the distribution of the measured bits: bit c of an outcome is qubit qubits[c]
    marginal = np.zeros(2 ** len(qubits))
    for i, p in enumerate(probs):
        marginal[sum((i >> q & 1) << c for c, q in enumerate(qubits))] += p
    vm = CPUQVM()
    vm.seed(5)
    total = {}
    for _ in range(runs):
        vm.run(prog, shots)
        for bits, k in vm.result().get_counts().items():
            total[bits] = total.get(bits, 0) + k
    assert_counts_follow(total, marginal, shots * runs)


def test_a_state_vector_costs_one_state_and_its_arrays_stay_the_callers():
    n = 5
    zero = StateVector(n)
    c = QProg(n) << H(0) << RY(3, 0.4)
    first = zero.evolve(c)
    e0 = np.zeros(2 ** n)
    e0[0] = 1
    assert (zero.ndarray() == e0).all()  # evolve made its own state
    a = first.ndarray()
    kept = a.copy()
    a[:] = 7  # the caller's own array: writable, and its writes never reach the state
    assert (first.ndarray() == kept).all()
    second = first.evolve(X(1))
    assert (first.ndarray() == kept).all() and (a == 7).all()
    assert not np.allclose(second.ndarray(), kept)
    assert (zero.evolve(c).ndarray() == kept).all()


@skip_capped_address_space
def test_a_made_state_holds_no_amplitudes_until_evolved():
    # 2 GiB fit a 1 GiB address space until then
    rc, out = run_isolated("""
        from tarvex3.core import StateVector, H
        s = StateVector(27)
        print(repr(s))
        try:
            s.evolve(H(0))
        except MemoryError:
            print("the evolved state does not fit")
    """, memory=1 << 30)
    assert rc == 0 and out == "<StateVector of 27 qubits>\nthe evolved state does not fit\n", out

"""The tarvex3 library: gates, circuits, programs, the simulator and its results."""
import doctest
import math
import random

import numpy as np
import pytest

from tarvex3 import core
from tarvex3.core import (CNOT, CPUQVM, CR, CZ, RX, RY, RZ, SWAP, TOFFOLI, U1, U2, U3, Encode, H, I,
                          QCircuit, QProg, X, Y, Z, convert_qprog_to_halvaneir, draw_qprog, measure)
from tarvex3.hamiltonian import PauliOperator
from tarvex3.intermediate_compiler import convert_qprog_to_halvaneir as convert2
from tarvex3.quantum_info import StateVector

import reference as ref
from helpers import GATE_KINDS, THREADED_MIN, random_circuit, reference_state, unitary_of

PI = np.pi


@pytest.mark.usefixtures("kernel_set")
@pytest.mark.parametrize("gate, expected", [
    (H(0), np.array([[1, 1], [1, -1]]) / np.sqrt(2)),
    (X(0), [[0, 1], [1, 0]]),
    (Y(0), [[0, -1j], [1j, 0]]),
    (Z(0), [[1, 0], [0, -1]]),
    (I(0), np.eye(2)),
    (U1(0, 0.7), np.diag([1, np.exp(0.7j)])),
    (RX(0, 2 * PI), -np.eye(2)),
    (RY(0, 0.9), [[np.cos(0.45), -np.sin(0.45)], [np.sin(0.45), np.cos(0.45)]]),
    (RZ(0, 0.9), np.diag([np.exp(-0.45j), np.exp(0.45j)])),
    (RX(0, 0.9), [[np.cos(0.45), -1j * np.sin(0.45)], [-1j * np.sin(0.45), np.cos(0.45)]]),
    (U3(0, 0.3, 0.5, 0.7), [[np.cos(0.15), -np.exp(0.7j) * np.sin(0.15)],
                           [np.exp(0.5j) * np.sin(0.15), np.exp(1.2j) * np.cos(0.15)]]),
    (U2(0, 0, PI), np.array([[1, 1], [1, -1]]) / np.sqrt(2)),
], ids=lambda v: None)
def test_single_qubit_matrices_are_exact(gate, expected):
    c = QCircuit() << gate
    np.testing.assert_allclose(unitary_of(c, 1), np.array(expected, dtype=complex), atol=1e-14)


@pytest.mark.usefixtures("kernel_set")
@pytest.mark.parametrize("gate, expected", [
    (CNOT(0, 1), [[1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0], [0, 1, 0, 0]]),
    (CZ(0, 1), np.diag([1, 1, 1, -1])),
    (CR(0, 1, 0.3), np.diag([1, 1, 1, np.exp(0.3j)])),
    (SWAP(0, 1), [[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]]),
    (RX(1, 2 * PI).control(0), np.diag([1, -1, 1, -1])),  # global phase survives the control
])
def test_two_qubit_matrices_are_exact(gate, expected):
    c = QCircuit() << gate
    np.testing.assert_allclose(unitary_of(c, 2), np.array(expected, dtype=complex), atol=1e-14)


@pytest.mark.usefixtures("kernel_set")
def test_toffoli_and_ry_identity():
    expected = np.eye(8)
    expected[[3, 7]] = expected[[7, 3]]
    np.testing.assert_allclose(unitary_of(QCircuit() << TOFFOLI(0, 1, 2), 3), expected, atol=1e-14)
    # RY(a/2) X RY(-a/2) X equals RY(a).
    a = 1.234
    c = QCircuit() << RY(0, a / 2) << X(0) << RY(0, -a / 2) << X(0)
    np.testing.assert_allclose(unitary_of(c, 1), unitary_of(QCircuit() << RY(0, a), 1), atol=1e-14)


@pytest.mark.usefixtures("kernel_set")
@pytest.mark.parametrize("seed", range(6))
def test_random_circuits_match_dense_reference_with_dagger_and_control(seed):
    rng = random.Random(seed)
    n = 4
    c = random_circuit(rng, n - 1, 40)
    # dagger undoes the circuit
    np.testing.assert_allclose(unitary_of(QCircuit() << c << c.dagger(), n - 1), np.eye(2 ** (n - 1)), atol=1e-12)
    np.testing.assert_allclose(unitary_of(c, n - 1), ref.circuit_unitary(c.operations(), n - 1), atol=1e-12)
    # control on the extra qubit: identity where it is 0, the circuit where it is 1
    cc = c.control(n - 1)
    u = unitary_of(cc, n)
    np.testing.assert_allclose(u, ref.circuit_unitary(cc.operations(), n), atol=1e-12)
    half = 2 ** (n - 1)
    np.testing.assert_allclose(u[:half, :half], np.eye(half), atol=1e-12)
    np.testing.assert_allclose(u[half:, half:], ref.circuit_unitary(c.operations(), n - 1), atol=1e-12)


def test_control_forms_accumulate_and_empty_adds_none():
    g = X(0)
    assert g.control([]).operations() == g.operations()
    assert g.control(1).control((2, 3)).operations()[0][2] == [1, 2, 3]
    assert g.control(range(1, 3)).operations()[0][2] == [1, 2]
    assert g.control([1, 2, 3][1:]).operations()[0][2] == [2, 3]
    assert g.control(np.array([4, 5])).operations()[0][2] == [4, 5]
    assert QCircuit().control([0, 1]).operations() == []
    c = (QCircuit() << H(0) << CNOT(0, 1)).control([2]).control(3)
    assert [op[2] for op in c.operations()] == [[2, 3], [0, 2, 3]]
    assert g.operations() == [("X", [0], [], [], False)]  # the original is unchanged


def test_append_copies_and_chains():
    inner = QCircuit() << H(0)
    outer = QCircuit()
    assert (outer << inner << inner << X(1)) is outer
    inner << Z(0)
    assert [op[0] for op in outer.operations()] == ["H", "H", "X"]
    outer << outer
    assert len(outer.operations()) == 6


def test_numpy_numbers_are_accepted():
    c = QCircuit() << RX(np.int64(1), np.float32(0.5)) << CNOT(np.int32(0), 1) << U1(0, 1)
    assert c.operations()[0][1] == [1]


@pytest.mark.parametrize("make, message", [
    (lambda: H(-1), "non-negative"),
    # Each factory names itself, not the kind of gate it makes.
    (lambda: CNOT(1, 1), "^qubit 1 is used twice in one CNOT gate$"),
    (lambda: CZ(0, 0), "^qubit 0 is used twice in one CZ gate$"),
    (lambda: CR(1, 1, 0.3), "^qubit 1 is used twice in one CR gate$"),
    (lambda: SWAP(3, 3), "^qubit 3 is used twice in one SWAP gate$"),
    (lambda: TOFFOLI(0, 1, 1), "^qubit 1 is used twice in one TOFFOLI gate$"),
    (lambda: TOFFOLI(2, 2, 0), "^qubit 2 is used twice in one TOFFOLI gate$"),
    (lambda: X(0).control([0]), "^qubit 0 is used twice in one X gate$"),
    (lambda: X(0).control([1, 1]), "listed twice"),
    (lambda: QProg(2) << H(2), "outside the program"),
    (lambda: QProg(2) << measure(0, 5), "outside the program"),
    (lambda: measure([0, 1], [0]), "as many classical bits"),
    (lambda: QProg(-1), "non-negative"),
])
def test_bad_addresses_raise_value_error(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_bad_types_raise_type_error():
    with pytest.raises(TypeError):
        H(1.5)
    with pytest.raises(TypeError):
        QCircuit() << 3
    with pytest.raises(TypeError):
        QCircuit() << measure(0, 0)


def test_memory_limit_is_checked_before_allocating_and_can_be_raised():
    prog = QProg() << H(40)
    vm = CPUQVM()
    with pytest.raises(MemoryError, match=r"41 qubits needs 35184372088832 bytes"):
        vm.run(prog, 1)
    small = QProg() << H(10)
    vm.memory_limit = 1024
    with pytest.raises(MemoryError, match="11 qubits"):
        vm.run(small, 1)
    vm.memory_limit = 16 << 11
    vm.run(small, 1)
    with pytest.raises(MemoryError):
        StateVector(200)


def test_qprog_addresses_and_sizes():
    assert QProg(0).qubits() == [] and QProg(0).cbits() == []
    assert QProg(3).qubits() == [0, 1, 2] and QProg(3).cbits() == [0, 1, 2]
    p = QProg() << H(4)
    assert p.qubits() == [0, 1, 2, 3, 4]
    p2 = QProg(5) << p  # programs accept programs
    assert p2.operations() == p.operations()
    vm = CPUQVM()
    vm.run(QProg(0), shots=10)
    assert vm.result().get_prob_dict([]) == {"": 1.0}


def test_prob_dict_keys_orders_and_exactness():
    prog = QProg(3) << X(0) << RY(2, 2 * np.arcsin(np.sqrt(0.3)))
    vm = CPUQVM()
    vm.run(prog, 1)  # shot count does not matter without measurements
    r = vm.result()
    d = r.get_prob_dict([0, 1, 2])
    assert list(d) == ["000", "001", "010", "011", "100", "101", "110", "111"]
    assert d["001"] == pytest.approx(0.7, abs=1e-14) and d["101"] == pytest.approx(0.3, abs=1e-14)
    assert d["000"] == 0.0
    # the first listed qubit is the rightmost character, in any order
    d2 = r.get_prob_dict([2, 0])
    assert d2 == pytest.approx({"00": 0.0, "01": 0.0, "10": 0.7, "11": 0.3})
    assert r.get_prob_list([2, 0]) == pytest.approx([0.0, 0.0, 0.7, 0.3])
    assert r.get_prob_dict() == d
    assert r.get_counts() == {}


def test_measured_program_counts_and_frequencies():
    vm = CPUQVM()
    vm.seed(7)
    prog = QProg(3) << H(0) << CNOT(0, 1) << measure([0, 1], [0, 1])
    vm.run(prog, shots=4000)
    r = vm.result()
    counts = r.get_counts()
    assert set(counts) <= {"00", "11"} and sum(counts.values()) == 4000
    assert abs(counts["00"] - 2000) < 5 * math.sqrt(4000 * 0.25)
    freqs = r.get_prob_dict()
    assert list(freqs) == sorted(freqs) and freqs["11"] == counts["11"] / 4000
    assert r.get_prob_dict([1]) == pytest.approx({"0": counts["00"] / 4000, "1": counts["11"] / 4000})
    # a single measured qubit into a high classical bit gives one-character keys
    p2 = QProg(4) << X(3) << measure(3, 3)
    vm.run(p2, 5)
    assert vm.result().get_counts() == {"1": 5}
    assert vm.result().get_prob_dict([3]) == {"1": 1.0}
    assert vm.result().get_counts().get("0") is None


@pytest.mark.parametrize("make", [
    lambda: QProg(2) << X(0) << measure([0, 1], [1, 0]),  # crosswise
    lambda: QProg(3) << X(0) << measure(2, 0) << measure(2, 2) << measure(0, 1),  # one qubit into two bits
    lambda: QProg(2) << H(0) << measure(0, 0) << H(0) << measure(0, 1),  # one qubit twice, mid-circuit
    lambda: QProg(3) << H(0) << H(2) << measure(0, 2) << measure(2, 0) << CNOT(2, 1) << measure([1, 2], [1, 2]),
    lambda: QProg() << X(1) << measure(1, 4) << measure(1, 0) << H(0) << measure(0, 2),  # bits beyond the qubits
], ids=["crosswise", "one-qubit-two-bits", "mid-circuit", "mixed", "undeclared"])
def test_default_read_out_is_the_counts_over_the_shots(make):
    vm = CPUQVM()
    vm.seed(4)
    vm.run(make(), 400)
    r = vm.result()
    counts = r.get_counts()
    width = len(next(iter(counts)))
    assert list(r.get_prob_dict().items()) == [(k, v / 400) for k, v in counts.items()]
    assert r.get_prob_list() == [counts.get(format(j, f"0{width}b"), 0) / 400 for j in range(2 ** width)]


def test_explicit_addresses_read_qubits_through_their_last_measurement():
    # qubit 0 (reads 1) into bit 1, qubit 1 (reads 0) into bit 0
    vm = CPUQVM()
    vm.run(QProg(2) << X(0) << measure([0, 1], [1, 0]), 10)
    assert vm.result().get_prob_dict([0, 1]) == {"01": 1.0}
    # qubit 2 is read through bit 2, its last; bit 1 (qubit 0's) is read as itself
    vm.run(QProg(3) << X(2) << measure(2, 0) << measure(2, 2) << measure(0, 1), 10)
    assert vm.result().get_prob_dict([2, 1]) == {"01": 1.0}


def test_sampling_matches_distribution_per_bin():
    rng = np.random.default_rng(3)
    amps = rng.normal(size=8) + 1j * rng.normal(size=8)
    amps /= np.linalg.norm(amps)
    enc = Encode()
    enc.amplitude_encode([0, 1, 2], amps)
    prog = QProg(3) << enc.get_circuit() << measure([0, 1, 2], [0, 1, 2])
    vm = CPUQVM()
    vm.seed(11)
    shots = 20000
    vm.run(prog, shots)
    counts = vm.result().get_counts()
    assert sum(counts.values()) == shots
    p = np.abs(amps) ** 2
    for j in range(8):
        k = counts.get(format(j, "03b"), 0)
        assert abs(k - shots * p[j]) <= 5 * math.sqrt(shots * p[j] * (1 - p[j])) + 1


def test_mid_circuit_measurement_collapses():
    vm = CPUQVM()
    vm.seed(5)
    # measuring then entangling: outcomes stay perfectly correlated
    prog = QProg(2) << H(0) << measure(0, 0) << CNOT(0, 1) << measure(1, 1)
    vm.run(prog, 500)
    assert set(vm.result().get_counts()) == {"00", "11"}
    # a measurement between two Hadamards destroys the interference
    prog = QProg(1) << H(0) << measure(0, 0) << H(0) << measure(0, 0)
    vm.run(prog, 2000)
    assert abs(vm.result().get_counts().get("1", 0) - 1000) < 150


@pytest.mark.usefixtures("kernel_set")
def test_qft_matches_dft():
    from tarvex_alg.plugin import QFT
    m = 3
    u = unitary_of(QFT([0, 1, 2]), m)
    n = 2 ** m
    dft = np.array([[np.exp(2j * PI * z * y / n) for z in range(n)] for y in range(n)]) / np.sqrt(n)
    np.testing.assert_allclose(u, dft, atol=1e-12)
    # a permuted register: qubits[0] is the least significant bit of z and y
    u2 = unitary_of(QFT([2, 0, 1]), m)
    perm = [sum(((j >> k) & 1) << q for k, q in enumerate([2, 0, 1])) for j in range(n)]
    np.testing.assert_allclose(u2[np.ix_(perm, perm)], dft, atol=1e-12)


@pytest.mark.usefixtures("kernel_set")
@pytest.mark.parametrize("data", [
    [1, 0, 0, 0],
    [0.5, -0.5, 0.5, -0.5],
    np.array([0.1, -0.7, 0.0, 0.7, 0.0, 0.0, -0.1, 0.0]) / np.linalg.norm([0.1, 0.7, 0.7, 0.1]),
    np.exp(1j * np.arange(4)) / 2,
    [0, 0, 0, -1j],
])
def test_amplitude_encoding_is_exact(data):
    data = np.asarray(data, dtype=complex)
    n = int(np.log2(len(data)))
    for qubits in (list(range(n)), list(reversed(range(n)))):
        enc = Encode()
        enc.amplitude_encode(qubits, data)
        state = StateVector(n).evolve(enc.get_circuit()).ndarray()
        expected = np.zeros(2 ** n, dtype=complex)
        for j, v in enumerate(data):
            idx = sum(((j >> k) & 1) << q for k, q in enumerate(qubits))
            expected[idx] = v
        np.testing.assert_allclose(state, expected, atol=1e-12)


@pytest.mark.parametrize("qubits, data, message", [
    ([0, 1], [1, 0, 0], "needs 4 values"),
    ([0], [0.6, 0.6], "unit vector"),
    ([0, 0], [1, 0, 0, 0], "listed twice"),
    ([0], [np.nan, 1], "non-finite"),
])
def test_amplitude_encoding_rejects_bad_data(qubits, data, message):
    with pytest.raises(ValueError, match=message):
        Encode().amplitude_encode(qubits, data)


def test_drawing_and_export(tmp_path):
    prog = QProg(2) << H(0) << CNOT(0, 1) << RX(1, 0.5).dagger() << measure([0, 1], [0, 1])
    pic = draw_qprog(prog)
    assert str(prog) == pic and "q_0" in pic and "q_1" in pic
    path = tmp_path / "pic.txt"
    assert draw_qprog(prog, str(path), line_length=30) == path.read_text(encoding="utf-8")
    assert all(len(line) <= 30 for line in path.read_text(encoding="utf-8").splitlines())
    ir = convert_qprog_to_halvaneir(prog)
    assert convert2(prog) == ir
    assert ir.splitlines() == ["QINIT 2", "CREG 2", "H q[0]", "X q[1] CONTROL q[0]",
                               "RX q[1],(0.5) DAGGER", "MEASURE q[0],c[0]", "MEASURE q[1],c[1]"]


@pytest.mark.parametrize("make, order", [
    (lambda: QProg(2) << X(0) << measure(0, 0) << measure(1, 0), [0, 1]),
    (lambda: QProg(3) << measure(2, 1) << H(0) << X(0) << measure(0, 1) << measure(1, 1), [2, 0, 1]),
    (lambda: QProg(2) << measure(1, 0) << measure(0, 0), [1, 0]),
])
def test_drawing_shows_writes_to_one_classical_bit_in_order(make, order):
    lines = draw_qprog(make()).splitlines()
    columns = [lines[q].index("M\u2192c") for q in order]
    assert columns == sorted(set(columns)), "\n".join(lines)


def test_pauli_operator_algebra():
    x, y = PauliOperator({"X0": 1}), PauliOperator({"Y0": 1})
    assert (x * y).terms() == {"Z0": 1j}
    assert (y * x).terms() == {"Z0": -1j}
    h = 0 * PauliOperator({"": 1})
    h += 0.5 * PauliOperator({"Z1 Z0": 2}) + PauliOperator({"": 3}) * 2
    assert h.terms() == {"": 6, "Z0 Z1": 1}
    p1 = 0.5 * PauliOperator({"": 1}) - 0.5 * PauliOperator({"Z0": 1})  # (I - Z)/2
    assert (p1 * p1).terms() == pytest.approx(p1.terms())
    with pytest.raises(ValueError):
        PauliOperator({"Q1": 1})


@pytest.mark.usefixtures("kernel_set")
@pytest.mark.parametrize("n", [THREADED_MIN - 1, THREADED_MIN])
def test_large_states_use_the_threaded_kernels_correctly(n):
    """States from the thread threshold on take other kernel paths; check them on every gate kind."""
    rng = np.random.default_rng(n)
    c = QCircuit()
    for q in range(n):
        c << H(q)
    for _ in range(3):
        for make in GATE_KINDS:
            qubits = [int(x) for x in rng.permutation(n)[:3]]
            c << make(qubits, rng.uniform(-PI, PI, 3))
    c << X(0).control(list(range(1, 11)))  # a 10-controlled X
    got = StateVector(n).evolve(c).ndarray()
    np.testing.assert_allclose(got, reference_state(c.operations(), n), atol=1e-10)
    vm = CPUQVM()
    vm.run(QProg(n) << c, 1)
    np.testing.assert_allclose(vm.result().get_prob_list(list(range(n))), np.abs(got) ** 2, atol=1e-12)


# Every example in the help texts of tarvex3.core, each run as a reader would paste it: in a fresh
# namespace, so that it imports what it uses.
HELP_EXAMPLES = [t for t in doctest.DocTestFinder().find(core, globs={}) if t.examples]


@pytest.mark.parametrize("examples", HELP_EXAMPLES, ids=[t.name for t in HELP_EXAMPLES])
def test_help_text_examples_run_as_written(examples):
    report = []
    doctest.DocTestRunner().run(examples, out=report.append)
    assert not report, "".join(report)

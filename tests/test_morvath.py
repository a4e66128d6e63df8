"""Principal component analysis: the fixed circuit set checked against a dense reference, and the
projection entry point on the help text's example and its edge cases."""
import warnings

import numpy as np
import pytest

import tarvex_alg.Morvath as morvath_pkg
from tarvex_alg.Morvath import Morvath, morvath
from tarvex3.core import CPUQVM, QCircuit, QProg, X

from helpers import assert_namespace
from reference import apply_ops

PI = np.pi
M = Morvath
LAMBDA = np.array([1.0, 3.0])
BRANCHES = {"low": 0.0, "middle": 2.0, "none": 3.0}  # tao against the eigenvalues 1 and 3


def ops(c):
    return [op[:4] for op in c.operations()]


def basis_image(circuit, n_qubits, bits):
    """The basis state (as a dict qubit -> bit) that a permutation circuit maps `bits` to."""
    start = np.zeros(2 ** n_qubits, dtype=complex)
    start[sum(b << q for q, b in bits.items())] = 1
    state = apply_ops(start, circuit.operations(), n_qubits)
    index = int(np.argmax(abs(state)))
    assert abs(state[index]) == pytest.approx(1.0)
    return {q: index >> q & 1 for q in range(n_qubits)}


def probabilities(circuit, qubits, n_qubits):
    vm = CPUQVM()
    vm.run(QProg(n_qubits) << circuit, 1)
    return {k: v for k, v in vm.result().get_prob_dict(qubits).items() if v > 1e-12}


def test_module_surface_and_imports():
    assert_namespace(Morvath, """
        from tarvex3.core import CPUQVM, QCircuit, QProg, TOFFOLI, SWAP, CNOT, U1, U3, CR, I, H, X, Y, measure
        import numpy as np
        import math
        import sys
        from tarvex_alg.plugin import *
    """, own=["_QMachine", "_init_cir", "_phase_estimation_cir", "_transition_cir", "_cnot_cir",
              "_transition_reverse_cir", "_phase_estimation_reverse_cir", "_measure_cir", "_preprocessing",
              "morvath"])
    assert morvath_pkg.morvath is morvath
    assert M._phase_estimation_cir.__doc__ == "_phase_estimation_cir(q_list, m, tao, n=2)"
    assert M._preprocessing.__doc__ == "_preprocessing(x)"
    assert morvath.__doc__.startswith("morvath(sample_A, k)\n")


def test_machine_holder_and_warm_up_run():
    qm = M._QMachine(5, "ignored")
    assert qm.q_list == [0, 1, 2, 3, 4] and isinstance(qm.machine, CPUQVM)
    assert M._init_cir(qm, None, n=4) is None  # what the simulator's run returns
    assert qm.machine.result().get_prob_dict([0]) == {"0": 1.0, "1": 0.0}
    qm.__del__()


# ---------------------------------------------------------------------------
# Builders

def test_phase_estimation_gate_lists_by_branch():
    q = list(range(5))
    opening = [("H", [1], [], []), ("H", [2], [], []), ("U3", [3], [2], [-PI / 2, -PI / 2, PI / 2])]
    closing = [("SWAP", [1, 2], [], []), ("H", [2], [], []), ("U1", [2], [1], [-PI / 2]), ("H", [1], [], [])]
    low = [("U1", [2], [], [5 * PI / 4]), ("X", [3], [1], []), ("U1", [1], [], [PI])]
    middle = [("U1", [2], [], [3 * PI / 4]), ("X", [3], [1], [])]
    for branch, group in (("low", low), ("middle", middle), ("none", [])):
        assert ops(M._phase_estimation_cir(q, LAMBDA, BRANCHES[branch])) == opening + group + closing
    # Equal eigenvalues with tao equal to them select neither group.
    assert len(ops(M._phase_estimation_cir(q, [2.0, 2.0], 2.0))) == 7
    assert len(ops(M._phase_estimation_reverse_cir(q, [2.0, 2.0], 2.0))) == 7
    # The 4 x 4 block ignores m and tao; any other n keeps only the opening and closing gates.
    q8 = list(range(8))
    assert len(ops(M._phase_estimation_cir(q8, None, None, 4))) == 34
    assert len(ops(M._phase_estimation_reverse_cir(q_list=q8, m=None, tao=None, n=4.0))) == 34
    assert ops(M._phase_estimation_cir(q, None, None, 3)) == opening[:2] + closing
    assert ops(M._transition_cir(q, 3)) == [("X", [2], [], [])] == ops(M._transition_reverse_cir(q, 3))


# The 4 x 4 block as the rows read: (gate, qubits, controls, angle).
BLOCK = """X 3 | CR 3 4 .25 | CX 2 3 | CR 3 4 -.25 | CX 2 3 | CR 2 4 .25 | X 3 | CY 3 4 | CX 3 4 | CX 2 3 |
CX 3 4 | CY 3 4 | CX 2 3 | CY 2 4 | CX 2 4 | CR 3 4 .25 | CX 2 3 | CR 3 4 -.25 | CX 2 3 | CR 2 4 .25 | CY 1 3 |
CX 1 3 | CX 4 1 | CX 1 3 | CY 1 3 | CX 4 1 | CY 4 3 | CX 4 3"""


def block_ops(reverse):
    rows = [r.split() for r in BLOCK.replace("\n", " ").split("|")]
    out = []
    for r in (reversed(rows) if reverse else rows):
        name, qs = r[0], [int(v) for v in r[1:3]]
        if name == "X":
            out.append(("X", qs, [], []))
        elif name == "CR":
            out.append(("U1", [qs[1]], [qs[0]], [(-1 if reverse else 1) * float(r[3]) * PI]))
        else:  # a controlled X or Y: control first
            out.append((name[1], [qs[1]], [qs[0]], []))
    return out


def test_four_by_four_block_rows():
    q = list(range(8))
    assert ops(M._phase_estimation_cir(q, None, None, 4))[2:30] == block_ops(False)
    assert ops(M._phase_estimation_reverse_cir(q, None, None, 4))[4:32] == block_ops(True)


@pytest.mark.parametrize("n, tao", [(2, 0.0), (2, 2.0), (2, 3.0), (4, None), (3, None)])
def test_reverse_circuits_are_exact_inverses(n, tao):
    width = 8 if n == 4 else 5
    q = list(range(width))
    forward = QCircuit() << M._phase_estimation_cir(q, LAMBDA, tao, n) << M._transition_cir(q, n)
    back = QCircuit() << M._transition_reverse_cir(q, n) << M._phase_estimation_reverse_cir(q, LAMBDA, tao, n)
    rng = np.random.default_rng(7)
    for _ in range(2):  # U psi = psi for random states: U is the identity, global phase included
        psi = rng.normal(size=2 ** width) + 1j * rng.normal(size=2 ** width)
        psi /= np.linalg.norm(psi)
        np.testing.assert_allclose(apply_ops(psi, (QCircuit() << forward << back).operations(), width), psi,
                                   atol=1e-12)


def test_transitions_and_flag_on_basis_states():
    q = list(range(8))
    for (q1, q2), two, four in [((0, 0), (1, 1), (0, 0, 0)), ((0, 1), (0, 0), (0, 1, 0)),
                                ((1, 0), (0, 1), (0, 0, 1)), ((1, 1), (1, 0), (1, 1, 0))]:
        after = basis_image(M._transition_cir(q[:5], 2), 5, {1: q1, 2: q2})
        assert (after[1], after[2]) == two
        after = basis_image(M._transition_cir(q, 4), 8, {1: q1, 2: q2})
        assert (after[1], after[2], after[7]) == four
        for flag in (0, 1):
            after = basis_image(M._cnot_cir(q[:3]), 3, {0: flag, 1: q1, 2: q2})
            assert after == {0: flag ^ ((q1, q2) != (0, 0)), 1: q1, 2: q2}


def test_measure_program_ignores_prog():
    prog = QProg() << X(0)
    out = M._measure_cir(prog, [0, 1], [0, 1])
    assert out.operations() == [("MEASURE", [0], [], [0], False), ("MEASURE", [1], [], [1], False)]
    assert prog.operations() == [("X", [0], [], [], False)]


def test_forward_circuit_and_composition_from_zeros():
    q = list(range(5))
    low = probabilities(M._phase_estimation_cir(q, LAMBDA, 0.0), [1, 2, 3], 5)
    assert low == pytest.approx({k: 0.25 for k in ("001", "011", "101", "111")})  # q1 (last) is 1
    middle = probabilities(M._phase_estimation_cir(q, LAMBDA, 2.0), [1, 2, 3], 5)
    assert middle == pytest.approx({k: 0.25 for k in ("001", "010", "101", "110")})
    for branch, expected in (("low", {"00001": 1.0}), ("none", {"00001": 1.0}),
                             ("middle", {"00000": 0.25, "00001": 0.25, "01000": 0.25, "01001": 0.25})):
        tao = BRANCHES[branch]
        c = (QCircuit() << M._phase_estimation_cir(q, LAMBDA, tao) << M._transition_cir(q) << M._cnot_cir(q)
             << M._transition_reverse_cir(q) << M._phase_estimation_reverse_cir(q, LAMBDA, tao))
        assert probabilities(c, q, 5) == pytest.approx(expected), branch


# ---------------------------------------------------------------------------
# morvath

EXAMPLE = np.array([[-1, 2], [-2, -1], [-1, -2], [1, 3], [2, 1], [3, 2]])


@pytest.mark.parametrize("sample", [EXAMPLE, np.array([[1.0, -2.0], [-1.5, 2.5], [0.3, -0.1], [2.0, -3.0]])])
def test_projection_does_not_follow_the_data(sample):
    # Two distinct eigenvalues: the flagged outcomes come out at 1/4 each, so the direction is
    # (2^-1/4, 2^-1/4) up to sampling noise, whatever the samples' principal axis.
    out = morvath(sample, 1)
    centred = sample - sample.mean(axis=0)
    assert out.shape == (len(sample), 1) and out.dtype == np.float64
    np.testing.assert_allclose(out[:, 0], 0.5 ** 0.25 * centred.sum(axis=1), atol=0.05)


def test_preprocessing():
    norm_x, cov = M._preprocessing(EXAMPLE)
    centred = EXAMPLE - EXAMPLE.mean(axis=0)
    np.testing.assert_allclose(norm_x, centred)
    np.testing.assert_allclose(cov, centred.T @ centred)  # a plain sum of products


def test_equal_eigenvalues_give_the_row_sums():
    sample = np.array([[1, 0], [-1, 0], [0, 1], [0, -1]])  # product matrix 2 * identity
    np.testing.assert_allclose(morvath(sample, 1)[:, 0], [1, -1, 1, -1])


def test_two_dimensions_return_the_centred_samples():
    for k in (2, 2.0):
        out = morvath(EXAMPLE, k)
        np.testing.assert_allclose(out, EXAMPLE - EXAMPLE.mean(axis=0))
        assert out.dtype == np.float64
    assert morvath(EXAMPLE, True).shape == (6, 1)  # True compares equal to 1
    assert morvath(EXAMPLE, 1.0).shape == (6, 1)


@pytest.mark.parametrize("sample", [np.ones((4, 2)), np.array([[0.1, 0.7]] * 3), np.array([[2.5, -1.0]]),
                                    np.zeros((0, 2))])
def test_identical_samples_give_zeros_without_a_circuit(sample, monkeypatch):
    monkeypatch.setattr(Morvath, "_QMachine", None)  # making a machine would fail
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        warnings.filterwarnings("ignore", "Mean of empty slice")
        warnings.filterwarnings("ignore", "invalid value encountered")
        out = morvath(sample, 1)
    np.testing.assert_array_equal(out, np.zeros((len(sample), 1)))


@pytest.mark.parametrize("k", [0, 3, "1", -1])
def test_bad_k_prints_and_raises(k, capsys, monkeypatch):
    monkeypatch.setattr(Morvath, "_QMachine", None)
    with pytest.raises(ValueError, match="^The K Error!$"):
        morvath(EXAMPLE, k)
    assert capsys.readouterr().out == "The K Error!\n"


@pytest.mark.parametrize("features, k, message", [
    (3, 1, "cannot reshape array of size 9"),
    (4, 3, "only two-feature samples are reduced; sample_A has 4 features"),
    (4, 1, "only two-feature samples are reduced"),
    (1, 1, "cannot reshape array of size 1"),
])
def test_other_feature_counts(features, k, message, capsys):
    sample = np.arange(5.0 * features).reshape(5, features) ** 2
    with pytest.raises(ValueError, match=message):
        morvath(sample, k)
    assert capsys.readouterr().out == ""  # k is not tested


def test_sample_of_the_wrong_kind():
    with pytest.raises(AttributeError):
        morvath([[1, 2], [3, 4]], 1)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        morvath(np.arange(4.0), 1)
    with pytest.raises(ValueError, match="too many values to unpack"):
        morvath(np.zeros((2, 2, 2)), 1)

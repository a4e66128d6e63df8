"""Quantum kernel matrices for classification: the fidelity circuit, its runs and
QuantumKernel_drumlet.evaluate, checked against an independent numpy feature map and
against designed run results."""
import numpy as np
import pytest

import tarvex_alg.QSVM as qsvm_pkg
from tarvex_alg.QSVM import QuantumKernel_drumlet, ostrevin
from tarvex3.core import QCircuit

from helpers import assert_namespace
from reference import final_state

PI = np.pi

# ---------------------------------------------------------------------------
# An independent feature map: Hadamard and phase 2*v[i] on every qubit, then the
# phase theta on every basis state whose bits 0 and 1 differ; two repetitions.

H = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


def feature_state(v, n):
    layer = np.eye(1)
    for i in reversed(range(n)):  # qubit 0 is the least significant bit
        layer = np.kron(layer, np.diag([1, np.exp(2j * v[i])]) @ H)
    idx = np.arange(2 ** n)
    theta = 2.0 * (PI - v[0]) * (PI - v[1])
    ent = np.diag(np.exp(1j * theta * ((idx & 1) != (idx >> 1 & 1))))
    psi = np.zeros(2 ** n, dtype=complex)
    psi[0] = 1
    return ent @ layer @ ent @ layer @ psi


def fidelity(x, y, n):
    return abs(np.vdot(feature_state(y, n), feature_state(x, n))) ** 2


def exact_kernel(a, b, n):
    return np.array([[fidelity(r, c, n) for c in b] for r in a])


def all_zeros_probability(x, y, n):
    return abs(final_state(ostrevin._build_circuit(list(range(n)), n, x, y).operations(), n)[0]) ** 2


# ---------------------------------------------------------------------------
# Loading and help texts

def test_module_names_are_those_of_its_imports():
    assert_namespace(ostrevin, """
        import numpy as np
        from tarvex3.core import CPUQVM, QCircuit, QProg, CNOT, U1, U2, measure
        from tarvex_alg.plugin import *
    """, own=["_build_circuit", "_run_circuit", "QuantumKernel_drumlet"])
    assert ostrevin.__doc__ is None
    assert qsvm_pkg.QuantumKernel_drumlet is QuantumKernel_drumlet


def test_help_texts_and_annotations():
    assert ostrevin._build_circuit.__doc__ == "_build_circuit(qlist, n_qbits, weights_x, weights_y)"
    assert ostrevin._run_circuit.__doc__ == "_run_circuit(n_qbits, weights_x, weights_y)"
    assert QuantumKernel_drumlet.__init__.__doc__ == \
        "QuantumKernel_drumlet.__init__(self, batch_size: int = 100, n_qbits=None) -> None"
    ev = QuantumKernel_drumlet.evaluate.__doc__.split("\n")
    assert ev[0] == "QuantumKernel_drumlet.evaluate(self, x_vec: np.ndarray, y_vec: np.ndarray = None) -> np.ndarray"
    cls = QuantumKernel_drumlet.__doc__.split("\n")
    # The two texts differ only in their first sentence and the import line of the example.
    body = lambda lines: [ln for ln in lines if "import QuantumKernel_drumlet" not in ln]
    assert body(ev[4:]) == body(cls[3:])
    assert "    >>> from tarvex_alg.QSVM import QuantumKernel_drumlet" in cls
    assert "    >>> from tarvex_alg.QSVM.ostrevin import QuantumKernel_drumlet" in ev
    assert QuantumKernel_drumlet.evaluate.__annotations__ == {"x_vec": "np.ndarray", "y_vec": "np.ndarray",
                                                              "return": "np.ndarray"}


# ---------------------------------------------------------------------------
# The fidelity circuit

def gate_list(circuit):
    return [(name, t, c, [round(p, 12) for p in params]) for name, t, c, params, _ in circuit.operations()]


def test_build_circuit_gate_list():
    x, y = (1.0, 2.0), (0.5, 3.0)
    a = 2.0 * (PI - x[0]) * (PI - x[1])
    b = -2.0 * (PI - y[0]) * (PI - y[1])
    q0, q1 = 3, 5

    def s(v):
        return [g for q, vi in ((q0, v[0]), (q1, v[1]))
                for g in (("U2", [q], [], [0.0, PI]), ("U1", [q], [], [2.0 * vi]))]

    def s_inv(v):
        return [g for q, vi in ((q0, v[0]), (q1, v[1]))
                for g in (("U1", [q], [], [-2.0 * vi]), ("U2", [q], [], [0.0, PI]))]

    cnot = ("X", [q1], [q0], [])
    expected = (s(x) + [cnot, ("U1", [q1], [], [a]), cnot] + s(x)
                + [cnot, ("U1", [q1], [], [a]), ("U1", [q1], [], [b]), cnot]
                + s_inv(y) + [cnot, ("U1", [q1], [], [b]), cnot] + s_inv(y))
    got = ostrevin._build_circuit([q0, q1], 2, x, y)
    assert isinstance(got, QCircuit)
    assert gate_list(got) == [(n, t, c, [round(p, 12) for p in ps]) for n, t, c, ps in expected]


@pytest.mark.parametrize("n, qlist, vec, count", [
    (3, [0, 1, 2], (1.0, 2.0, 0.3), 34),
    (1, [0, 1], (1.0, 2.0), 18),          # q[1] gets only the entangling gates
    (2, [0, 1], (1.0, 2.0, 9.0, 9.0), 26),  # further entries are ignored
])
def test_build_circuit_sizes(n, qlist, vec, count):
    ops = ostrevin._build_circuit(qlist, n, vec, vec).operations()
    assert len(ops) == 8 * n + 10 == count
    assert all(q in (0, 1) for op in ops if op[2] for q in op[1] + op[2])  # only q0 and q1 entangled


@pytest.mark.parametrize("x, y, n, expected", [
    ((1.0, 2.0), (2.0, 1.0), 2, 0.784073),
    ((0.0, 0.0), (PI, PI), 2, 0.814841),
    ((PI, PI), (0.0, 0.0), 2, 0.814841),
    ((1.0, 2.0, 0.3), (1.0, 2.0, 0.7), 3, 0.763973),
    ((0.0, 0.0), (PI / 2, 0.0), 2, 0.0),
    ((0.4, 1.1, 2.0), (0.4, 1.1, 2.0), 3, 1.0),
])
def test_circuit_measures_the_feature_state_fidelity(x, y, n, expected):
    assert all_zeros_probability(x, y, n) == pytest.approx(expected, abs=5e-7)
    assert fidelity(x, y, n) == pytest.approx(expected, abs=5e-7)


def test_circuit_fidelity_on_random_vectors():
    rng = np.random.default_rng(7)
    for n in (2, 3, 4):
        x, y = rng.uniform(-2, 4, n), rng.uniform(-2, 4, n)
        assert all_zeros_probability(x, y, n) == pytest.approx(fidelity(x, y, n), abs=1e-12)


def test_run_circuit_counts():
    same = ostrevin._run_circuit(3, np.array([0.3, 1.2, 2.0]), np.array([0.3, 1.2, 2.0]))
    assert same == {"000": 1024}
    orthogonal = ostrevin._run_circuit(2, np.array([0.0, 0.0]), np.array([PI / 2, 0.0]))
    assert "00" not in orthogonal and sum(orthogonal.values()) == 1024
    counts = ostrevin._run_circuit(2, np.array([1.0, 2.0]), np.array([2.0, 1.0]))
    assert sum(counts.values()) == 1024 and all(len(k) == 2 for k in counts)
    assert abs(counts["00"] / 1024 - 0.784073) < 5 * np.sqrt(0.784 * 0.216 / 1024)


@pytest.mark.parametrize("call, exc", [
    (lambda: ostrevin._run_circuit(1, np.array([1.0, 2.0]), np.array([1.0, 2.0])), IndexError),
    (lambda: ostrevin._run_circuit(3, np.array([1.0, 2.0]), np.array([1.0, 2.0])), IndexError),
    (lambda: ostrevin._build_circuit([0, 1], 2.0, (1.0, 2.0), (1.0, 2.0)), TypeError),
    (lambda: ostrevin._build_circuit([0], 1, (1.0, 2.0), (1.0, 2.0)), IndexError),
    (lambda: ostrevin._build_circuit([0, 1], 2, (1.0, "a"), (1.0, 2.0)), TypeError),
    (lambda: ostrevin._build_circuit([0, 1], 2, (1.0, 2.0)), TypeError),
])
def test_circuit_errors(call, exc):
    with pytest.raises(exc):
        call()


# ---------------------------------------------------------------------------
# evaluate on real runs

def sampling_bound(p):
    return 5 * np.sqrt(p * (1 - p) / 1024) + 2e-3


def test_evaluate_symmetric_matches_exact_fidelities():
    rng = np.random.default_rng(3)
    x = rng.uniform(0, PI, (6, 2))
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(x)
    exact = exact_kernel(x, x, 2)
    assert got.shape == (6, 6) and got.dtype == np.float64
    np.testing.assert_allclose(got, got.T, rtol=0, atol=1e-15)
    assert np.all(np.abs(got - exact) <= sampling_bound(exact) + 0.01)  # the projection moves entries a little
    assert np.linalg.eigvalsh(got).min() > -1e-12


def test_evaluate_non_symmetric_matches_exact_fidelities():
    rng = np.random.default_rng(4)
    a, b = rng.uniform(0, PI, (4, 3)), rng.uniform(0, PI, (3, 3))
    b[1] = a[2]  # an equal pair is not run and is exactly 1
    got = QuantumKernel_drumlet(batch_size=5, n_qbits=3).evaluate(a, b)
    exact = exact_kernel(a, b, 3)
    assert got.shape == (4, 3) and got[2, 1] == 1.0
    assert np.all(np.abs(got - exact) <= sampling_bound(exact))


def test_never_all_zeros_gives_the_small_value():
    got = QuantumKernel_drumlet(n_qbits=2).evaluate([[0.0, 0.0]], [[PI / 2, 0.0]])
    assert got.tolist() == [[0.0001]]


def test_columns_beyond_n_qbits_are_run_and_read_all_zeros():
    x = np.array([[0.3, 0.9, 1.0], [0.3, 0.9, 2.0]])
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(x, x + np.array([0, 0, 5.0]))
    np.testing.assert_array_equal(got, np.ones((2, 2)))


def test_n_qbits_beyond_the_columns_raises_index_error():
    with pytest.raises(IndexError):
        QuantumKernel_drumlet(n_qbits=3).evaluate(np.array([[0.1, 0.2], [0.3, 0.4]]))


# ---------------------------------------------------------------------------
# evaluate on designed run results: `_run_circuit` is looked up in the module at each call.

class FakeRuns:
    """Takes the place of _run_circuit in a test: records each call, answers with shots chosen by the test."""

    def __init__(self, shots=lambda r, c: 512, zeros_key="00"):
        self.calls, self.shots, self.key = [], shots, zeros_key

    def __call__(self, n_qbits, r, c):
        self.calls.append((n_qbits, tuple(r), tuple(c)))
        k = self.shots(r, c)
        return {self.key: k, "11": 1024 - k} if k is not None else {"11": 1024}


@pytest.fixture
def fake(monkeypatch):
    runs = FakeRuns()
    monkeypatch.setattr(ostrevin, "_run_circuit", runs)
    return runs


ROWS = np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0], [6.0, 7.0]])


def test_symmetric_runs_the_upper_triangle_in_order(fake):
    fake.shots = lambda r, c: 256
    got = QuantumKernel_drumlet(batch_size=2, n_qbits=2).evaluate(ROWS)
    pairs = [(i, j) for i in range(4) for j in range(i + 1, 4)]
    assert fake.calls == [(2, tuple(ROWS[i]), tuple(ROWS[j])) for i, j in pairs]
    expected = np.full((4, 4), 0.25) + 0.75 * np.eye(4)  # eigenvalues 1.75, 0.75 (three times): already PSD
    np.testing.assert_allclose(got, expected, atol=1e-12)


def test_non_symmetric_runs_every_pair_row_by_row(fake):
    y = ROWS[:3] + 0.5
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(ROWS, y)
    assert [c[1:] for c in fake.calls] == [(tuple(ROWS[i]), tuple(y[j])) for i in range(4) for j in range(3)]
    np.testing.assert_array_equal(got, np.full((4, 3), 0.5))


@pytest.mark.parametrize("batch_size", [1, 3, 100, 10 ** 30])
def test_every_positive_batch_size_gives_the_same_matrix(fake, batch_size):
    fake.shots = lambda r, c: int(r[0] * 10 + c[0] * 3)
    y = ROWS + 1
    got = QuantumKernel_drumlet(batch_size=batch_size, n_qbits=2).evaluate(ROWS, y)
    expected = [[(r[0] * 10 + c[0] * 3) / 1024 for c in y] for r in ROWS]
    np.testing.assert_array_equal(got, expected)
    assert len(fake.calls) == 16


def test_equal_rows_are_not_run(fake):
    x = np.array([[1.0, 2.0], [3.0, 4.0], [1.0, 2.0]])
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(x)
    assert len(fake.calls) == 2  # (0, 1) and (1, 2); (0, 2) is equal
    pre = np.array([[1, 0.5, 1], [0.5, 1, 0.5], [1, 0.5, 1]])
    d, u = np.linalg.eigh(pre)
    np.testing.assert_allclose(got, u @ np.diag(np.maximum(d, 0)) @ u.T, atol=1e-12)

    fake.calls.clear()
    y = np.array([[9.0, 9.0], [3.0, 4.0]])
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(x, y)
    assert got[1, 1] == 1.0 and len(fake.calls) == 5


@pytest.mark.parametrize("y, symmetric", [
    (None, True),
    ("same", True),
    ("copy", True),
    ("changed", False),
])
def test_symmetry_of_the_second_set(fake, y, symmetric):
    x = ROWS.copy()
    second = {"same": x, "copy": x.copy().tolist(), None: None}.get(y)
    if y == "changed":
        second = x.copy()
        second[3, 1] = 9.0
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(x, second)
    assert got.shape == (4, 4)
    assert len(fake.calls) == (6 if symmetric else 13)  # not symmetric: 16 pairs less 3 equal diagonal rows
    if not symmetric:
        assert [got[i, i] for i in range(3)] == [1.0, 1.0, 1.0] and got[3, 3] == 0.5


def test_single_samples(fake):
    assert QuantumKernel_drumlet(n_qbits=2).evaluate(np.array([1.0, 2.0])).tolist() == [[1.0]]
    got = QuantumKernel_drumlet(n_qbits=2).evaluate([1.0, 2.0], [[1.0, 2.0]])  # equal: symmetric
    assert got.tolist() == [[1.0]] and fake.calls == []
    got = QuantumKernel_drumlet(n_qbits=2).evaluate([1.0, 2.0], [[1.0, 2.5], [3.0, 1.0]])
    assert got.tolist() == [[0.5, 0.5]]


def test_nan_rows(fake):
    x = np.array([[0.0, np.nan], [1.0, 2.0]])
    QuantumKernel_drumlet(n_qbits=2).evaluate(x)
    assert len(fake.calls) == 1
    fake.calls.clear()
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(x, x)  # NaN never equals: not symmetric
    assert len(fake.calls) == 3 and got[1, 1] == 1.0


def test_empty_sample_sets(fake):
    assert QuantumKernel_drumlet(n_qbits=2).evaluate(np.zeros((0, 2)), ROWS).shape == (0, 4)
    assert QuantumKernel_drumlet(n_qbits=2).evaluate(np.zeros((0, 2))).shape == (0, 0)
    assert fake.calls == []


def test_settings_are_read_at_every_call(fake):
    k = QuantumKernel_drumlet(n_qbits=2)
    k.evaluate(ROWS[:2])
    k._n_qbits = 3
    fake.key = "000"
    k.evaluate(ROWS[:2])
    assert [c[0] for c in fake.calls] == [2, 3]


# ---------------------------------------------------------------------------
# The projection: the symmetric solver, so repeated eigenvalues keep a valid matrix intact.

def test_projection_keeps_a_psd_matrix_with_repeated_eigenvalues(fake):
    x = np.arange(12.0).reshape(6, 2)
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(x)  # every entry 0.5: eigenvalues 3.5 and 0.5 five times
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, np.full((6, 6), 0.5) + 0.5 * np.eye(6), atol=1e-12)


def test_projection_of_an_indefinite_matrix(fake):
    x = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
    fake.shots = lambda r, c: 1024 if r[0] == 0.0 else None  # K01 = K02 = 1, K12 never reads all zeros
    got = QuantumKernel_drumlet(n_qbits=2).evaluate(x)
    pre = np.array([[1, 1, 1], [1, 1, 0.0001], [1, 0.0001, 1]])
    d, u = np.linalg.eigh(pre)
    assert d.min() < 0
    np.testing.assert_allclose(got, u @ np.diag(np.maximum(d, 0)) @ u.T, atol=1e-12)
    np.testing.assert_allclose(got, got.T, rtol=0, atol=1e-15)
    assert np.linalg.eigvalsh(got).min() > -1e-12 and got[0, 0] != 1.0


# ---------------------------------------------------------------------------
# Errors

def test_fallback_covers_only_a_missing_all_zeros_key(monkeypatch):
    monkeypatch.setattr(ostrevin, "_run_circuit", lambda n, r, c: {"00": 3, "01": None})
    with pytest.raises(TypeError):
        QuantumKernel_drumlet(n_qbits=2).evaluate(ROWS)
    monkeypatch.setattr(ostrevin, "_run_circuit", lambda n, r, c: [1024])
    with pytest.raises(TypeError):
        QuantumKernel_drumlet(n_qbits=2).evaluate(ROWS)

    def boom(n, r, c):
        raise RuntimeError("simulator failed")

    monkeypatch.setattr(ostrevin, "_run_circuit", boom)
    with pytest.raises(RuntimeError, match="simulator failed"):
        QuantumKernel_drumlet(n_qbits=2).evaluate(ROWS)


@pytest.mark.parametrize("value, got", [(True, "bool"), (100.0, "float"), (np.int64(5), "numpy.int64"),
                                        (None, "NoneType")])
def test_batch_size_must_be_an_int(value, got):
    with pytest.raises(TypeError) as e:
        QuantumKernel_drumlet(batch_size=value)
    assert str(e.value) == f"Argument 'batch_size' has incorrect type (expected int, got {got})"


def test_constructor_defaults_and_arguments():
    k = QuantumKernel_drumlet()
    assert (k._batch_size, k._n_qbits) == (100, None)
    assert vars(QuantumKernel_drumlet(7, "anything")) == {"_batch_size": 7, "_n_qbits": "anything"}
    with pytest.raises(TypeError, match="unexpected keyword argument 'shots'"):
        QuantumKernel_drumlet(shots=3)


@pytest.mark.parametrize("batch_size, exc, message", [
    (0, ValueError, "must not be zero"),
    (-1, ValueError, "batch_size must be positive, got -1"),
    (-100, ValueError, "batch_size must be positive, got -100"),
])
def test_batch_sizes_below_one_raise(fake, batch_size, exc, message):
    for second in (None, ROWS + 1):
        with pytest.raises(exc, match=message):
            QuantumKernel_drumlet(batch_size=batch_size, n_qbits=2).evaluate(ROWS, second)
    assert fake.calls == []


def test_evaluate_without_n_qbits_runs_nothing(fake):
    with pytest.raises(TypeError, match="can't multiply sequence by non-int of type 'NoneType'"):
        QuantumKernel_drumlet().evaluate(ROWS)
    assert fake.calls == []


def test_input_shape_messages():
    k = QuantumKernel_drumlet(n_qbits=2)
    cube = np.zeros((2, 2, 2))
    with pytest.raises(ValueError) as e:
        k.evaluate(cube, cube)
    assert str(e.value) == "x_vec must be a 1D or 2D array"
    with pytest.raises(ValueError) as e:
        k.evaluate(ROWS, cube)
    assert str(e.value) == "y_vec must be a 1D or 2D array"
    with pytest.raises(ValueError) as e:
        k.evaluate(ROWS, np.zeros((2, 3)))
    assert str(e.value) == "x_vec and y_vec have incompatible dimensions.\nx_vec has 2 dimensions, but y_vec has 3."
    with pytest.raises(IndexError):
        k.evaluate(5.0)
    with pytest.raises(IndexError):
        k.evaluate(ROWS, 5.0)


def test_help_example_data_set_ships_and_separates(monkeypatch):
    # The help text's example reads the data set shipped in the sub-package's dataset directory, from the
    # sub-package's folder as it finds it.
    import os
    from sklearn.svm import SVC
    import tarvex_alg.QSVM

    monkeypatch.chdir(os.path.dirname(tarvex_alg.QSVM.__file__))
    train_features = np.loadtxt("dataset/qsvm_train_features.txt")
    test_features = np.loadtxt("dataset/qsvm_test_features.txt")
    train_labels = np.loadtxt("dataset/qsvm_train_labels.txt")
    test_labels = np.loadtxt("dataset/qsvm_test_labels.txt")
    samples = np.loadtxt("dataset/qsvm_samples.txt")
    assert train_features.shape == (40, 2) and test_features.shape == (20, 2) and samples.shape[1] == 2
    svc = SVC(kernel=QuantumKernel_drumlet(n_qbits=2).evaluate).fit(train_features, train_labels)
    assert svc.score(test_features, test_labels) >= 0.9

"""Quantum k-means: the swap-test circuit, its distances against the exact swap-test
probability, the k-means loop with its restarts, stopping tests and bounds."""
import importlib

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score

import tarvex_alg.QKmeans as qkmeans_pkg
from tarvex3.core import CPUQVM

from helpers import assert_namespace

Rilbeck = qkmeans_pkg.Rilbeck
mod = importlib.import_module("tarvex_alg.QKmeans.Rilbeck")  # the package attribute is the class

SHOTS = 1024


def exact_value(p, c):
    """(1 - |<a|b>|^2) / 2 for the one-qubit states of two coordinate pairs."""
    def state(v):
        t, ph = (v[1] + 1) * np.pi / 2, (v[0] + 1) * np.pi / 2
        return np.array([np.cos(t / 2), np.exp(1j * ph) * np.sin(t / 2)])
    return (1 - abs(np.vdot(state(p), state(c))) ** 2) / 2


def within_sampling(value, p):
    # Five standard deviations of a 1024-shot frequency, with a floor for p near 0.
    return abs(value - p) <= 5 * np.sqrt(max(p * (1 - p), 1e-3) / SHOTS)


class RecordingVM:
    """Stands in for CPUQVM in the module's globals: keeps the runs, delegates to a real one."""
    runs = []

    def __init__(self):
        self.vm = CPUQVM()

    def run(self, prog, shots):
        RecordingVM.runs.append((prog.operations(), shots))
        self.vm.run(prog, shots)

    def result(self):
        return self.vm.result()


@pytest.fixture
def recorder(monkeypatch):
    RecordingVM.runs = []
    monkeypatch.setattr(mod, "CPUQVM", RecordingVM)
    return RecordingVM.runs


@pytest.fixture
def blobs():
    rng = np.random.default_rng(7)
    centres = np.array([[-0.7, -0.7], [0.7, -0.2], [0.0, 0.8]])
    x = np.vstack([c + 0.06 * rng.standard_normal((20, 2)) for c in centres])
    return x, np.repeat([0, 1, 2], 20)


def test_module_names_are_those_of_its_imports():
    assert_namespace(mod, """
        import numpy as np
        from copy import deepcopy
        from numpy import pi
        from tarvex3.core import CPUQVM, QCircuit, QProg, SWAP, U3, H, measure, draw_qprog
    """, own=["_RilbeckCircuit", "_point_centroid_distances", "Rilbeck"])
    assert Rilbeck is mod.Rilbeck


def test_help_texts_begin_with_signatures():
    assert mod._RilbeckCircuit.__doc__ == "_RilbeckCircuit(theta0, phi0, theta, phi)"
    assert mod._point_centroid_distances.__doc__ == "_point_centroid_distances(point, centroids, k)"
    assert Rilbeck.__init__.__doc__ == "Rilbeck.__init__(self, k=2, tol=0.01)"
    assert Rilbeck.fit.__doc__ == "Rilbeck.fit(self, data)\n\nClassify the input data."
    doc = Rilbeck.__doc__
    assert doc.startswith("Rilbeck(k=2, tol=0.01)\n")
    for fact in ("Cluster center of input data", "Category number of the entered data", "can be complex",
                 "100 restarts", "1000 passes"):
        assert fact in doc


# ---------------------------------------------------------------------------
# _RilbeckCircuit

def test_swap_test_program_gate_by_gate(recorder):
    out = mod._RilbeckCircuit(0.25, 1.5, 2.0, -0.5)
    (ops, shots), = recorder
    assert shots == SHOTS
    assert ops == [("H", [2], [], [], False), ("U3", [0], [], [0.25, 1.5, 0.0], False),
                   ("U3", [1], [], [2.0, -0.5, 0.0], False), ("SWAP", [0, 1], [2], [], False),
                   ("H", [2], [], [], False), ("MEASURE", [2], [], [2], False)]
    assert set(out) <= {"0", "1"} and abs(sum(out.values()) - 1) < 1e-12
    assert all(v * SHOTS == int(v * SHOTS) for v in out.values())  # relative frequencies of 1024 shots


def test_swap_test_keys_equal_and_opposite_states():
    assert mod._RilbeckCircuit(0.7, 1.1, 0.7, 1.1) == {"0": 1.0}  # equal states never read 1
    out = mod._RilbeckCircuit(0.0, 0.3, np.pi, 2.0)
    assert within_sampling(out.get("1", 0), 0.5)


# ---------------------------------------------------------------------------
# _point_centroid_distances

@pytest.mark.parametrize("point, centres", [
    ([0.1, 0.2], [[0.5, -0.3], [-0.9, 0.9], [0.1, 0.2], [0.4, 0.25]]),
    ([-1.0, 0.6], [[1.0, -0.6], [0.0, 0.0]]),
    ([0.3, -1.0, 5.0], [[-0.8, 1.0, -5.0], [0.9, -1.0, 7.0], [0.9, -0.95]]),  # third coordinates ignored
])
def test_distances_match_exact_swap_test_probability(point, centres):
    values = mod._point_centroid_distances(np.array(point), np.array([c[:2] for c in centres]), len(centres))
    assert len(values) == len(centres)
    for value, centre in zip(values, centres):
        assert within_sampling(value, exact_value(point, centre)), (value, centre)


def test_distances_angles_roles_and_order(monkeypatch):
    calls = []
    monkeypatch.setattr(mod, "_RilbeckCircuit", lambda *a: calls.append(a) or {"0": 0.75, "1": 0.25})
    out = mod._point_centroid_distances([0.5, -0.5, 9.0], [[0.0, 1.0], [-1.0, 0.0], [3.0, 3.0]], 2)
    assert out == [0.25, 0.25]
    a = lambda v: (v + 1) * np.pi / 2
    # polar angle from the second coordinate, azimuth from the first; the point goes first
    assert calls == [(a(-0.5), a(0.5), a(1.0), a(0.0)), (a(-0.5), a(0.5), a(0.0), a(-1.0))]


def test_distances_absent_key_is_integer_zero_and_poles_ignore_azimuth():
    out = mod._point_centroid_distances([0.9, -1.0], [[-0.4, -1.0], [0.9, -1.0]], 2)
    assert out == [0, 0] and all(type(v) is int for v in out)
    assert mod._point_centroid_distances([0.2, 1.0], [[-0.7, 1.0]], 1) == [0]
    # a second coordinate of 3 gives the polar angle 2*pi: the state of -1 up to a phase
    assert mod._point_centroid_distances([0.0, 3.0], [[0.5, -1.0]], 1) == [0]
    assert within_sampling(mod._point_centroid_distances([0.4, -1.0], [[-0.6, 1.0]], 1)[0], 0.5)


def test_distances_k_zero_and_bad_input_run_nothing(recorder):
    assert mod._point_centroid_distances([0.0, 0.0], [[1.0, 1.0]], 0) == []
    with pytest.raises(IndexError):
        mod._point_centroid_distances(np.array([0.1]), np.array([[0.0, 0.0]]), 1)
    with pytest.raises(IndexError):
        mod._point_centroid_distances([0.1, 0.2], np.array([[0.0, 0.0]]), 2)
    with pytest.raises(TypeError):
        mod._point_centroid_distances([0.1, 0.2], [[0.0, 0.0], [1.0, 1.0]], 2.0)
    assert recorder == []
    with pytest.raises(TypeError):
        mod._point_centroid_distances([0.1, 0.2], [[0.0, 0.0]])


# ---------------------------------------------------------------------------
# Rilbeck

def test_constructor_stores_settings_untested():
    r = Rilbeck()
    assert (r.K, r.tol) == (2, 0.01)
    r = Rilbeck(tol="x", k=2.5)
    assert (r.K, r.tol) == (2.5, "x")
    with pytest.raises(TypeError):
        Rilbeck(2, 0.1, 3)
    with pytest.raises(TypeError):
        Rilbeck(2).fit()


def test_fit_recovers_separable_clusters(blobs):
    x, labels = blobs
    np.random.seed(11)
    centers, clusters = Rilbeck(3).fit(x)
    assert centers.shape == (3, 2) and clusters.shape == (60,)
    assert adjusted_rand_score(labels, clusters) == 1.0
    for i in range(3):
        np.testing.assert_allclose(centers[i], x[clusters == i].mean(axis=0), atol=1e-15)


def exact_distances(point, centroids, k):
    return [exact_value(point, centroids[i]) for i in range(k)]


def test_fit_stops_when_centres_stop_moving(monkeypatch, blobs):
    x, labels = blobs
    x = np.hstack([x, np.arange(60.0)[:, None]])  # a third column follows the labels, not decides them
    calls = []
    monkeypatch.setattr(mod, "_point_centroid_distances",
                        lambda p, c, k: calls.append(1) or exact_distances(p, c, k))
    np.random.seed(5)
    centers, clusters = Rilbeck(3, tol=1e-9).fit(x)
    assert adjusted_rand_score(labels, clusters) == 1.0
    np.testing.assert_allclose(centers[:, 2], [x[clusters == i, 2].mean() for i in range(3)])
    assert len(calls) == 2 * 60  # the first pass moves the centres, the second finds them settled


def test_fit_with_tol_above_one_returns_initial_draw(recorder, blobs):
    x, _ = blobs
    np.random.seed(3)
    centers, clusters = Rilbeck(3, tol=1.5).fit(x)
    np.random.seed(3)
    np.testing.assert_array_equal(centers, np.random.randn(3, 2) * x.std(axis=0) + x.mean(axis=0))
    assert clusters is None and recorder == []


def test_fit_single_cluster_is_the_column_means(blobs):
    x, _ = blobs
    centers, clusters = Rilbeck(1).fit(x)
    np.testing.assert_allclose(centers, [x.mean(axis=0)])
    assert clusters.tolist() == [0] * 60


def test_fit_restarts_when_a_cluster_empties(monkeypatch, capsys, blobs):
    x, labels = blobs
    passes = []

    def distances(point, centroids, k):
        passes.append(1)
        if len(passes) <= 60:  # the whole first pass: every row nearest centre 0
            return [0] * k
        return exact_distances(point, centroids, k)

    monkeypatch.setattr(mod, "_point_centroid_distances", distances)
    np.random.seed(8)
    centers, clusters = Rilbeck(3, tol=1e-9).fit(x)
    assert capsys.readouterr().out == "CALCULATE ERROR!RECALCULATE!\n"
    assert adjusted_rand_score(labels, clusters) == 1.0
    assert sorted(set(clusters.tolist())) == [0, 1, 2]


def grid(rows, cols=2, poison=None):
    """rows x cols values spread over [-1, 1]; poison = ((i, j), value) replaces one of them."""
    x = np.linspace(-1, 1, rows * cols).reshape(rows, cols)
    if poison:
        x[poison[0]] = poison[1]
    return x


@pytest.mark.parametrize("k, tol, x, message", [
    (0, 0.01, grid(5), "the number of clusters K must be at least 1, got 0"),
    (-2, 0.01, grid(5), "the number of clusters K must be at least 1, got -2"),
    (4, 0.01, grid(3), "data has 3 rows, fewer than the number of clusters K = 4"),
    (2, -0.001, grid(5), "tol must not be negative, got -0.001"),
    (2, float("nan"), grid(5), "tol must be a finite number, got nan"),
    (2, np.inf, grid(5), "tol must be a finite number, got inf"),
    # a non-finite value anywhere, also in a column that never decides a label
    (2, 0.01, grid(5, 3, ((3, 2), np.nan)), "data must hold finite numbers only; data[3, 2] is nan"),
    (2, 0.01, grid(5, 3, ((0, 0), -np.inf)), "data must hold finite numbers only; data[0, 0] is -inf"),
])
def test_fit_rejects_unbounded_settings_before_any_swap_test(recorder, k, tol, x, message):
    state = np.random.get_state()[1].copy()
    with pytest.raises(ValueError) as e:
        Rilbeck(k, tol).fit(x)
    assert str(e.value) == message
    assert recorder == []
    np.testing.assert_array_equal(np.random.get_state()[1], state)


def test_fit_gives_up_after_100_restarts(recorder, capsys):
    # Every second coordinate -1: every state is |0>, every value 0, every row goes to centre 0.
    x = np.array([[-0.5, -1.0], [0.5, -1.0], [0.0, -1.0]])
    with pytest.raises(RuntimeError) as e:
        Rilbeck(2).fit(x)
    assert str(e.value) == ("Rilbeck.fit gave up: an assignment still left a cluster empty after 100 restarts; "
                            "no update had moved the centres")
    assert capsys.readouterr().out == "CALCULATE ERROR!RECALCULATE!\n" * 100
    assert len(recorder) == 101 * 3 * 2


def test_fit_gives_up_after_1000_passes(monkeypatch):
    rng = np.random.default_rng(0)
    monkeypatch.setattr(mod, "_point_centroid_distances", lambda p, c, k: list(rng.random(k)))
    x = np.random.default_rng(1).uniform(-1, 1, (40, 2))
    with pytest.raises(RuntimeError, match=r"^Rilbeck\.fit gave up: the centres did not settle within 1000 "
                                           r"passes; the last update moved the centres by \d"):
        Rilbeck(2, tol=1e-12).fit(x)


def test_fit_input_errors_pass_through(recorder):
    with pytest.raises(IndexError):
        Rilbeck(2).fit(np.zeros(4))
    with pytest.raises(IndexError):
        Rilbeck(1).fit(np.zeros((4, 1)))
    with pytest.raises(TypeError):
        Rilbeck(2.0).fit(np.zeros((4, 2)))
    assert recorder == []

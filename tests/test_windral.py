"""Feature selection: the SPSA optimiser, the weight-preserving circuit, its loss and driver, the plots."""
import itertools
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import reference  # noqa: E402
from tarvex_alg import VoRIV  # noqa: E402
from tarvex_alg.VoRIV import Windral  # noqa: E402
from tarvex_alg.VoRIV import Feature_Selection, GontralOptimizer, control, plot_bar, plot_loss  # noqa: E402


# ---------------------------------------------------------------------------
# Independent references


def reference_probs(fs, para):
    """Bit string (character j = feature j = qubit n-1-j) to probability, from the dense simulator."""
    n = fs.qb_num
    ops = fs.Circuit(list(range(n)), para).operations()
    p = np.abs(reference.apply_ops(np.eye(2 ** n)[0], ops, n)) ** 2
    return {format(i, f"0{n}b"): p[i] for i in range(2 ** n)}


def reference_loss(fs, para):
    """E[x^T Q x] and E[linear . x] over the exact distribution."""
    quad = lin = 0.0
    for key, p in reference_probs(fs, para).items():
        x = np.array([int(ch) for ch in key], dtype=float)
        quad += p * x @ np.asarray(fs.quadratic) @ x
        lin += p * x @ np.asarray(fs.linear)
    return quad, lin


def reference_spsa(f, x0, iters, a=0.1, c=0.1, alpha=0.602, beta=0.101):
    """Textbook SPSA with gains offset by one, drawing from numpy's global generator."""
    x = np.array(x0, dtype=float)
    history = [float(f(x))]
    for k in range(1, iters + 1):
        ak, ck = a / (k + 1) ** alpha, c / (k + 1) ** beta
        d = np.random.choice([-1, 1], size=len(x))
        g = (f(x + ck * d) - f(x - ck * d)) / (2 * ck * d)
        x = x - ak * g
        history.append(float(f(x)))
    return x, history


def expected_gates(qbs, para, select_num):
    """The gate list from the closed-form angle layout: layer L, k-th even pair para[L(n-1)+k],
    k-th odd pair para[L(n-1)+n//2+k]."""
    n = len(qbs)
    gates = [("X", [qbs[i]], [], [], False) for i in range(select_num)]
    for layer in range(n // 2):
        starts = [(t, layer * (n - 1) + k) for k, t in enumerate(range(0, n - 1, 2))]
        starts += [(t, layer * (n - 1) + n // 2 + k) for k, t in enumerate(range(1, n - 1, 2))]
        for t, idx in starts:
            a, b = qbs[t], qbs[t + 1]
            cnot = ("X", [a], [b], [], False)
            gates += [cnot, ("RY", [b], [a], [float(para[idx])], False), cnot]
    return gates


def problem(m, select_num, seed):
    rng = np.random.default_rng(seed)
    c = rng.random((m, m))
    return Feature_Selection((c + c.T) / 2, rng.random(m), select_num)


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_and_help_texts():
    names = set(vars(Windral))
    assert {"plt", "np", "CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY", "parse_quantum_result_dict",
            "QFT", "plot_bar", "plot_loss", "control", "GontralOptimizer", "Feature_Selection"} <= names
    assert Windral.plt is plt and Windral.__doc__ is None
    for name in ("plot_bar", "plot_loss", "control", "GontralOptimizer", "Feature_Selection"):
        assert getattr(VoRIV, name) is getattr(Windral, name)
    signature_lines = {
        plot_bar: "plot_bar(dic)",
        plot_loss: "plot_loss(los)",
        control: "control(qubits1, qubits2, theta)",
        GontralOptimizer: "GontralOptimizer(objective_function, a=0.1, c=0.1, alpha=0.602, beta=0.101, "
                          "max_iters=1000)",
        GontralOptimizer.__init__: "GontralOptimizer.__init__(self, objective_function, a=0.1, c=0.1, "
                                   "alpha=0.602, beta=0.101, max_iters=1000)",
        GontralOptimizer.optimize: "GontralOptimizer.optimize(self, initial_params)",
        Feature_Selection: "Feature_Selection(quadratic, linear, select_num)",
    }
    for obj, line in signature_lines.items():
        assert obj.__doc__.splitlines()[0] == line
    assert "参数" in GontralOptimizer.__init__.__doc__
    for method in ("__init__", "Circuit", "select_key", "get_theory", "cal_loss", "get_his_res"):
        doc = getattr(Feature_Selection, method).__doc__
        assert doc.startswith(f"Feature_Selection.{method}(self, ") and "\n" not in doc


def test_arguments_bind_like_python():
    with pytest.raises(TypeError, match="missing|takes"):
        Feature_Selection([[0]], [0])
    with pytest.raises(TypeError, match="unexpected keyword argument 'k'"):
        control(0, 1, 0.5, k=1)
    fs = Feature_Selection(quadratic=np.zeros((2, 2)), linear=[0, 0], select_num=1)
    assert (fs.qb_num, fs.select_num, fs.l1, fs.l2) == (2, 1, [], [])
    assert list(vars(fs)) == ["quadratic", "linear", "qb_num", "select_num", "l1", "l2"]


# ---------------------------------------------------------------------------
# Circuits


@pytest.mark.parametrize("controls", [0, [0], [0, 2]])
def test_control_is_a_controlled_ry(controls):
    ops = control(controls, 1, 0.3).operations()
    assert ops == [("RY", [1], [0] if controls == 0 else controls, [0.3], False)]


@pytest.mark.parametrize("qbs, select_num, gates", [
    (list(range(6)), 3, 48),
    ([], 0, 0),
    ([4], 1, 1),
    ([0, 1], 1, 4),
    ([2, 0, 1], 2, 8),          # one layer of two blocks, qubits out of order
    ((3, 5, 7, 9), 0, 18),      # two layers of three, any indexable sequence
    (list(range(7)), 5, 5 + 3 * 3 * 6),
])
def test_circuit_gate_lists(qbs, select_num, gates):
    fs = Feature_Selection(None, [0] * len(qbs), select_num)
    para = np.arange(len(qbs) // 2 * len(qbs)) + 0.5  # more angles than read
    ops = fs.Circuit(qbs=qbs, para=para).operations()
    assert len(ops) == gates
    assert ops == expected_gates(list(qbs), para, select_num)


def test_circuit_six_qubit_example_and_short_angle_vector():
    fs = Feature_Selection(None, [0] * 6, 3)
    ops = fs.Circuit(list(range(6)), list(range(18))).operations()
    assert [op[1][0] for op in ops[:3]] == [0, 1, 2]
    pairs = [(op[2][0], op[1][0]) for op in ops[4::3]]  # each RY: (control a, target b)
    assert pairs == [(0, 1), (2, 3), (4, 5), (1, 2), (3, 4)] * 3
    assert [op[3][0] for op in ops[4::3]] == list(range(15))
    with pytest.raises(IndexError):
        fs.Circuit(list(range(6)), list(range(14)))
    assert Feature_Selection(None, [0], 0).Circuit([0], []).operations() == []


@pytest.mark.parametrize("theta", [0.0, 0.8, np.pi, 2.5])
def test_exchange_block_rotates_between_one_hot_states(theta):
    fs = Feature_Selection(None, [0, 0], 1)  # X on qubit 0: (a, b) = (1, 0)
    probs = fs.get_theory([theta])
    assert probs["01"] == pytest.approx(np.cos(theta / 2) ** 2, abs=1e-14)
    assert probs["10"] == pytest.approx(np.sin(theta / 2) ** 2, abs=1e-14)
    assert probs["00"] == probs["11"] == 0.0


@pytest.mark.parametrize("m, select_num, seed", [(4, 2, 1), (5, 2, 2), (7, 3, 3), (8, 5, 4), (6, 0, 5), (5, 5, 6)])
def test_weight_is_preserved_and_distribution_matches_reference(m, select_num, seed):
    fs = Feature_Selection(None, [0] * m, select_num)
    para = np.random.default_rng(seed).uniform(-np.pi, np.pi, m // 2 * (m - 1))
    probs = fs.get_theory(para)
    assert list(probs) == [format(i, f"0{m}b") for i in range(2 ** m)]
    assert all(key.count("1") == select_num for key, p in probs.items() if p > 1e-12)
    assert sum(probs.values()) == pytest.approx(1.0, abs=1e-12)
    ref = reference_probs(fs, para)
    np.testing.assert_allclose([probs[k] for k in ref], list(ref.values()), atol=1e-12)


# ---------------------------------------------------------------------------
# The loss


@pytest.mark.parametrize("m, select_num", [(4, 2), (5, 3), (6, 3)])
def test_cal_loss_matches_numpy_expectation(m, select_num):
    fs = problem(m, select_num, seed=m)
    para = np.random.default_rng(m).uniform(0, np.pi, m // 2 * (m - 1))
    loss = fs.cal_loss(para)
    quad, lin = reference_loss(fs, para)
    assert type(loss) is np.float64
    assert loss == pytest.approx(quad + lin, abs=1e-12)
    assert fs.l2 == [pytest.approx(quad, abs=1e-12)] and fs.l1 == [pytest.approx(-lin, abs=1e-12)]
    fs.cal_loss(para)
    assert len(fs.l1) == len(fs.l2) == 2


def test_cal_loss_edge_cases():
    # All features selected: probability 1 on the all-ones string.
    fs = problem(4, 4, seed=9)
    assert fs.cal_loss(np.zeros(6)) == pytest.approx(fs.quadratic.sum() + fs.linear.sum(), abs=1e-12)
    # Sign of the linear term: the loss is the probability that feature 0 is selected.
    fs = Feature_Selection(np.zeros((3, 3)), [1, 0, 0], 1)
    para = [0.7, 1.9]
    p0 = sum(p for key, p in fs.get_theory(para).items() if key[0] == "1")
    assert 0 < p0 < 1
    assert fs.cal_loss(para) == pytest.approx(p0, abs=1e-14)
    assert fs.l1 == [pytest.approx(-p0, abs=1e-14)] and fs.l2 == [0]
    # A cost of the wrong size fails in numpy before anything is recorded.
    fs = Feature_Selection(np.zeros((2, 2)), [1, 0, 0], 1)
    with pytest.raises(ValueError):
        fs.cal_loss(para)
    assert fs.l1 == fs.l2 == []


# ---------------------------------------------------------------------------
# The selection


def test_select_key_worked_example_and_ranking():
    fs = Feature_Selection(None, [0, 0, 0], 2)
    key, dic = fs.select_key({"011": 0.25, "101": 0.25, "110": 0.5, "111": 0.0})
    assert key == "110" and list(dic.items()) == [("110", 0.5), ("011", 0.25), ("101", 0.25)]

    fs = Feature_Selection(None, [0] * 6, 2)
    keys = ["".join(b) for b in itertools.product("01", repeat=6) if "".join(b).count("1") == 2]
    assert len(keys) == 15
    table = {k: 0.01 * i for i, k in enumerate(keys)}
    table[keys[3]] = 0.12345
    table["111111"] = 0.9  # inadmissible, however likely
    key, dic = fs.select_key(table)
    assert len(dic) == 10 and key == keys[14]
    assert list(dic) == [keys[i] for i in (14, 13, 3, 12, 11, 10, 9, 8, 7, 6)]
    assert dic[keys[14]] == 0.14 and dic[keys[3]] == 0.123

    key, dic = fs.select_key({keys[0]: 0.12345, keys[1]: 0.0})
    assert key == keys[0] and dic == {keys[0]: 0.123, keys[1]: 0.0}
    fs.select_num = 2.0  # compared by equality with the count of ones
    assert fs.select_key({keys[0]: 1.0})[0] == keys[0]


@pytest.mark.parametrize("select_num, table", [(-1, {"00": 1.0}), (2, {"01": 0.5, "10": 0.5}), (3, {})])
def test_select_key_without_admissible_key_raises_value_error(select_num, table):
    fs = Feature_Selection(None, [0, 0], select_num)
    with pytest.raises(ValueError, match=rf"select_num = {select_num} of the 2 features"):
        fs.select_key(table)


# ---------------------------------------------------------------------------
# The optimiser


class Recorder:
    """A deterministic objective that keeps a copy of every point and the object it was given."""

    def __init__(self, result=lambda x: float(np.sum((x - 0.7) ** 2) + np.sin(3 * x[0]))):
        self.result = result
        self.points, self.objects = [], []

    def __call__(self, x):
        self.points.append(np.array(x))
        self.objects.append(x)
        return self.result(x)


def test_optimiser_matches_reference_spsa():
    settings = dict(a=0.3, c=0.2, alpha=0.7, beta=0.15)
    start = np.array([0.1, -0.4, 1.2, 0.0])
    np.random.seed(42)
    params, history = GontralOptimizer(Recorder(), max_iters=60, **settings).optimize(start)
    np.random.seed(42)
    ref_params, ref_history = reference_spsa(Recorder(), start, 60, **settings)
    np.testing.assert_allclose(params, ref_params, rtol=0, atol=1e-13)
    np.testing.assert_allclose(history, ref_history, rtol=0, atol=1e-13)
    assert len(history) == 61 and all(type(h) is float for h in history)
    assert history[-1] < history[0]
    np.testing.assert_array_equal(start, [0.1, -0.4, 1.2, 0.0])


def test_optimiser_first_step_with_defaults():
    f = Recorder(lambda x: float(x @ np.array([1.0, -2.0, 0.5])))
    start = np.array([0.2, 0.4, 0.6])
    np.random.seed(5)
    params, history = GontralOptimizer(f, max_iters=1).optimize(start)
    assert len(f.points) == 4 and len(history) == 2
    np.testing.assert_array_equal(f.points[0], start)
    delta = (f.points[1] - start) / 0.0932386
    np.testing.assert_allclose(np.abs(delta), 1.0, atol=1e-6)
    np.testing.assert_allclose(f.points[2], start - 0.0932386 * delta, atol=1e-7)
    grad = (f.result(f.points[1]) - f.result(f.points[2])) / (2 * 0.0932386 * delta)
    np.testing.assert_allclose(params, start - 0.0658840 * grad, atol=1e-6)
    np.testing.assert_array_equal(f.points[3], params)
    # Every evaluation gets an array of its own: a copy of the start and of the new point, or a
    # fresh perturbed point; none is the caller's array or the returned one.
    assert all(o is not start and o is not params for o in f.objects)


@pytest.mark.parametrize("max_iters", [0, -3, -10 ** 30])
def test_optimiser_without_steps_returns_the_start_itself(max_iters):
    f = Recorder(lambda x: np.int64(3))
    start = np.array([1.0, 2.0])
    params, history = GontralOptimizer(f, max_iters=max_iters).optimize(start)
    assert params is start and history == [3.0] and type(history[0]) is float
    assert len(f.points) == 1 and f.objects[0] is not start


def test_optimiser_repeatable_empty_vector_and_last_iterate():
    f = lambda x: float(np.sum(x ** 2))  # noqa: E731
    runs = []
    for _ in range(2):
        np.random.seed(3)
        runs.append(GontralOptimizer(f, a=5.0, max_iters=8).optimize(np.array([1.0, -1.0])))
    np.testing.assert_array_equal(runs[0][0], runs[1][0])
    assert runs[0][1] == runs[1][1]
    # An overshooting gain: the history rises, and the last iterate is returned regardless.
    params, history = runs[0]
    assert history[-1] > min(history) and history[-1] == f(params)
    calls = Recorder(lambda x: 1.5)
    params, history = GontralOptimizer(calls, max_iters=4).optimize(np.array([]))
    assert len(calls.points) == 13 and history == [1.5] * 5 and params.shape == (0,)


@pytest.mark.parametrize("c", [0, 0.0, np.float64(0), np.array([0.1, 0.0])])
def test_optimiser_rejects_zero_perturbation(c):
    with pytest.raises(ValueError, match="c must not be 0"):
        GontralOptimizer(len, c=c)
    opt = GontralOptimizer(len, 0.2, np.array([0.1, 0.3]), 0.5, 0.1, 7)
    assert [opt.a, opt.alpha, opt.beta, opt.max_iters] == [0.2, 0.5, 0.1, 7]
    assert list(vars(opt)) == ["objective_function", "a", "c", "alpha", "beta", "max_iters"]


def test_optimiser_errors_propagate():
    with pytest.raises(TypeError):
        GontralOptimizer(len).optimize(3.0)  # no length
    f = Recorder(lambda x: 1.0)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        GontralOptimizer(f, max_iters=2.5).optimize(np.zeros(2))
    assert len(f.points) == 1  # the first evaluation ran
    with pytest.raises(OverflowError, match=f"max_iters {10 ** 30} is too large"):
        GontralOptimizer(f, max_iters=10 ** 30).optimize(np.zeros(2))
    assert len(f.points) == 2  # refused where the loop starts, after the first evaluation
    with pytest.raises(TypeError):
        GontralOptimizer(lambda x: None).optimize(np.zeros(2))


@pytest.mark.parametrize("value, expected", [
    ("1.5", [1.5]), (np.float32(0.25), [0.25]),
    ("abc", (ValueError, "could not convert string to float: 'abc'")),
    (1j, (TypeError, "must be real number, not complex")),
    (np.complex128(2.0), (TypeError, "must be real number, not numpy.complex128")),
])
def test_history_reads_the_objective_as_float_does(value, expected):
    optimize = GontralOptimizer(lambda x: value, max_iters=0).optimize
    if isinstance(expected, list):
        assert optimize(np.zeros(2))[1] == expected
    else:
        with pytest.raises(expected[0], match=re.escape(expected[1])):
            optimize(np.zeros(2))


# ---------------------------------------------------------------------------
# The driver


def test_get_his_res_follows_reference_spsa_on_the_exact_loss():
    fs = problem(4, 2, seed=11)
    ini = np.random.default_rng(11).random(8) * np.pi
    his, choice, dic = fs.get_his_res(ini)
    assert len(his) == 201 and len(fs.l1) == len(fs.l2) == 601
    assert all(h == float(fs.l2[3 * k] - fs.l1[3 * k]) for k, h in enumerate(his))

    np.random.seed(1234)
    params, ref_his = reference_spsa(lambda p: sum(reference_loss(fs, p)), ini, 200)
    np.testing.assert_allclose(his, ref_his, rtol=0, atol=1e-10)
    probs = reference_probs(fs, params)
    best = max((k for k in probs if k.count("1") == 2), key=probs.get)
    assert choice == [int(ch) for ch in best] and next(iter(dic)) == best
    assert dic[best] == round(probs[best], 3)

    # Reseeded on every call: the same triple again, and the histories keep growing.
    assert fs.get_his_res(ini) == (his, choice, dic)
    assert len(fs.l1) == len(fs.l2) == 1202


def test_get_his_res_selects_the_cheapest_features():
    # Features 1 and 3 are free, the others costly: training moves the weight onto them.
    linear = np.array([3.0, 0.0, 3.0, 0.0])
    fs = Feature_Selection(np.zeros((4, 4)), linear, 2)
    his, choice, dic = fs.get_his_res(np.full(8, 0.3))
    assert choice == [0, 1, 0, 1] and his[-1] < his[0]


def test_get_his_res_select_none():
    fs = problem(4, 0, seed=2)
    his, choice, dic = fs.get_his_res(np.zeros(8))
    assert his == [0.0] * 201 and choice == [0, 0, 0, 0] and dic == {"0000": 1.0}


@pytest.mark.parametrize("select_num", [-1, 5, 10 ** 30, -10 ** 30])
def test_get_his_res_without_admissible_key_fails_before_simulating(select_num):
    fs = problem(4, select_num, seed=3)
    np.random.seed(99)
    with pytest.raises(ValueError, match=rf"select_num = {select_num} of the 4 features"):
        fs.get_his_res(np.zeros(8))
    assert fs.l1 == fs.l2 == []
    fs.select_num = 2.5
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        fs.get_his_res(np.zeros(8))


# ---------------------------------------------------------------------------
# Plots


@pytest.fixture
def shown(monkeypatch):
    """Replaces pyplot.show by a recorder of what the current axes hold when shown."""
    seen = []

    def show(*args, **kwargs):
        ax = plt.gca()
        seen.append({
            "colors": [matplotlib.colors.to_hex(p.get_facecolor()) for p in ax.patches],
            "heights": [p.get_height() for p in ax.patches],
            "labels": [t.get_text() for t in ax.get_xticklabels()],
            "lines": [(list(line.get_xdata()), list(line.get_ydata())) for line in ax.get_lines()],
        })

    monkeypatch.setattr(plt, "show", show)
    yield seen
    plt.close("all")


def figure_is_clear():
    return plt.gcf().axes == []


@pytest.mark.parametrize("dic, colors", [
    ({"a": 0.2, "b": 0.5, "c": 0.5}, ["blue", "red", "blue"]),
    ({"110": 0.7}, ["red"]),
    ({"x": 3, "y": 1, "z": 2}, ["red", "blue", "blue"]),
])
def test_plot_bar(shown, dic, colors):
    assert plot_bar(dic) is None
    assert len(shown) == 1 and figure_is_clear()
    assert shown[0]["colors"] == [matplotlib.colors.to_hex(c) for c in colors]
    assert shown[0]["heights"] == list(dic.values())
    assert shown[0]["labels"] == list(dic)


def test_plot_loss(shown):
    assert plot_loss([3.0, 2.0]) is None
    assert shown[-1]["lines"] == [([1, 2], [3.0, 2.0])] and figure_is_clear()
    plot_loss(np.array([0.5, 0.25, 0.125]))
    assert shown[-1]["lines"] == [([1, 2, 3], [0.5, 0.25, 0.125])] and figure_is_clear()
    plot_loss([])
    assert shown[-1]["lines"] == [([], [])] and figure_is_clear()


def test_plot_errors_before_drawing(shown):
    with pytest.raises(ValueError):
        plot_bar({})
    with pytest.raises(TypeError):
        plot_loss(5)
    assert shown == [] and figure_is_clear()

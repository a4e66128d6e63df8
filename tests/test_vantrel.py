"""Amplitude estimation: the canonical estimator Vantrel and the iterative IVantrel."""
import math
import re
import sys
import warnings

import numpy as np
import pytest

from tarvex3.core import QCircuit, QProg, RX, RY, X, Z
from tarvex_alg import Vantrel as vantrel_pkg
from tarvex_alg.Vantrel import IVantrel, Vantrel

vmod = sys.modules["tarvex_alg.Vantrel.Vantrel"]  # the package's attribute of that name is the class

TWO_PI = 2 * math.pi


def example_cir(qlist):
    """RY(q0, pi/3) then X(q1) controlled by q0: P(q0=1 and q1=1) = P(q1=1) = 0.25."""
    cir = QCircuit()
    cir << RY(qlist[0], np.pi / 3) << X(qlist[1]).control([qlist[0]])
    return cir


def product_prep(probs):
    """A preparation with independent qubits: qubit i reads 1 with probability probs[i]."""
    angles = [2 * math.asin(math.sqrt(p)) for p in probs]

    def f(qlist):
        cir = QCircuit()
        for q, a in zip(qlist, angles):
            cir << RY(q, a)
        return cir

    return f


@pytest.fixture(autouse=True)
def _quiet_numpy():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


# ------------------------------------------------------------------ the module


def test_module_offers_both_estimators():
    assert vantrel_pkg.Vantrel is Vantrel is vmod.Vantrel
    assert vantrel_pkg.IVantrel is IVantrel
    for name in ("CPUQVM", "QCircuit", "QProg", "X", "H", "Z", "RX", "np", "pi", "Grover", "amp_operator",
                 "Union", "List", "QFT", "measure_all"):
        assert hasattr(vmod, name), name


@pytest.mark.parametrize("method, first_line", [
    (Vantrel.__init__, "Vantrel.__init__(self, operator_in=None, int qnumber: int = 0, "
                       "res_index: Union[int, List[int]] = -1, double epsilon: float = 1e-3, "
                       "unicode target_state: str = u'1')"),
    (Vantrel.__del__, "Vantrel.__del__(self)"),
    (Vantrel._Q_cir, "Vantrel._Q_cir(self, q_operator)"),
    (Vantrel.run, "Vantrel.run(self)"),
    (IVantrel.__init__, "IVantrel.__init__(self, operator_in=None, int qnumber: int = 0, "
                        "int res_index: int = -1, double epsilon: float = 1e-3)"),
    (IVantrel.__del__, "IVantrel.__del__(self)"),
    (IVantrel.run, "IVantrel.run(self)"),
    (IVantrel._measure, "IVantrel._measure(self, int k: int, int n_round: int) -> int"),
    (IVantrel._findnextk, "IVantrel._findnextk(self, int k_i: int, double theta_l: float, "
                          "double theta_u: float, up: bool) -> (int, bool)"),
    (IVantrel._chernoff_confint, "IVantrel._chernoff_confint(self, double value: float, int shots: int, "
                                 "int max_rounds: int)"),
])
def test_help_texts_begin_with_signature(method, first_line):
    assert method.__doc__.split("\n")[0] == first_line


def test_help_texts_of_classes_and_runs():
    assert Vantrel.__init__.__doc__ == Vantrel.__init__.__doc__.split("\n")[0]
    for text in ("Operator/Circuit of the estimated qubits state.", "The number of all qubits used in circuit.",
                 "The index of the estimated qubit(s).", "Estimated precision, i.e. the minimum error.",
                 "Estimated target state.", "2002", "0.24294862790338914"):
        assert text in Vantrel.__doc__
    assert "Run the quantum amplitude estimation algorithm." in Vantrel.run.__doc__
    assert "A probability value as the amplitude estimation result." in Vantrel.run.__doc__
    assert "iterative quantum amplitude estimation" in IVantrel.__doc__
    assert "0.25735228001322236" in IVantrel.run.__doc__ and "0.25735228001322236" in IVantrel.__doc__


def test_annotations():
    assert Vantrel.__init__.__annotations__ == {
        "qnumber": "int", "res_index": "Union[int, List[int]]", "epsilon": "float", "target_state": "str"}
    assert IVantrel.__init__.__annotations__ == {"qnumber": "int", "res_index": "int", "epsilon": "float"}
    assert IVantrel._measure.__annotations__ == {"k": "int", "n_round": "int", "return": "int"}
    assert IVantrel._findnextk.__annotations__ == {
        "k_i": "int", "theta_l": "float", "theta_u": "float", "up": "bool", "return": "(int, bool)"}
    assert IVantrel._chernoff_confint.__annotations__ == {"value": "float", "shots": "int", "max_rounds": "int"}
    assert IVantrel.run.__annotations__ == {} and Vantrel.run.__annotations__ == {}
    # Bound methods reach the same attributes.
    est = IVantrel(example_cir, 2)
    assert est._measure.__annotations__["return"] == "int"


# --------------------------------------------------------------------- Vantrel


@pytest.mark.parametrize("epsilon, m", [(0.5, 1), (0.1, 4), (0.01, 7), (0.001, 10), (2.0 ** -14, 14), (1, 0)])
def test_vantrel_counting_qubits(epsilon, m):
    assert Vantrel(example_cir, 2, epsilon=epsilon).n_anc == m


def test_vantrel_rejects_epsilon_below_limit():
    with pytest.raises(ValueError, match="^Require lower epsilon$"):
        Vantrel(example_cir, 2, epsilon=2.0 ** -14 * 0.999)


def test_vantrel_attributes_and_defaults():
    est = Vantrel()
    assert list(est.__dict__) == ["operator", "epsilon", "qnumber", "machine_type", "machine", "n_anc",
                                  "max_anc_qubits", "res_index", "target_state"]
    assert (est.n_anc, est.res_index, est.target_state, est.machine_type, est.max_anc_qubits) == (
        10, [-1], "1", "CPU", 14)
    assert type(est.epsilon) is float and est.operator is None
    with pytest.raises(IndexError):
        est.run()  # no work qubit for index -1
    idx = [0, 1]
    assert Vantrel(example_cir, 2, idx, 0.1, "11").res_index is idx
    assert Vantrel(example_cir, 2, 1).res_index == [1]
    assert Vantrel(example_cir, 2, np.int64(1)).res_index == [1]


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(qnumber=True), TypeError, "Argument 'qnumber' has incorrect type (expected int, got bool)"),
    (dict(qnumber=2, target_state=b"1"), TypeError,
     "Argument 'target_state' has incorrect type (expected str, got bytes)"),
    (dict(qnumber=2, target_state=None), TypeError,
     "Argument 'target_state' has incorrect type (expected str, got NoneType)"),
    (dict(qnumber=2, res_index=(0, 1), target_state="11"), ValueError,
     "the length of res_index and target_state not equal"),
    (dict(qnumber=2, res_index=[0, 1]), ValueError, "the length of res_index and target_state not equal"),
    (dict(qnumber=2, epsilon="x"), TypeError, "must be real number, not str"),
    # log2(epsilon) has no integer value: the error names the argument, no OverflowError
    (dict(qnumber=2, epsilon=0), ValueError, "epsilon must be a finite number greater than 0, got 0.0"),
    (dict(qnumber=2, epsilon=-0.1), ValueError, "epsilon must be a finite number greater than 0, got -0.1"),
    (dict(qnumber=2, epsilon=float("nan")), ValueError, "epsilon must be a finite number greater than 0, got nan"),
    (dict(qnumber=2, epsilon=float("inf")), ValueError, "epsilon must be a finite number greater than 0, got inf"),
    (dict(bogus=1), TypeError, "__init__() got an unexpected keyword argument 'bogus'"),
])
def test_vantrel_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        Vantrel(example_cir, **kwargs)
    if message:
        assert message in str(info.value)


def test_vantrel_binding_messages():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 6 positional arguments \(7 given\)$"):
        Vantrel(example_cir, 2, [0, 1], 0.01, "11", 5)
    with pytest.raises(TypeError, match=r"^__init__\(\) got multiple values for keyword argument 'qnumber'$"):
        Vantrel(example_cir, 2, qnumber=2)
    est = Vantrel(example_cir, 2, [0, 1], 0.1, "11")
    with pytest.raises(TypeError, match=r"^run\(\) takes exactly 1 positional argument \(2 given\)$"):
        est.run(1)
    with pytest.raises(TypeError, match=r"^_Q_cir\(\) takes exactly 2 positional arguments \(1 given\)$"):
        est._Q_cir()


def test_vantrel_help_example_every_run():
    est = Vantrel(operator_in=example_cir, qnumber=2, epsilon=0.01, res_index=[0, 1], target_state="11")
    first = est.run()
    assert type(first) is np.float64
    assert first == 0.24294862790338914 == np.sin(21 * np.pi / 128) ** 2
    assert est.run() == first


def test_vantrel_target_zeros():
    est = Vantrel(operator_in=example_cir, qnumber=2, epsilon=0.01, res_index=[0, 1], target_state="00")
    assert est.run() == np.sin(43 * np.pi / 128) ** 2


def test_vantrel_mirror_outcomes_give_one_value():
    """y and 2^m - y have equal exact probabilities; whichever rounding puts on top,
    the estimate is the same number."""

    class Machine:
        def __init__(self, winner):
            self.winner = winner

        def run(self, prog, shots):
            assert shots == 1000

        def result(self):
            return self

        def get_prob_dict(self, qubits):
            probs = {format(y, "07b"): 0.0 for y in range(128)}
            probs[format(21, "07b")] = 0.4
            probs[format(107, "07b")] = 0.4
            probs[format(self.winner, "07b")] += 1e-16
            return probs

    for winner in (21, 107):
        est = Vantrel(example_cir, 2, [0, 1], 0.01, "11")
        est.machine = Machine(winner)
        assert est.run() == 0.24294862790338914


@pytest.mark.parametrize("probs, res_index, target_state", [
    ([0.3, 0.6, 0.8], [0, 2], "10"),   # qubit 2 reads 1 and qubit 0 reads 0
    ([0.3, 0.6, 0.8], [2, 0], "10"),   # entry order does not matter
    ([0.3, 0.6, 0.8], [1], "0"),
    ([0.3, 0.6, 0.8], 0, "a"),          # any character but "0" asks for 1
    ([0.7, 0.4], [0, 0], "11"),        # a repeated entry counts once
    ([0.15], -1, "1"),                 # one work qubit: the reflection has no control
])
def test_vantrel_estimates_product_states(probs, res_index, target_state):
    eps = 0.01
    est = Vantrel(product_prep(probs), len(probs), res_index, eps, target_state)
    idx = res_index if isinstance(res_index, list) else [res_index]
    targets = sorted(set(range(len(probs))[i] for i in idx))
    truth = 1.0
    for j, q in enumerate(reversed(targets)):
        p = probs[q]
        truth *= (1 - p) if target_state[j] == "0" else p
    m = est.n_anc
    # Phase estimation resolves theta to pi/2^m; the estimate's error is at most
    # 2*pi*sqrt(a(1-a))/2^m + (pi/2^m)^2.
    bound = 2 * math.pi * math.sqrt(truth * (1 - truth)) / 2 ** m + (math.pi / 2 ** m) ** 2
    assert abs(est.run() - truth) <= bound


def test_vantrel_builder_calls_per_run():
    calls = []

    def f(qlist):
        calls.append(list(qlist))
        return example_cir(qlist)

    est = Vantrel(f, 2, [0, 1], 0.1, "11")
    est.run()
    m = est.n_anc
    assert len(calls) == 2 * (2 ** m - 1) + 1
    assert all(c == [0, 1] for c in calls)


def test_vantrel_without_counting_qubit_raises():
    with pytest.raises(ValueError, match="counting qubit"):
        Vantrel(example_cir, 2, -1, 1.0, "1").run()


def _ops(cir):
    return cir.operations()


@pytest.mark.parametrize("target_state", ["11", "01"])
def test_q_cir_gate_list(target_state):
    est = Vantrel(example_cir, 2, [0, 1], 0.01, target_state)
    layer = QCircuit()
    if target_state == "01":
        layer << X(1)
    expected = QCircuit()
    expected << Z(1).control([0]) << RX(1, TWO_PI) << layer << example_cir([0, 1]).dagger()
    expected << X(0) << Z(1).control([0]) << RX(1, TWO_PI).control([0]) << X(0)
    expected << example_cir([0, 1]) << layer
    assert _ops(est._Q_cir([0, 1])) == _ops(expected)


def test_q_cir_single_target_and_single_qubit():
    f = product_prep([0.2, 0.3, 0.4])
    est = Vantrel(f, 3, 1, 0.01, "1")
    expected = QCircuit()
    expected << Z(1) << RX(1, TWO_PI) << f([0, 1, 2]).dagger() << X(0) << X(2)
    expected << Z(1).control([0, 2]) << RX(1, TWO_PI).control([0, 2]) << X(0) << X(2) << f([0, 1, 2])
    assert _ops(est._Q_cir([0, 1, 2])) == _ops(expected)

    g = product_prep([0.2])
    one = Vantrel(g, 1, 0, 0.01, "1")
    expected = QCircuit()
    expected << Z(0) << RX(0, TWO_PI) << g([0]).dagger() << Z(0) << RX(0, TWO_PI) << g([0])
    assert _ops(one._Q_cir([0])) == _ops(expected)


def test_q_cir_rewraps_replaced_res_index():
    est = Vantrel(example_cir, 2, [0, 1], 0.01, "11")
    est.res_index = 1
    est.target_state = "1"
    est._Q_cir([0, 1])
    assert est.res_index == [1]


# -------------------------------------------------------------------- IVantrel


def test_ivantrel_attributes():
    f = example_cir
    est = IVantrel(operator_in=f, qnumber=2, epsilon=0.01, res_index=-1)
    assert list(est.__dict__) == ["epsilon", "alpha", "method", "ratio", "qnumber", "res_index", "machine_type",
                                  "n_sum", "machine", "qlist", "clist", "operatorA", "a_l", "a_u", "N_max", "draw"]
    assert (est.alpha, est.method, est.ratio, est.machine_type, est.n_sum, est.draw) == (
        0.05, "cher", 2.0, "CPU", 0, False)
    assert est.qlist == [0, 1] and est.clist == [0, 1] and est.qlist is not est.clist
    assert est.operatorA is f and est.a_l == 0 and type(est.a_l) is int


@pytest.mark.parametrize("epsilon, n_max", [(0.01, 574.4495), (0.001, 618.4785)])
def test_ivantrel_n_max(epsilon, n_max):
    est = IVantrel(example_cir, 2, -1, epsilon)
    assert type(est.N_max) is np.float64
    # Closed form, in plain floats.
    ref = 32 / (1 - 2 * math.sin(math.pi / 14)) ** 2 * math.log(
        (2 / 0.05) * math.log(math.pi / 4 / epsilon) / math.log(2.0))
    assert est.N_max == pytest.approx(ref, rel=1e-14)
    assert est.N_max == pytest.approx(n_max, abs=1e-4)
    est.epsilon = 0.5
    assert est.N_max == pytest.approx(n_max, abs=1e-4)  # derived once


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(qnumber=True), TypeError, "Argument 'qnumber' has incorrect type (expected int, got bool)"),
    (dict(qnumber=2, res_index=None), TypeError, "Argument 'res_index' has incorrect type (expected int, got NoneType)"),
    (dict(qnumber=2, res_index=1.0), TypeError, "Argument 'res_index' has incorrect type (expected int, got float)"),
    # 0.75 and above ran no round (or no shot) and returned 0.5 for any operator; below 1e-5 the
    # highest power grows past 40,000 operators in one program (1e-12 ended in std::bad_alloc).
    (dict(qnumber=2, epsilon=0), ValueError, "epsilon must be at least 1e-05 and below 0.75, got 0.0"),
    (dict(qnumber=2, epsilon=math.pi / 4), ValueError, "epsilon must be at least 1e-05 and below 0.75, got "
                                                       "0.7853981633974483"),
    (dict(qnumber=2, epsilon=0.75), ValueError, "epsilon must be at least 1e-05 and below 0.75, got 0.75"),
    (dict(qnumber=2, epsilon=0.78), ValueError, "epsilon must be at least 1e-05 and below 0.75, got 0.78"),
    (dict(qnumber=2, epsilon=1e-12), ValueError, "epsilon must be at least 1e-05 and below 0.75, got 1e-12"),
    (dict(qnumber=2, epsilon=-1), ValueError, "epsilon must be at least 1e-05 and below 0.75, got -1.0"),
    (dict(qnumber=2, epsilon=float("nan")), ValueError, "epsilon must be at least 1e-05 and below 0.75, got nan"),
    (dict(qnumber=2, epsilon=[1]), TypeError, "must be real number, not list"),
])
def test_ivantrel_constructor_errors(kwargs, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        IVantrel(example_cir, **kwargs)


@pytest.fixture
def est():
    return IVantrel(example_cir, 2, -1, 0.01)


@pytest.mark.parametrize("args, expected", [
    ((0, 0.0, 0.25, True), (0, True)),
    ((0, 0.1, 0.11, True), (12, True)),
    ((0, 0.2, 0.22, True), (4, False)),
    ((2, 0.05, 0.1, False), (2, False)),
    ((0, 0, 0.25, True), (0, True)),
])
def test_findnextk(est, args, expected):
    result = est._findnextk(*args)
    assert result == expected and type(result) is tuple and type(result[0]) is int


def test_findnextk_returns_received_objects(est):
    flag = object()
    k_i = 2
    out = est._findnextk(k_i, 0.05, 0.1, flag)
    assert out[0] is k_i and out[1] is flag


def test_findnextk_errors(est):
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        est._findnextk(0, 0.3, 0.3, True)
    with pytest.raises(TypeError, match=r"^Argument 'k_i' has incorrect type \(expected int, got bool\)$"):
        est._findnextk(True, 0.1, 0.2, True)
    est.ratio = 1
    with pytest.raises(ValueError, match="^ratio must be larger than 1$"):
        est._findnextk(0, 0.3, 0.3, True)  # checked before the division


@pytest.mark.parametrize("args, lower, upper", [
    ((0.5, 100, 6), 0.334461, 0.665539),
    ((0.02, 33, 6), 0, 0.308167),
    ((0.99, 33, 6), 0.701833, 1),
    ((0.5, 0, 6), 0, 1),
])
def test_chernoff_confint(est, args, lower, upper):
    lo, hi = est._chernoff_confint(*args)
    assert lo == pytest.approx(lower, abs=1e-6) and hi == pytest.approx(upper, abs=1e-6)
    for bound, value in ((lo, lower), (hi, upper)):
        if value in (0, 1):
            assert type(bound) is int


def test_chernoff_confint_argument_types(est):
    with pytest.raises(TypeError, match=r"^Argument 'shots' has incorrect type \(expected int, got float\)$"):
        est._chernoff_confint(0.5, 10.0, 6)
    assert est._chernoff_confint(np.float32(0.5), 100, 6)[0] == pytest.approx(0.334461, abs=1e-6)


class ScriptedCounts(IVantrel):
    """Deterministic rounds: the count is the expected number of ones, rounded down,
    and every round's power, shots and interval are recorded."""

    def __init__(self, prob, epsilon):
        theta = math.asin(math.sqrt(prob))
        super().__init__(product_prep([prob]), 1, 0, epsilon)
        self.theta = theta
        self.rounds = []
        self.bounds = []

    def _findnextk(self, k_i, theta_l, theta_u, up):
        out = super()._findnextk(k_i, theta_l, theta_u, up)
        self.rounds.append({"width": theta_u - theta_l, "k": out[0]})
        return out

    def _measure(self, k, n_round):
        self.rounds[-1]["shots"] = n_round
        return int(n_round * math.sin((2 * k + 1) * self.theta) ** 2)

    def _chernoff_confint(self, value, shots, max_rounds):
        self.bounds.append((value, shots))
        return super()._chernoff_confint(value, shots, max_rounds)


def reference_shots(width, K, epsilon, n_max, l_max, rounds_m):
    """The round's shot count, in plain floats."""
    e = width * math.pi / 2
    n = int(1.5 * rounds_m * math.log(math.log(math.pi / (4 * min(e, math.pi / 8))) / math.log(2.0) * 40))
    n = min(n, int(n_max))
    if K > int(l_max / epsilon) + 1:
        return int(n * l_max / epsilon / K / 10) + 1
    return n


@pytest.mark.parametrize("epsilon, rounds_m, l_max_approx, first", [(0.01, 6, 0.380802, 33), (0.001, 9, 0.380555, 49)])
def test_shot_schedule(epsilon, rounds_m, l_max_approx, first):
    assert reference_shots(0.02, 50, 0.01, 574.45, 0.380802, 6) == 4
    assert reference_shots(0.02, 2, 0.01, 574.45, 0.380802, 6) == 47
    run = ScriptedCounts(0.3, epsilon)
    assert rounds_m == int(math.log(math.pi / 8 / epsilon) / math.log(2.0)) + 1
    l_max = math.asin((2 / run.N_max * math.log(2 * rounds_m / 0.05)) ** 0.25)
    assert l_max == pytest.approx(l_max_approx, abs=1e-6)
    run.run()
    assert run.rounds[0] == {"width": 0.25, "k": 0, "shots": first}
    assert len(run.rounds) >= 3
    for r in run.rounds:
        K = 4 * r["k"] + 2
        assert r["shots"] == reference_shots(r["width"], K, epsilon, run.N_max, l_max, rounds_m)
    assert run.n_sum == sum(r["shots"] for r in run.rounds)


def test_pooling_and_bound_shots():
    class Script(ScriptedCounts):
        powers = [0, 1, 3, 3, 3]
        counts = [5, 2, 7, 4, 6]

        def _findnextk(self, k_i, theta_l, theta_u, up):
            i = len(self.rounds)
            if i == len(self.powers):
                raise StopIteration
            self.rounds.append({"k": self.powers[i]})
            return self.powers[i], True

        def _measure(self, k, n_round):
            self.rounds[-1]["shots"] = n_round
            return self.counts[len(self.rounds) - 1]

    est = Script(0.3, 0.01)
    with pytest.raises(StopIteration):
        est.run()
    s = [r["shots"] for r in est.rounds]
    c = Script.counts
    freqs = [v for v, _ in est.bounds]
    # Power 0 pools from its first round; a new power starts empty and pools from its second.
    assert freqs == pytest.approx([c[0] / s[0], c[1] / s[1], c[2] / s[2], c[3] / s[3],
                                   (c[3] + c[4]) / (s[3] + s[4])])
    # The bounds count the shots behind each frequency (capped by N_max), not every shot spent so far.
    shots = [n for _, n in est.bounds]
    behind = [s[0], s[1], s[2], s[3], s[3] + s[4]]
    assert shots == [int(min(n, est.N_max)) for n in behind]
    assert est.n_sum == sum(s)


def test_interval_stays_in_its_half_turn():
    """A lower bound of 0 in the lower half puts the upper end exactly on the next whole turn;
    the next round at the same power must not move the interval by a turn."""

    class Script(ScriptedCounts):
        script = [((0, True), 10), ((1, False), 0), ((1, False), 1)]

        def _findnextk(self, k_i, theta_l, theta_u, up):
            i = len(self.rounds)
            self.rounds.append({"interval": (theta_l, theta_u)})
            if i == len(self.script):
                raise StopIteration
            return self.script[i][0]

        def _measure(self, k, n_round):
            return self.script[len(self.rounds) - 1][1]

    est = Script(0.3, 0.01)
    with pytest.raises(StopIteration):
        est.run()
    K = 6
    lo, hi = est.rounds[2]["interval"]
    assert hi * K == pytest.approx(1.0)  # the upper end on the whole turn
    lo, hi = est.rounds[3]["interval"]
    assert 0.5 <= lo * K <= hi * K <= 1.0 + 1e-12


def test_deterministic_counts_over_a_grid():
    # Counts fixed at the expected number of ones: every run must land near the truth.
    for prob in np.linspace(0.01, 0.99, 50):
        est = ScriptedCounts(float(prob), 0.01)
        assert abs(est.run() - prob) <= 0.03, prob


def test_second_run_bounds_use_its_own_shots():
    est = ScriptedCounts(0.3, 0.01)
    est.run()
    total = est.n_sum
    first_bounds = list(est.bounds)
    est.bounds.clear()
    est.rounds.clear()
    est.run()
    # The running total keeps growing, while the bounds of the second run count only its own
    # shots: a deterministic second run repeats the first one exactly.
    assert est.n_sum == 2 * total
    assert est.bounds == first_bounds


@pytest.mark.parametrize("epsilon", [1e-5, 0.7499])
def test_epsilon_at_the_ends_of_the_accepted_range(epsilon):
    est = IVantrel(example_cir, 2, -1, epsilon)
    assert 0 <= est.run() <= 1 and est.n_sum > 0  # at least one round was measured


def test_epsilon_replaced_after_construction_is_checked_by_run():
    calls = []
    est = IVantrel(lambda q: calls.append(q) or example_cir(q), 2, -1, 0.01)
    est.epsilon = 1.0
    with pytest.raises(ValueError, match="^epsilon must be at least 1e-05 and below 0.75, got 1.0$"):
        est.run()
    assert calls == [] and est.n_sum == 0


def true_bit_probability(f, n, q):
    cir = f(list(range(n)))
    prog = QProg(n)
    prog << cir
    from tarvex3.core import CPUQVM

    vm = CPUQVM()
    vm.run(prog, 1)
    return vm.result().get_prob_list([q])[1]


def entangled_prep(qlist):
    cir = QCircuit()
    cir << RY(qlist[0], 1.1) << RY(qlist[1], 0.4) << X(qlist[2]).control([qlist[0], qlist[1]])
    cir << RY(qlist[2], 0.3).control([qlist[0]])
    return cir


@pytest.mark.parametrize("f, n, res_index", [
    (example_cir, 2, -1),
    (product_prep([0.03]), 1, 0),
    (product_prep([0.5]), 1, -1),
    (product_prep([0.92]), 1, 0),
    (entangled_prep, 3, 2),
    (product_prep([0.3, 0.6, 0.8]), 3, 0),  # a target other than the last work qubit
    (product_prep([0.3, 0.6, 0.8]), 3, 1),
])
def test_iterative_estimate_close_to_truth(f, n, res_index):
    truth = true_bit_probability(f, n, list(range(n))[res_index])
    eps = 0.01
    est = IVantrel(f, n, res_index, eps)
    errors, covered = [], []
    for _ in range(30):
        value = est.run()
        assert type(value) is np.float64 and value == (est.a_l + est.a_u) / 2
        errors.append(abs(value - truth))
        covered.append(est.a_l <= truth <= est.a_u)
    # Runs of one object behave alike, however many shots it has spent before; [a_l, a_u]
    # is a confidence interval at level 1 - alpha.
    assert max(errors) <= 3 * eps
    assert np.mean(covered) >= 0.8


def test_builder_called_three_times_per_round():
    calls = []

    def f(qlist):
        calls.append(qlist)
        return example_cir(qlist)

    class Count(IVantrel):
        rounds = 0

        def _measure(self, k, n_round):
            self.rounds += 1
            return super()._measure(k, n_round)

    est = Count(f, 2, -1, 0.01)
    est.run()
    assert len(calls) == 3 * est.rounds
    assert all(c is est.qlist for c in calls)


class Recording:
    """The Skyvane service's machine, noting the shots of every call."""

    def __init__(self, machine):
        self.machine = machine
        self.calls = []

    def full_amplitude_measure(self, prog, shots):
        self.calls.append(shots)
        return self.machine.full_amplitude_measure(prog, shots)


class FixedReply:
    """A caller-placed machine that always answers the same mapping."""

    def __init__(self, reply):
        self.reply = reply

    def full_amplitude_measure(self, prog, shots):
        return self.reply


def test_skyvane_path(skyvane_machine):
    est = IVantrel(example_cir, 2, -1, 0.01)
    est.machine_type = "Skyvane"
    est.machine = Recording(skyvane_machine)
    value = est.run()
    assert abs(value - 0.25) <= 0.06
    assert est.machine.calls[0] == 33 and sum(est.machine.calls) == est.n_sum

    # The service measures the target qubit into classical bit qnumber - 1 and lists both outcomes.
    est.machine = skyvane_machine
    est.operatorA = product_prep([0.0, 1.0])
    assert est._measure(0, 25) == 25
    est.operatorA = product_prep([0.0, 0.0])
    assert est._measure(0, 25) == 0

    est.machine = FixedReply({"0": 0.5, "1": 0.5})
    assert est._measure(0, 33) == 16
    est.machine = FixedReply({"0": 1.0})
    with pytest.raises(KeyError):
        est._measure(0, 10)


def test_measure_errors():
    est = IVantrel(example_cir, 2, -1, 0.01)
    est.machine_type = "GPU"
    with pytest.raises(NameError, match="^Support 'CPU', 'Skyvane' only$"):
        est._measure(0, 10)

    class FloatCounts:
        def run(self, prog, shots):
            pass

        def result(self):
            return self

        def get_counts(self):
            return {"1": 3.0}

    est.machine_type = "CPU"
    est.machine = FloatCounts()
    with pytest.raises(TypeError, match="^Expected int, got float$"):
        est._measure(0, 10)
    with pytest.raises(TypeError, match=r"^Argument 'n_round' has incorrect type \(expected int, got float\)$"):
        est._measure(0, 10.0)


def test_measure_counts_ones_and_zero():
    est = IVantrel(product_prep([1.0, 0.0]), 2, 0, 0.01)  # qubit 0 always 1
    assert est._measure(0, 50) == 50
    est.res_index = 1
    assert est._measure(0, 50) == 0  # no "1" key: counted as 0


def test_draw_prints_first_program_once(capsys):
    est = IVantrel(example_cir, 2, -1, 0.01)
    est.draw = True
    est.run()
    out = capsys.readouterr().out
    expected = QProg()
    expected << example_cir([0, 1])
    assert out == str(expected) + "\n"
    assert est.draw is False


def test_clop_method_prints_notice_and_runs_single_shots(capsys, skyvane_machine):
    est = IVantrel(example_cir, 2, -1, 0.01)
    est.method = "clop"
    est.machine_type = "Skyvane"
    est.machine = Recording(skyvane_machine)
    est.run()
    assert capsys.readouterr().out == "未完成\n"
    assert set(est.machine.calls) == {1}
    assert len(est.machine.calls) <= 20

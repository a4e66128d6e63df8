"""Where one expression makes several calls into Python objects (methods and
attributes of the object, module globals, items of the caller's sequences),
they happen left to right, as the interpreter evaluates the expression. A
subclass, a replaced global or a recording sequence sees that order."""
import importlib
import math
import types

import numpy as np
import pytest
import sympy

from tarvex3.core import Encode, QCircuit, RY


def module(name):
    return importlib.import_module(name)


class Rec(list):
    """A list that records every index read through __getitem__ as (name, index)."""

    def __init__(self, name, items, log):
        super().__init__(items)
        self.name, self.log = name, log

    def __getitem__(self, i):
        self.log.append((self.name, i))
        return super().__getitem__(i)


def watching(cls, names, log):
    """A subclass of cls that records every read of the attributes in `names`."""
    def __getattribute__(self, attr):
        if attr in names:
            log.append(attr)
        return object.__getattribute__(self, attr)
    return type("Watched" + cls.__name__, (cls,), {"__getattribute__": __getattribute__})


def recorder(log, name, f):
    def wrapped(*args, **kwargs):
        log.append(name)
        return f(*args, **kwargs)
    return wrapped


class NumpyProxy:
    """numpy as a module global, recording the calls (numpy.linalg's included) named in `watch`."""

    def __init__(self, log, watch, module=np):
        self._log, self._watch, self._module = log, watch, module

    def __getattr__(self, name):
        value = getattr(self._module, name)
        if name == "linalg":
            return NumpyProxy(self._log, self._watch, np.linalg)
        return recorder(self._log, name, value) if name in self._watch else value


# ---------------------------------------------------------------------------
# Brevanor

def test_dist_builds_the_encoding_of_x_before_the_inverse_of_y():
    from tarvex_alg.Brevanor import Quantum_SVR
    built = []

    class Recording(Quantum_SVR):
        @staticmethod
        def cir_real(qb, cs):
            built.append(list(cs))
            return Quantum_SVR.cir_real(qb, cs)

    model = Recording.__new__(Recording)
    value = model.dist([0.1, 0.2], [0.3, 0.4])
    assert built == [[0.1, 0.2], [0.3, 0.4]]
    assert value == pytest.approx(Quantum_SVR.__new__(Quantum_SVR).dist([0.1, 0.2], [0.3, 0.4]))


def test_cir_real_and_k_kernel_read_their_operands_in_order():
    from tarvex_alg.Brevanor import Quantum_SVR
    log = []
    Quantum_SVR.cir_real(Rec("qb", [0, 1], log), Rec("cs", [0.1, 0.2], log))
    assert log == [("qb", 0), ("cs", 0), ("qb", 1), ("cs", 1), ("qb", 0), ("qb", 1),
                   ("qb", 0), ("cs", 1), ("qb", 1), ("cs", 0)]

    log.clear()

    class Recording(Quantum_SVR):
        def dist(self, x, y):
            log.append("dist")
            return 0.5

    Recording.__new__(Recording).k_kernel(Rec("X", [[0, 0]], log), Rec("Y", [[1, 1], [2, 2]], log))
    assert log == [("X", 0), ("Y", 0), "dist", ("X", 0), ("Y", 1), "dist"]


def test_show_res_and_the_demonstration_evaluate_left_to_right(monkeypatch):
    B = module("tarvex_alg.Brevanor.Brevanor")
    log = []

    class Column(np.ndarray):
        def __getitem__(self, key):
            if isinstance(key, tuple):
                log.append(("x", key[1]))
            return np.asarray(self)[key]

    class FakeSVR:
        def __init__(self, **kwargs):
            pass

        def fit(self, x, y):
            return self

        def predict(self, x):
            return np.zeros(len(x))

    class Axes:
        def __getattr__(self, name):
            return lambda *a, **k: log.append(name) if name == "scatter" else None

    class Plt:
        def figure(self, **kwargs):
            return types.SimpleNamespace(add_subplot=lambda *a, **k: Axes())

        def show(self):
            pass

    monkeypatch.setattr(B, "SVR", FakeSVR)
    monkeypatch.setattr(B, "plt", Plt())
    monkeypatch.setattr(B, "min", recorder(log, "min", min), raising=False)
    monkeypatch.setattr(B, "max", recorder(log, "max", max), raising=False)
    model = B.Quantum_SVR.__new__(B.Quantum_SVR)
    model.x = np.array([[0.0, 1.0], [2.0, 3.0]]).view(Column)
    model.y = np.zeros(2)
    model.show_res()
    assert log == [("x", 0), "min", "max", ("x", 1), "min", "max", ("x", 0), ("x", 1), "scatter"]

    log.clear()
    monkeypatch.setattr(B, "np", NumpyProxy(log, {"sin", "cos"}))
    monkeypatch.setattr(B, "Quantum_SVR", lambda X, y: types.SimpleNamespace(show_res=lambda: None))
    B._demonstration({})
    assert log == ["sin", "cos"]


# ---------------------------------------------------------------------------
# Grover adaptive search, amplitude estimation

def test_adaptive_search_reads_its_attributes_in_order():
    from tarvex_alg.Grover import GroverAdaptiveSearch
    log = []
    cls = watching(GroverAdaptiveSearch, {"n_index", "n_value", "_init_circuit", "_oracle_circuit"}, log)
    search = cls(0, 1)

    def n_value_function(current_min):
        log.append("n_value_function")
        return 1

    search.run(continue_times=1, n_value_function=n_value_function, value_function=lambda bits: 0)
    start = log.index("n_value_function")
    assert log[start:start + 5] == ["n_value_function", "n_index", "n_value", "_init_circuit", "_oracle_circuit"]


def test_estimators_read_their_attributes_in_order():
    from tarvex_alg.Vantrel import Vantrel, IVantrel
    log = []
    watched = watching(Vantrel, {"max_anc_qubits", "n_anc", "res_index", "target_state"}, log)
    watched(operator_in=None, qnumber=1, epsilon=0.1)
    assert log == ["max_anc_qubits", "n_anc", "res_index", "target_state"]

    log.clear()
    watched = watching(IVantrel, {"alpha", "epsilon", "ratio", "method"}, log)
    estimator = watched(operator_in=lambda q: QCircuit() << RY(q[0], 1.0), qnumber=1, res_index=0, epsilon=0.1)
    assert log == ["alpha", "epsilon", "ratio"]
    log.clear()
    estimator.run()
    assert log[:4] == ["epsilon", "epsilon", "ratio", "method"]


# ---------------------------------------------------------------------------
# Association rule mining

def test_the_miner_evaluates_left_to_right(monkeypatch):
    from tarvex_alg.Bristane import QuantumAssociationRulesMining as Miner
    bristane = module("tarvex_alg.Bristane.bristane")
    log = []
    names = {"items_qubit_number", "transaction_qubit_number", "index_qubit_number", "digit_qubit_number"}
    miner = watching(Miner, names, log)([["a", "b"], ["b", "c"]])
    assert log == ["items_qubit_number", "transaction_qubit_number", "index_qubit_number", "digit_qubit_number"]

    class Position(int):
        def __add__(self, other):
            log.append("position +")
            return int(self) + other

    class Width(int):
        def __rpow__(self, other):
            log.append("2 **")
            return other ** int(self)

        def __rmul__(self, other):
            log.append("2 *")
            return other * int(self)

    log.clear()
    miner = Miner([["a", "b"], ["b", "c"]])
    miner.transaction_qubit_number = Width(miner.transaction_qubit_number)
    width = miner.index_qubit_number
    miner._encode_circuit(list(range(20)), Position(0), width, 1, 1)
    # The control register and the information position come first, then the transaction field's
    # position is computed before the number it encodes.
    assert log[:width + 3] == ["position +"] * (width + 2) + ["2 **"]

    log.clear()
    miner.index_qubit_number = Width(miner.index_qubit_number)
    miner._coin_cir(list(range(20)), Position(0))
    assert log[:2] == ["position +", "2 *"]

    log.clear()
    monkeypatch.setattr(bristane, "sorted", lambda xs: log.append(list(xs)) or sorted(xs), raising=False)
    assert miner._get_conf_key([1], [2]) == "a->b"
    assert log == [[1], [2]]


# ---------------------------------------------------------------------------
# Quadratic binary optimisation

def test_quadratic_binary_reads_its_coefficients_in_order(monkeypatch):
    C = module("tarvex_alg.Celdrin.Celdrin")
    log = []
    real_get_index = C._get_index
    monkeypatch.setattr(C, "_get_index", lambda lst, item: Rec(f"ones{item}", real_get_index(lst, item), log))
    x0, x1 = sympy.symbols("x0 x1")
    quadratic, linear, constant = C._quadratic_func_to_coeff(x0 * x1)
    assert quadratic[0][1] == 1.0 and log == [("ones1", 0), ("ones1", 1)]

    rows = Rec("A", [Rec("A0", [0, 1], log), Rec("A1", [2, 0], log)], log)
    problem = C.QuadraticBinary({"quadratic": rows, "linear": [0, 0], "constant": 0})
    log.clear()
    problem.cir([0, 1], [2, 3])
    pair = log.index(("A0", 1))
    assert log[pair - 1:pair + 3] == [("A", 0), ("A0", 1), ("A", 1), ("A1", 0)]

    log.clear()
    problem.function_value(Rec("v", [1, 1], log))
    triples = [entry for entry in log if entry[0] in ("A0", "A1", "v")]
    assert triples == [("A0", 0), ("v", 0), ("v", 0), ("A0", 1), ("v", 0), ("v", 1),
                       ("A1", 0), ("v", 1), ("v", 0), ("A1", 1), ("v", 1), ("v", 1)]


def test_quadratic_solvers_evaluate_left_to_right(monkeypatch):
    C = module("tarvex_alg.Celdrin.Celdrin")
    log = []
    problem = {"quadratic": [[0, 1], [2, 0]], "linear": [1, 1], "constant": 0}
    watched = watching(C.Celdrin_GAS_halvane, {"_flip_oracle_function", "_n_value_function", "_value_function"},
                       log)(problem)
    monkeypatch.setattr(C, "GroverAdaptiveSearch",
                        lambda **kw: types.SimpleNamespace(run=lambda **kw: ([], 0)))
    watched.run()
    assert log == ["_flip_oracle_function", "_n_value_function", "_value_function"]

    log.clear()
    qaoa = C.qaoa
    monkeypatch.setattr(C, "qaoa", types.SimpleNamespace(
        p_1=qaoa.p_1, QAOA=lambda problem: types.SimpleNamespace(run=lambda **kw: [{}])))
    solver = C.Celdrin_QAOA(problem)
    solver.quadratic = Rec("A", [Rec("A0", [0, 1], log), Rec("A1", [2, 0], log)], log)
    solver.run()
    pair = log.index(("A0", 1))
    assert log[pair - 1:pair + 3] == [("A", 0), ("A0", 1), ("A", 1), ("A1", 0)]


def test_value_function_converts_the_coefficients_before_the_bits(monkeypatch):
    C = module("tarvex_alg.Celdrin.Celdrin")
    log = []
    gas = C.Celdrin_GAS_halvane({"quadratic": [[0, 0], [0, 0]], "linear": [3, 5], "constant": 0})
    converted = []

    def array(x, *args, **kwargs):
        converted.append(list(x))
        return np.array(x, *args, **kwargs)

    proxy = NumpyProxy(log, set())
    proxy.array = array
    monkeypatch.setattr(C, "np", proxy)
    assert gas._value_function("01") == 3
    assert converted == [[3, 5], [1, 0]]


# ---------------------------------------------------------------------------
# Comparators

def test_comparators_read_their_registers_in_order():
    from tarvex_alg.Dorvish import interpolation_comparator, qft_comparator
    log = []
    interpolation_comparator(2.3, Rec("s", [0, 1, 2], log), Rec("a", [3, 4, 5], log))
    step = log.index(("s", 1))
    assert log[step:step + 3] == [("s", 1), ("a", 0), ("a", 1)]

    class Amount:
        # A whole number that records its use as the right factor of a phase.
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

        def __lt__(self, other):
            return self.value < other

        def __gt__(self, other):
            return self.value > other

        def __rmul__(self, other):
            log.append("times value")
            return other * self.value

    log.clear()
    qft_comparator(Amount(1), Rec("s", [0, 1], log), [2])
    assert log[-4:] == [("s", 0), "times value", ("s", 1), "times value"]


# ---------------------------------------------------------------------------
# Sparse encoding

def test_sparse_encoding_calls_numpy_left_to_right(monkeypatch):
    F = module("tarvex_alg.Faldren.Faldren")
    log = []
    monkeypatch.setattr(F, "np", NumpyProxy(log, {"array", "sum", "sqrt", "norm"}))
    monkeypatch.setattr(F, "fwht", recorder(log, "fwht", F.fwht))
    code = F.QSpare_Code([0.5, 0.5])
    assert log[:4] == ["sum", "array", "array", "sum"]  # the check of the total, then the normalisation
    log.clear()
    code.Transform(code.amp)
    assert log == ["fwht", "array", "sqrt", "array"]
    log.clear()
    code.quantum_cir([0])
    assert log[-2:] == ["array", "norm"]


# ---------------------------------------------------------------------------
# Dicke and W states, XY mixers

def test_dicke_blocks_read_their_operands_in_order(monkeypatch):
    L = module("tarvex_alg.QAOA.lumbrel")
    log = []
    L._padded_to_one_hot(Rec("qb", [0, 1, 2], log))
    assert log == [("qb", 1), ("qb", 0), ("qb", 2), ("qb", 1)]

    log.clear()
    monkeypatch.setattr(L, "comb", lambda a, b, **kw: log.append((a, b)) or math.comb(a, b))
    L._generate_ry_angles(4, 2, 2)
    assert log == [(4, 2), (2, 2), (2, 0), (2, 1), (2, 1), (2, 0), (2, 2)]
    monkeypatch.undo()

    log.clear()
    L._ladder_plus(Rec("qts", [0, 1, 2], log), 3)
    assert log == [("qts", 0), ("qts", 1), ("qts", 1), ("qts", 2)]

    log.clear()
    L._weight_reduction(Rec("qb1", [0, 1], log), Rec("qb2", [2, 3], log), 2)
    reads = [entry for entry in log if not isinstance(entry[1], slice)]
    assert reads == [("qb2", 1), ("qb1", -1), ("qb2", 0), ("qb2", 0), ("qb1", -1)]

    log.clear()
    monkeypatch.setattr(L, "acos", recorder(log, "acos", math.acos))
    monkeypatch.setattr(L, "_rotation_swap", lambda *a, **k: log.append("rotation") or QCircuit())
    L._movement_block(Rec("q", [0, 1, 2], log))
    assert log == [("q", 0), ("q", 1), "acos", "rotation", ("q", 0), ("q", 2), "acos", ("q", 1), "rotation"]

    log.clear()
    monkeypatch.setattr(L, "_control_ry", lambda *a, **k: log.append("control_ry") or QCircuit())
    monkeypatch.setattr(L, "_generate_ry_angles", lambda n, m, nl: Rec("ang", [0.1, 0.2], log))
    L._distribute_weight([0, 1], Rec("qb2", [2, 3], log), 4, 2, 2, classic=2)
    assert log == [("qb2", 0), ("ang", 0), ("qb2", 0), ("qb2", 1), ("ang", 1), "control_ry"]
    log.clear()
    L._distribute_weight(Rec("qb1", [0], log), Rec("qb2", [2, 3], log), 4, 2, 1)
    assert log == [("qb1", 0), ("qb2", 0), ("ang", 0), "control_ry"]

    log.clear()
    L.linear_w_state(Rec("q", [0, 1], log))
    assert log == [("q", 0), "acos", ("q", 0), ("q", 1), "control_ry", ("q", 1), ("q", 0)]


def test_xy_mixers_read_their_qubits_in_order():
    from tarvex_alg.QAOA import norwick
    log = []
    norwick.parity_partition_xy_mixer(Rec("q", [0, 1, 2, 3], log), 0.5)
    assert log == [("q", 0), ("q", 1), ("q", 2), ("q", 3), ("q", 1), ("q", 2), ("q", -1), ("q", 0)]
    log.clear()
    norwick.complete_xy_mixer(Rec("q", [0, 1], log), 0.5)
    assert log == [("q", 0), ("q", 1)]


# ---------------------------------------------------------------------------
# Principal component analysis, kernels, clustering, singular values, selection

def test_fixed_circuits_read_their_qubits_in_order():
    M = module("tarvex_alg.Morvath.Morvath")
    log = []
    M._transition_cir(Rec("q", list(range(8)), log), 4)
    assert log == [("q", 2), ("q", 1), ("q", 2), ("q", 7), ("q", 2), ("q", 7), ("q", 1)]
    log.clear()
    M._cnot_cir(Rec("q", list(range(3)), log))
    assert log == [("q", 1), ("q", 2), ("q", 1), ("q", 2), ("q", 0), ("q", 1), ("q", 2), ("q", 0)]

    O = module("tarvex_alg.QSVM.ostrevin")
    log.clear()
    O._build_circuit(Rec("q", [0, 1], log), 0, Rec("x", [0.1, 0.2], log), Rec("y", [0.3, 0.4], log))
    assert log[:8] == [("q", 0), ("q", 1), ("x", 0), ("x", 1), ("q", 1), ("q", 0), ("q", 1), ("q", 0)]


def test_clustering_tests_the_movement_before_reading_the_tolerance(monkeypatch):
    R = module("tarvex_alg.QKmeans.Rilbeck")
    log = []
    monkeypatch.setattr(R, "abs", recorder(log, "abs", abs), raising=False)
    monkeypatch.setattr(R, "_point_centroid_distances", lambda x, centers, k: [0.0, 1.0] if x[0] < 0.5 else [1.0, 0.0])
    model = watching(R.Rilbeck, {"tol"}, log)(2, 0.5)
    np.random.seed(0)
    model.fit(np.array([[0.0, 0.0], [1.0, 1.0]]))
    first = log.index("abs")
    assert log[first + 1] == "tol"


def test_singular_value_decomposition_reads_in_order():
    from tarvex_alg.Tellumar import SVD
    log = []
    svd = watching(SVD, {"q0", "q1", "iter_depth", "q_matrix", "normal_value", "loss", "parameter"}, log)(
        [[1.0, 0.0], [0.0, 2.0]], depth=2)
    assert [e for e in log if e in ("q0", "q1", "iter_depth")] == ["q0", "q1", "q0", "q1", "iter_depth"]
    log.clear()
    svd.loss(svd.parameter)
    assert log.index("q_matrix") < log.index("normal_value")
    log.clear()
    reads = []
    svd.cir(Rec("q", [0], reads), Rec("p", [0.1, 0.2], reads))
    assert reads == [("q", 0), ("p", 0), ("q", 0), ("p", 1)]


def test_optimizer_reads_its_gains_in_order():
    from tarvex_alg.VoRIV import GontralOptimizer
    log = []
    optimizer = watching(GontralOptimizer, {"a", "alpha", "c", "beta"}, log)(lambda p: float(np.sum(p)), max_iters=2)
    log.clear()
    optimizer.optimize(np.zeros(2))
    assert log == ["a", "alpha", "c", "beta"] * 2


def test_helpers_and_core_take_their_arguments_in_order(monkeypatch):
    plugin = module("tarvex_alg.plugin")
    log = []

    class Register:
        def __init__(self, name):
            self.name = name

        def __iter__(self):
            log.append(self.name)
            return iter([0])

    plugin.measure_all(Register("qubits"), Register("cbits"))
    assert log == ["qubits", "cbits"]
    with pytest.raises(TypeError, match="qubit address"):
        Encode().amplitude_encode(object(), object())

"""Quadratic binary optimisation: the problem, its encoding circuit and the two solvers."""
import itertools
import re

import numpy as np
import pytest
import sympy as sp

from tarvex3.core import CPUQVM, QProg, X, StateVector, QCircuit, H
from tarvex_alg.plugin import QFT
from tarvex_alg.Celdrin import Celdrin as C
from tarvex_alg.Celdrin import QuadraticBinary, Celdrin_GAS_halvane, Celdrin_QAOA

x0, x1, x2 = sp.symbols("x0 x1 x2")
HELP_EXPR = -0.5 * x0 * x1 - 0.7 * x0 * x1 + 0.9 * x1 * x2 + 1.3 * x0 - x1 - 0.5 * x2

# Q(x) of the help-text problem in traversal order (variable 0 most significant).
HELP_VALUES = [0.0, -0.5, -1.0, -0.6, 1.3, 0.8, -0.9, -0.5]


def q_ref(A, b, c, x):
    """x^T A x + x^T b + c, straight from the definition."""
    A = np.zeros((len(x), len(x))) if A is None else np.asarray(A, dtype=float)
    b = np.zeros(len(x)) if b is None else np.asarray(b, dtype=float)
    x = np.asarray(x, dtype=float)
    return float(x @ A @ x + x @ b + c)


def random_problem(rng, n, low=-3, high=4):
    A = rng.integers(low, high, (n, n)).tolist()
    b = rng.integers(low, high, n).tolist()
    c = int(rng.integers(low, high))
    return A, b, c


@pytest.fixture
def help_problem():
    return QuadraticBinary(HELP_EXPR)


# --------------------------------------------------------------------- the problem

class TestProblem:
    def test_help_expression_coefficients(self, help_problem):
        q = help_problem
        expected = np.zeros((3, 3))
        expected[0, 1], expected[1, 2] = -1.2, 0.9
        assert q.quadratic.dtype == np.float64 and q.linear.dtype == np.float64
        assert np.allclose(q.quadratic, expected)
        assert np.allclose(q.linear, [1.3, -1.0, -0.5])
        assert isinstance(q.constant, np.float64) and q.constant == 0.0
        assert q.query_qnumber() == [3, 3]
        assert q.function_value([0, 1, 0]) == pytest.approx(-1.0)

    def test_square_counts_as_the_variable_and_constant_is_read(self):
        q = QuadraticBinary(3 * x0 * x0 + x0 + 2)
        assert q.linear.tolist() == [4.0] and q.quadratic.tolist() == [[0.0]]
        assert q.constant == 2.0

    @pytest.mark.parametrize("problem, exc, msg", [
        (sp.Integer(5), ValueError, "无法从给定函数创建多项式：函数中没有变量。"),
        (5, ValueError, "Input error."),
        ([[1]], ValueError, "Input error."),
        ({"quadratic": [[0]], "linear": [1, 2], "constant": 0}, ValueError,
         "Quadratic size should be eqaul to linear size"),
        ({"linear": [1], "constant": 0}, KeyError, "quadratic"),
        ({"quadratic": None, "linear": None}, KeyError, "constant"),
    ])
    def test_rejected_problems(self, problem, exc, msg):
        with pytest.raises(exc) as info:
            QuadraticBinary(problem)
        assert msg in str(info.value)

    @pytest.mark.parametrize("problem, where", [
        ({"quadratic": [[0, np.nan], [0, 0]], "linear": [1, 2], "constant": 0}, "quadratic[0][1] is nan"),
        ({"quadratic": np.array([[0, 1], [np.inf, 0]]), "linear": [1, 2], "constant": 0}, "quadratic[1][0] is inf"),
        ({"quadratic": None, "linear": [1, float("-inf")], "constant": 0}, "linear[1] is -inf"),
        ({"quadratic": None, "linear": np.array([1.0, np.nan]), "constant": 0}, "linear[1] is nan"),
        ({"quadratic": None, "linear": [1], "constant": np.float64("nan")}, "constant is nan"),
        ({"quadratic": None, "linear": [sp.Float("inf")], "constant": 0}, "linear[0] is"),
        (sp.oo * x0 + x1, "the expression holds oo"),
        (x0 * x1 - sp.zoo, "the expression holds zoo"),
        (sp.Integer(10) ** 400 * x0, "linear[0] is inf"),
    ])
    def test_non_finite_coefficients_are_refused(self, problem, where):
        # NaN reached the phase-encoding angles and the classical values; sympy read oo as one more variable.
        with pytest.raises(ValueError, match=re.escape("problem: the coefficients must be finite numbers, but " + where)):
            QuadraticBinary(problem)
        with pytest.raises(ValueError):
            Celdrin_GAS_halvane(problem)

    @pytest.mark.parametrize("init_value", [float("nan"), float("inf"), -np.inf])
    def test_non_finite_start_is_refused(self, init_value):
        g = Celdrin_GAS_halvane(HELP_EXPR)
        with pytest.raises(ValueError, match="^init_value must be a finite number, got "):
            g.run(init_value=init_value)

    def test_dict_values_are_kept_and_missing_parts_filled(self):
        lin = [1, 2]
        q = QuadraticBinary({"quadratic": None, "linear": lin, "constant": 0})
        assert q.linear is lin and q.quadratic == [[0, 0], [0, 0]]
        q = QuadraticBinary({"quadratic": [[1, 0], [0, 1]], "linear": None, "constant": 0})
        assert q.linear == [0, 0]
        q = QuadraticBinary({"quadratic": None, "linear": None, "constant": 3})
        assert (q.linear, q.quadratic, q.query_qnumber()) == ([0], [[0]], [1, 2])

    def test_dict_subclass_lookup_applies(self):
        class Defaults(dict):
            def __getitem__(self, key):
                return self.get(key, None)
        q = QuadraticBinary(Defaults(constant=1.5, linear=[1.0]))
        assert q.quadratic == [[0]] and q.constant == 1.5

    @pytest.mark.parametrize("linear, constant, n_res", [
        ([3, -1], 0, 2),           # both signs: the larger width, not one more
        ([0.5], 0, 1),             # max_val in (0, 1]
        ([-0.75], 0, 1),
        ([-0.5], 0, 0),
        ([-0.25], 0, 0),           # neg_bits -1, n_res still 0
        ([0, 0], 0, 0),
        ([1, 2], -4, 3),           # max 3 -> 2 bits, min -4 -> 3 bits
    ])
    def test_query_qnumber_widths(self, linear, constant, n_res):
        q = QuadraticBinary({"quadratic": None, "linear": linear, "constant": constant})
        assert q.query_qnumber() == [max(1, len(linear)), n_res]

    def test_query_qnumber_annotation(self):
        assert QuadraticBinary.query_qnumber.__annotations__["return"] == "List[int]"

    def test_function_value_counts_all_of_a(self):
        q = QuadraticBinary({"quadratic": [[0, 0.5], [0.5, 0]], "linear": [1, 1], "constant": 0.25})
        assert q.function_value([1, 1]) == 3.25
        assert isinstance(q.function_value((1, 0)), float)

    def test_attribute_replacement_takes_effect(self, help_problem):
        help_problem.constant = 10.0
        assert help_problem.function_value([0, 0, 0]) == 10.0

    @pytest.mark.parametrize("lst, item, expected", [
        ([1, 2, 1], 1, [0, 2]), ((0, 0), 2, []), ((2, 0, 2), 2, [0, 2])])
    def test_get_index(self, lst, item, expected):
        assert C._get_index(lst, item) == expected


# --------------------------------------------------------------------- the encoding circuit

def ops_close(a, b):
    assert len(a) == len(b)
    for (n1, t1, c1, p1, d1), (n2, t2, c2, p2, d2) in zip(a, b):
        assert (n1, t1, c1, d1) == (n2, t2, c2, d2)
        assert np.allclose(p1, p2, atol=1e-6)


class TestCircuit:
    def test_help_problem_gate_list(self, help_problem):
        ops = help_problem.cir([0, 1, 2], [3, 4]).operations()
        expected = [
            ("H", [3], [], [], False), ("H", [4], [], [], False),
            ("U1", [3], [0], [2.042035], False), ("U1", [4], [0], [4.084070], False),
            ("U1", [3], [1], [-1.570796], False), ("U1", [4], [1], [-3.141593], False),
            ("U1", [3], [2], [-0.785398], False), ("U1", [4], [2], [-1.570796], False),
            ("U1", [3], [0, 1], [-1.884956], False), ("U1", [4], [0, 1], [-3.769911], False),
            ("U1", [3], [1, 2], [1.413717], False), ("U1", [4], [1, 2], [2.827433], False),
        ]
        ops_close(ops[:len(expected)], expected)
        assert ops[len(expected):] == QFT([3, 4]).dagger().operations()

    def test_cancelling_weights_give_no_gates(self):
        q = QuadraticBinary({"quadratic": [[-1, 1], [-1, 0]], "linear": [1, 0], "constant": 0})
        ops = q.cir([0, 1], [2, 3]).operations()
        assert [op for op in ops if set(op[2]) & {0, 1}] == []

    def test_none_attributes_count_as_zeros(self):
        q = QuadraticBinary({"quadratic": None, "linear": [1, 0], "constant": 0})
        q.quadratic = None
        ops = q.cir([0, 1], [2]).operations()
        assert [op[2] for op in ops if set(op[2]) & {0, 1}] == [[0]]
        q.linear = None
        assert not any(set(op[2]) & {0, 1} for op in q.cir([0, 1], [2]).operations())

    def test_short_key_register_encodes_a_prefix_and_long_one_fails(self, help_problem):
        ops = help_problem.cir([0], [3]).operations()
        assert {tuple(op[2]) for op in ops if op[0] == "U1"} == {(0,)}   # one result qubit: no U1 in the QFT
        with pytest.raises(IndexError):
            help_problem.cir([0, 1, 2, 5], [3])

    @staticmethod
    def encoded_values(q, n, m):
        """The result register's value for every basis state x, by simulation."""
        out = {}
        for x in itertools.product([0, 1], repeat=n):
            prog = QProg()
            for i, bit in enumerate(x):
                if bit:
                    prog << X(i)
            prog << q.cir(list(range(n)), list(range(n, n + m)))
            machine = CPUQVM()
            machine.run(prog, 1)
            probs = machine.result().get_prob_list(list(range(n, n + m)))
            assert max(probs) == pytest.approx(1.0, abs=1e-9)
            out[x] = int(np.argmax(probs))
        return out

    @pytest.mark.parametrize("seed", range(6))
    def test_simulation_gives_value_mod_2_to_the_m(self, seed):
        rng = np.random.default_rng(seed)
        n = 2 + seed % 2
        A, b, c = random_problem(rng, n)
        q = QuadraticBinary({"quadratic": A, "linear": b, "constant": c})
        m = max(q.query_qnumber()[1], 1) + seed % 2   # the fitting width, and one wider
        for x, got in self.encoded_values(q, n, m).items():
            assert got == int(round(q_ref(A, b, c, x))) % 2 ** m, x

    def test_two_complement_worked_example(self):
        q = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [1, -2], "constant": 0})
        got = self.encoded_values(q, 2, 2)
        assert (got[(0, 1)], got[(1, 0)], got[(1, 1)]) == (2, 1, 3)


# --------------------------------------------------------------------- traversal and helpers

class TestTraversal:
    def test_help_problem(self, help_problem):
        values = [help_problem.function_value(C._bit_to_list(i, 3)) for i in range(8)]
        assert values == pytest.approx(HELP_VALUES)
        assert help_problem.celdrinbytraversal() == ([[0, 1, 0]], -1.0)

    def test_flat_problem_returns_every_assignment(self):
        q = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 2})
        assert q.celdrinbytraversal() == ([[0, 0], [0, 1], [1, 0], [1, 1]], 2.0)

    def test_too_many_variables_to_count(self):
        # 2**70 leaked pybind11's "Unable to cast Python instance of type <class 'int'> to C++ type '?'"
        q = QuadraticBinary({"quadratic": None, "linear": [1] * 70, "constant": 0})
        with pytest.raises(ValueError, match=r"^celdrinbytraversal: a problem of 70 variables has too many "
                                             r"assignments to traverse \(2\*\*70\)$"):
            q.celdrinbytraversal()

    def test_uses_overridden_function_value(self, help_problem):
        class Flipped(QuadraticBinary):
            def function_value(self, var_array):
                return -super().function_value(var_array)
        assert Flipped(HELP_EXPR).celdrinbytraversal() == ([[1, 0, 0]], -1.3)

    @pytest.mark.parametrize("t, n, expected", [(6, 3, [1, 1, 0]), (1, 3, [0, 0, 1]), (0, 2, [0, 0]), (0, 0, [])])
    def test_bit_to_list(self, t, n, expected):
        assert C._bit_to_list(t, n) == expected

    @pytest.mark.parametrize("t, n", [(4, 2), (-1, 3)])
    def test_bit_to_list_out_of_range(self, t, n):
        with pytest.raises(IndexError):
            C._bit_to_list(t, n)

    def test_pre_init_select(self, help_problem):
        q = help_problem
        assert C._pre_init_select(q.quadratic, q.linear, q.constant) == pytest.approx(-0.1)
        with pytest.raises(ZeroDivisionError, match="float division"):
            C._pre_init_select([], [], 0)


# --------------------------------------------------------------------- adaptive search

class TestAdaptiveSearch:
    def test_callbacks_on_help_problem(self):
        g = Celdrin_GAS_halvane(HELP_EXPR)
        assert g.init_value == g.constant
        assert g._value_function("001") == pytest.approx(1.3)
        assert g._value_function("010") == pytest.approx(-1.0)
        assert [g._n_value_function(t) for t in (0, -0.5, -1)] == [3, 3, 3]

    def test_value_register_never_empty(self):
        # |Q - current_min| <= 1/2 fits in no qubit, yet the oracle needs a sign qubit
        g = Celdrin_GAS_halvane({"quadratic": None, "linear": [-0.5], "constant": 0})
        assert g.query_qnumber()[1] == 0 and g._n_value_function(0) == 1
        solutions, value = g.run(continue_times=3)
        assert value in (0, -0.5)

    @pytest.mark.parametrize("seed", range(3))
    def test_oracle_marks_exactly_the_better_states(self, seed):
        rng = np.random.default_rng(10 + seed)
        n = 3
        A, b, c = random_problem(rng, n)
        g = Celdrin_GAS_halvane({"quadratic": A, "linear": b, "constant": c})
        threshold = int(rng.integers(-2, 3))
        m = g._n_value_function(threshold) + 2    # wide enough that nothing wraps
        qubits = list(range(n + m))
        cir = QCircuit()
        for q in range(n):
            cir << H(q)
        cir << g._flip_oracle_function(qubits, threshold)
        amp = StateVector(n + m).evolve(cir).ndarray()
        for idx in range(2 ** n):
            x = [(idx >> i) & 1 for i in range(n)]            # index qubit i holds variable i
            sign = -1 if q_ref(A, b, c, x) < threshold else 1
            assert amp[idx] == pytest.approx(sign / np.sqrt(2 ** n), abs=1e-9)

    @pytest.mark.parametrize("seed", range(4))
    def test_reaches_traversal_minimum(self, seed, seeded):
        seeded(seed)
        rng = np.random.default_rng(100 + seed)
        n = 3 + seed % 2
        A, b, c = random_problem(rng, n)
        g = Celdrin_GAS_halvane({"quadratic": A, "linear": b, "constant": c})
        argmins, minimum = g.celdrinbytraversal()
        results = [g.run(continue_times=10) for _ in range(5)]
        for solutions, value in results:
            assert value >= minimum
            for s in solutions:
                assert g.function_value(s) == value
        assert any(value == minimum for _, value in results)
        best = [s for sols, v in results if v == minimum for s in sols]
        assert all(s in argmins for s in best)

    def test_default_run_finds_the_minimum_when_most_states_beat_the_start(self, seeded):
        # Problems whose constant, the default start, lies above at least three quarters of the
        # assignments: a search that always iterates at least once rotates past them.
        seeded(11)
        rng = np.random.default_rng(5)
        n, runs, found = 3, 24, 0
        for _ in range(runs):
            while True:
                A, b, c = random_problem(rng, n)
                values = [q_ref(A, b, c, x) for x in itertools.product([0, 1], repeat=n)]
                if sum(v < c for v in values) >= 6:
                    break
            solutions, value = Celdrin_GAS_halvane({"quadratic": A, "linear": b, "constant": c}).run()
            found += value == min(values)
        assert found > runs // 2, found

    def test_help_problem_run(self):
        results = [Celdrin_GAS_halvane(HELP_EXPR).run(init_value=0, continue_times=10) for _ in range(5)]
        assert ([[0, 1, 0]], pytest.approx(-1.0)) in results

    @pytest.mark.parametrize("bad", [5.0, True, None])
    def test_continue_times_exact_int(self, bad):
        with pytest.raises(TypeError) as info:
            Celdrin_GAS_halvane(HELP_EXPR).run(continue_times=bad)
        assert str(info.value) == ("Argument 'continue_times' has incorrect type (expected int, got %s)"
                                   % type(bad).__name__)

    def test_run_hands_over_to_a_fresh_search(self, monkeypatch):
        made = []

        class FakeSearch:
            def __init__(self, **kw):
                self.kw = kw
                made.append(self)

            def run(self, **kw):
                self.run_kw = kw
                return "result"

        monkeypatch.setattr(C, "GroverAdaptiveSearch", FakeSearch)
        g = Celdrin_GAS_halvane({"quadratic": None, "linear": [1, 2], "constant": 7})
        assert g.run() == "result" and g.run(3, -4, True) == "result"
        first, second = made
        assert first.kw["init_value"] == 7 and first.kw["n_index"] == 2
        assert first.kw["oracle_circuit"] == g._flip_oracle_function
        assert first.run_kw == {"continue_times": 5, "n_value_function": g._n_value_function,
                                "value_function": g._value_function, "process_show": False}
        assert second.kw["init_value"] == -4
        assert (second.run_kw["continue_times"], second.run_kw["process_show"]) == (3, True)


# --------------------------------------------------------------------- QAOA solver

class FakeDriver:
    """Stands in for the qaoa module: the real p_1, a recording QAOA."""

    def __init__(self):
        from tarvex_alg.QAOA import qaoa
        self.p_1 = qaoa.p_1
        self.calls = []
        driver = self

        class QAOA:
            def __init__(self, problem):
                self.problem = problem

            def run(self, **kw):
                driver.calls.append((self.problem, kw))
                return ("table", "rest")

        self.QAOA = QAOA


def diagonal(op, n):
    d = np.zeros(2 ** n)
    for key, coeff in op.terms().items():
        mask = 0
        for factor in key.split():
            assert factor[0] == "Z"
            mask |= 1 << int(factor[1:])
        d += coeff.real * np.array([(-1) ** bin(i & mask).count("1") for i in range(2 ** n)])
    return d


class TestQAOASolver:
    @pytest.mark.parametrize("seed", range(5))
    def test_hamiltonian_diagonal_is_q(self, seed, monkeypatch):
        rng = np.random.default_rng(seed)
        n = 1 + seed
        A = rng.normal(size=(n, n))              # neither symmetric nor triangular, diagonal included
        b = rng.normal(size=n)
        c = float(rng.normal())
        fake = FakeDriver()
        monkeypatch.setattr(C, "qaoa", fake)
        assert Celdrin_QAOA({"quadratic": A, "linear": b, "constant": c}).run() == "table"
        (H, kw), = fake.calls
        d = diagonal(H, n)
        for x in itertools.product([0, 1], repeat=n):
            index = sum(bit << (n - 1 - i) for i, bit in enumerate(x))    # variable i on qubit n-1-i
            assert d[index] == pytest.approx(q_ref(A, b, c, x))
        assert kw == {"layer": None, "loss_type": "default", "optimize_type": "default",
                      "optimizer": "SLSQP", "optimizer_option": None}

    def test_zero_terms_are_kept_and_arguments_pass_unchanged(self, monkeypatch):
        fake = FakeDriver()
        monkeypatch.setattr(C, "qaoa", fake)
        opts = {"options": {"maxiter": 3}}
        Celdrin_QAOA(HELP_EXPR).run(2, "COBYLA", opts)
        H, kw = fake.calls[0]
        assert "Z0 Z2" in H.terms() and H.terms()["Z0 Z2"] == 0
        assert kw["layer"] == 2 and kw["optimizer"] == "COBYLA" and kw["optimizer_option"] is opts

    def test_linear_set_to_none_counts_as_zeros(self, monkeypatch):
        fake = FakeDriver()
        monkeypatch.setattr(C, "qaoa", fake)
        q = Celdrin_QAOA({"quadratic": [[2, 1], [0, 0]], "linear": [5, 5], "constant": 1})
        q.linear = None
        q.run()
        assert diagonal(fake.calls[0][0], 2).tolist() == pytest.approx([1, 1, 3, 4])

    def test_help_example_finds_010(self):
        table = Celdrin_QAOA(HELP_EXPR).run(layer=5, optimizer="SLSQP", optimizer_option={"options": {"eps": 1e-3}})
        assert list(table) == ["".join(k) for k in itertools.product("01", repeat=3)]
        assert sum(table.values()) == pytest.approx(1.0)
        assert max(table, key=table.get) == "010" and table["010"] > 0.5
        assert table["100"] < 0.01

    def test_driver_errors_propagate(self):
        with pytest.raises(ValueError, match="Unknown optimizer"):
            Celdrin_QAOA(HELP_EXPR).run(optimizer="Adam")

    def test_quadratic_none_fails_with_type_error(self):
        q = Celdrin_QAOA(HELP_EXPR)
        q.quadratic = None
        with pytest.raises(TypeError):
            q.run()


def test_class_layout_and_help_texts():
    assert QuadraticBinary.__bases__ == (object,)
    assert Celdrin_GAS_halvane.__bases__ == (QuadraticBinary,)
    assert Celdrin_QAOA.__bases__ == (QuadraticBinary,)
    assert Celdrin_GAS_halvane.run.__doc__.startswith("Celdrin_GAS_halvane.run(self, ")
    assert "Run the solver to find the minimum." in Celdrin_QAOA.run.__doc__
    for name in ("Union", "Optional", "List", "np", "QCircuit", "U1", "Z", "PauliOperator", "sp",
                 "hadamard_circuit", "QFT", "Grover", "GroverAdaptiveSearch", "qaoa"):
        assert hasattr(C, name), name

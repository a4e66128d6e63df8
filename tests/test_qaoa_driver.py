"""The QAOA driver: binary-variable operators, the QAOA state and cost, and the optimisation."""
import itertools

import numpy as np
import pytest
from scipy.optimize import approx_fprime
from scipy.optimize import minimize as scipy_minimize

from helpers import run_isolated, skip_capped_address_space
from tarvex3.core import PauliOperator
from tarvex_alg.QAOA import qaoa
from tarvex_alg.QAOA.qaoa import QAOA, p_1

METHODS = ["Nelder-Mead", "Powell", "CG", "BFGS", "Newton-CG", "L-BFGS-B", "TNC", "COBYLA", "SLSQP",
           "trust-constr", "dogleg", "trust-ncg", "trust-exact", "trust-krylov", "Gontral"]


def diag_of(op, n):
    d = np.zeros(2 ** n)
    for key, coeff in op.terms().items():
        mask = 0
        for factor in key.split():
            mask |= 1 << int(factor[1:])
        d += coeff.real * np.array([(-1) ** bin(i & mask).count("1") for i in range(2 ** n)])
    return d


def reference_state(diag, n, angles):
    """|+>^n, then per layer exp(-i*gamma*D) and exp(-i*beta*X) on every qubit, with dense matrices."""
    p = len(angles) // 2
    psi = np.full(2 ** n, 2 ** (-n / 2), dtype=complex)
    for gamma, beta in zip(angles[:p], angles[p:]):
        psi = np.exp(-1j * gamma * diag) * psi
        rx = np.array([[np.cos(beta), -1j * np.sin(beta)], [-1j * np.sin(beta), np.cos(beta)]])
        u = np.array([[1]], dtype=complex)
        for _ in range(n):
            u = np.kron(u, rx)
        psi = u @ psi
    return psi


@pytest.fixture
def small_h():
    """2*x0 - 3*x1 + x0*x2 + 0.5 on qubits 0..2; its minimum sits at x1 = 1 alone ('010')."""
    return 2 * p_1(0) - 3 * p_1(1) + p_1(0) * p_1(2) + PauliOperator({"": 0.5})


class TestP1:
    def test_is_the_binary_variable(self):
        assert p_1(3).terms() == {"": 0.5, "Z3": -0.5}
        assert diag_of(p_1(1), 2).tolist() == [0, 0, 1, 1]
        assert diag_of(p_1(0) * p_1(1), 2).tolist() == [0, 0, 0, 1]
        assert p_1(np.int64(2)).terms() == p_1(2).terms()

    @pytest.mark.parametrize("bad, exc", [(-1, ValueError), (1.0, TypeError), (True, TypeError), ("0", TypeError)])
    def test_rejects(self, bad, exc):
        with pytest.raises(exc):
            p_1(bad)

    @pytest.mark.parametrize("bad", [2 ** 70, -2 ** 70, 10 ** 9])
    def test_huge_indexes_name_the_argument(self, bad):
        # 2**70 leaked "Unable to cast Python instance of type <class 'int'> to C++ type '?'"
        with pytest.raises(ValueError, match=r"^p_1\(\) (cannot take the qubit index %d|expects a non-negative)" % bad):
            p_1(bad)


class TestState:
    @pytest.mark.parametrize("p", [1, 3])
    def test_matches_dense_reference(self, small_h, p):
        rng = np.random.default_rng(p)
        angles = rng.uniform(-2, 2, 2 * p)
        psi = reference_state(diag_of(small_h, 3), 3, angles)
        q = QAOA(problem=small_h)
        probs = q.probabilities(angles)
        assert list(probs) == ["".join(k) for k in itertools.product("01", repeat=3)]
        assert list(probs.values()) == pytest.approx(np.abs(psi) ** 2, abs=1e-12)
        expected = float(np.real(np.conj(psi) @ (diag_of(small_h, 3) * psi)))
        assert q.expectation(angles) == pytest.approx(expected, abs=1e-12)

    @pytest.mark.parametrize("p", [1, 2, 4])
    def test_gradient_matches_finite_differences(self, small_h, p):
        q = QAOA(problem=small_h)
        x = np.random.default_rng(p).uniform(-1.5, 1.5, 2 * p)
        assert q.gradient(x) == pytest.approx(approx_fprime(x, q.expectation, 1e-7), abs=1e-5)

    def test_odd_angle_count_rejected(self, small_h):
        with pytest.raises(ValueError):
            QAOA(problem=small_h).expectation([0.1, 0.2, 0.3])

    @pytest.mark.parametrize("method", ["expectation", "gradient", "probabilities"])
    def test_non_finite_angles_rejected(self, small_h, method):
        # they gave NaN energies and probabilities without a word
        with pytest.raises(ValueError, match=r"^angles\[1\] must be a finite number, got (nan|inf)$"):
            getattr(QAOA(problem=small_h), method)([0.1, float("nan")])
        with pytest.raises(ValueError, match=r"^angles\[1\] must be a finite number, got inf$"):
            getattr(QAOA(problem=small_h), method)(np.array([0.1, np.inf]))


class TestProblemChecks:
    @pytest.mark.parametrize("problem, exc", [
        (PauliOperator({"X0": 1.0}), ValueError),
        (PauliOperator({"": 2.0}), ValueError),
        (PauliOperator({"Z0": 1j}), ValueError),
    ])
    def test_bad_hamiltonians(self, problem, exc):
        with pytest.raises(exc):
            QAOA(problem=problem).run()

    def test_not_an_operator(self):
        with pytest.raises(TypeError):
            QAOA(problem={"Z0": 1.0})

    @pytest.mark.parametrize("k", [40, 100])
    def test_too_many_qubits_raise_memory_error_before_allocating(self, k):
        with pytest.raises(MemoryError, match=f"a state of {k + 1} qubits needs"):
            QAOA(problem=p_1(k) + p_1(0)).expectation([0.1, 0.2])

    @skip_capped_address_space
    def test_a_table_too_large_is_refused_before_the_optimisation(self):
        # 26 qubits: the state (1 GiB) fits the limit, its table of 2^26 bit strings (9.7 GB) does not; in 3 GiB
        # of address space the run is refused at once instead of being killed once the optimisation is done
        rc, out = run_isolated("""
            from tarvex_alg.QAOA.qaoa import QAOA, p_1
            driver = QAOA(problem=p_1(25) + p_1(0))
            for call in (lambda: driver.run(layer=1), lambda: driver.probabilities([0.1, 0.2])):
                try:
                    call()
                except MemoryError as e:
                    print("refused:", e)
        """, timeout=120, memory=3 << 30)
        assert rc == 0 and out.count("refused: a distribution over 26 bits (2^26 entries) needs") == 2, out

    def test_width_counts_zero_coefficient_terms(self):
        # qubit 2 has a zero coefficient, yet it is one of the problem's qubits
        h = 0 * p_1(2) + p_1(0)
        table = QAOA(problem=h).run()[0]
        assert len(table) == 8 and all(len(k) == 3 for k in table)


class TestRun:
    def test_result_layout(self, small_h):
        table, angles, loss = QAOA(problem=small_h).run(layer=2)
        assert list(table) == ["".join(k) for k in itertools.product("01", repeat=3)]
        assert sum(table.values()) == pytest.approx(1.0)
        assert angles.shape == (4,)
        assert loss == pytest.approx(QAOA(problem=small_h).expectation(angles))
        assert table == pytest.approx(QAOA(problem=small_h).probabilities(angles))

    def test_layer_none_is_one_layer(self, small_h):
        assert QAOA(problem=small_h).run()[1].shape == (2,)

    @pytest.mark.parametrize("method", METHODS)
    def test_every_optimizer_runs_and_lowers_the_cost(self, small_h, method):
        q = QAOA(problem=small_h)
        uniform = float(np.mean(diag_of(small_h, 3)))
        np.random.seed(0)
        table, angles, loss = q.run(layer=2, optimizer=method)
        assert sum(table.values()) == pytest.approx(1.0)
        if method not in ("Gontral", "dogleg"):        # no descent guarantee for these two
            assert loss < uniform

    def test_optimizer_name_case_is_ignored(self, small_h):
        assert QAOA(problem=small_h).run(optimizer="slsqp")[2] == QAOA(problem=small_h).run()[2]

    @pytest.mark.parametrize("kwargs, exc, match", [
        ({"optimizer": "Adam"}, ValueError, "Unknown optimizer 'Adam'"),
        ({"loss_type": "cvar"}, ValueError, "loss_type"),
        ({"optimize_type": "layerwise"}, ValueError, "optimize_type"),
        ({"layer": 0}, ValueError, "layer"),
        ({"layer": 1.5}, TypeError, "layer"),
        ({"layer": 2 ** 70}, ValueError, "^layer must be at most 10000, got 1180591620717411303424$"),
        ({"layer": -2 ** 70}, ValueError, "^layer must be at least 1, got -1180591620717411303424$"),
        ({"optimizer_option": {"bounds": [(float("nan"), 1)]}}, ValueError, "^a bound must be a number, an infinity or None, got nan$"),
        ({"optimizer_option": {"maxiter": 3}}, ValueError, "optimizer_option key"),
        ({"optimizer_option": [("bounds", None)]}, TypeError, "optimizer_option"),
        ({"optimizer_option": {"bounds": [(0, 1), (0, 1), (0, 1)]}}, IndexError, "pairs"),
        ({"optimizer_option": {"bounds": [(1, 0)]}}, ValueError, "lower bound"),
        ({"optimize_type": "interp", "layer": 2, "optimizer_option": {"bounds": [(0, 1)] * 4}},
         ValueError, "single"),
    ])
    def test_rejected_arguments(self, small_h, kwargs, exc, match):
        with pytest.raises(exc, match=match):
            QAOA(problem=small_h).run(**kwargs)

    @pytest.mark.parametrize("method", ["SLSQP", "BFGS", "Nelder-Mead", "Gontral"])
    def test_bounds_are_honoured(self, small_h, method):
        bounds = [(0.0, 0.05), (None, 0.3), (-0.2, 0.0), (0.1, None)]
        angles = QAOA(problem=small_h).run(layer=2, optimizer=method,
                                           optimizer_option={"bounds": bounds})[1]
        assert 0.0 <= angles[0] <= 0.05 and angles[1] <= 0.3
        assert -0.2 <= angles[2] <= 0.0 and angles[3] >= 0.1
        single = QAOA(problem=small_h).run(layer=2, optimizer=method,
                                           optimizer_option={"bounds": [(0.0, 0.1)]})[1]
        assert np.all((single >= 0.0) & (single <= 0.1))

    @pytest.mark.parametrize("optimize_type, alone", [("default", (0.1, 0.5)), ("default", np.array([0.1, 0.5])),
                                                      ("interp", (0.1, 0.5))])
    def test_a_single_pair_may_stand_alone(self, small_h, optimize_type, alone):
        def run(bounds):
            return QAOA(problem=small_h).run(layer=2, optimize_type=optimize_type, optimizer_option={"bounds": bounds})
        probabilities, angles, loss = run(alone)
        listed = run([(0.1, 0.5)])
        assert probabilities == listed[0] and (angles == listed[1]).all() and loss == listed[2]
        assert np.all((angles >= 0.1) & (angles <= 0.5))

    def test_scipy_receives_method_options_and_bounds(self, small_h, monkeypatch):
        seen = []

        def spy(fun, x0, **kw):
            seen.append(kw)
            return scipy_minimize(fun, x0, **kw)

        monkeypatch.setattr(qaoa, "minimize", spy)
        QAOA(problem=small_h).run(layer=1, optimizer="TNC",
                                  optimizer_option={"bounds": [(0, 1), (None, 2)],
                                                    "options": {"maxfun": 7}, "tol": 1e-4})
        kw, = seen
        assert kw["method"] == "TNC" and kw["options"] == {"maxfun": 7} and kw["tol"] == 1e-4
        assert kw["bounds"] == [(0.0, 1.0), (None, 2.0)] and callable(kw["jac"])
        QAOA(problem=small_h).run(optimizer="Nelder-Mead")
        assert "jac" not in seen[1] and "bounds" not in seen[1]

    def test_gontral_receives_options(self, small_h, monkeypatch):
        seen = []

        def spy(func, x0, **kw):
            seen.append(kw)
            return np.asarray(x0)

        monkeypatch.setattr(qaoa, "gontral_minimize", spy)
        QAOA(problem=small_h).run(optimizer="Gontral",
                                  optimizer_option={"options": {"maxiter": 5, "a": 0.2}, "bounds": [(0, None)]})
        assert seen == [{"maxiter": 5, "a": 0.2, "bounds": [(0.0, np.inf), (0.0, np.inf)]}]

    def test_finds_the_minimum(self, small_h):
        for optimize_type in ("default", "interp"):
            table = QAOA(problem=small_h).run(layer=3, optimize_type=optimize_type)[0]
            assert max(table, key=table.get) == "010"

    def test_problem_attribute_is_read_at_run(self, small_h):
        q = QAOA(problem=small_h)
        q.problem = -1 * p_1(0)
        assert len(q.run()[0]) == 2

"""The variational eigensolver: entry points, ansatz circuit, accuracy against numpy, input checks."""
import textwrap

import numpy as np
import pytest

import tarvex_alg.Huvelin.huvelin as huvelin
import tarvex_alg.Huvelin._huvelin as native
from tarvex3.core import StateVector
from tarvex_alg.Huvelin import hardware_efficient_circuit, huvelin_solver

from helpers import run_isolated
from reference import final_state


def first_layer_size(dim):
    n = int(np.log2(dim))
    return 3 if n == 1 else 4 * n


def test_help_text_example():
    exact = 9 - np.sqrt(50)
    value = huvelin_solver([[10, -7], [-7, 8]], [0, 1.713, 1.571])
    assert type(value) is float
    assert abs(value - exact) < 1e-6
    assert huvelin_solver(matrix=np.array([[10, -7], [-7, 8]]), para=[0, 1.713, 1.571]) == value


def random_symmetric(rng, dim, kind):
    b = rng.standard_normal((dim, dim))
    if kind == "gaussian":
        return (b + b.T) / 2
    if kind == "gram":  # positive semi-definite, smallest eigenvalue near 0
        return b @ b.T / dim
    if kind == "scaled":
        return (b + b.T) * 1e5
    # a degenerate lowest eigenvalue
    q, _ = np.linalg.qr(b)
    ev = np.sort(rng.standard_normal(dim))
    ev[1] = ev[0]
    m = q @ np.diag(ev) @ q.T
    return (m + m.T) / 2


@pytest.mark.parametrize("dim", [2, 4, 8, 16])
@pytest.mark.parametrize("kind", ["gaussian", "gram", "scaled", "degenerate"])
def test_smallest_eigenvalue_of_random_symmetric_matrices(dim, kind):
    rng = np.random.default_rng(dim * 31 + len(kind))
    m = random_symmetric(rng, dim, kind)
    exact = np.linalg.eigvalsh(m)[0]
    value = huvelin_solver(m.tolist(), rng.uniform(-np.pi, np.pi, first_layer_size(dim)))
    assert abs(value - exact) <= 1e-6 * abs(exact)


@pytest.mark.parametrize("dim", [2, 8])
def test_zero_start_is_not_taken_for_the_answer(dim):
    # From all-zero angles the state |0...0> is a stationary point of a real matrix's energy;
    # the smallest eigenvalue here belongs to the last basis state.
    diagonal = np.arange(dim, 0, -1.0) - dim / 2
    value = huvelin_solver(np.diag(diagonal), np.zeros(first_layer_size(dim)))
    assert value == pytest.approx(diagonal.min(), abs=1e-9)


def test_special_matrices():
    assert huvelin_solver(np.zeros((4, 4)), np.ones(8)) == 0.0
    assert huvelin_solver(3 * np.eye(2), [0.1, 0.2, 0.3]) == pytest.approx(3, abs=1e-12)
    # symmetric up to rounding, as a product of symmetric factors often is
    b = np.random.default_rng(3).standard_normal((4, 4))
    m = b @ np.diag([1.0, 2.0, 3.0, 4.0]) @ b.T
    assert abs(huvelin_solver(m, np.ones(8)) - np.linalg.eigvalsh(m)[0]) <= 1e-6 * abs(np.linalg.eigvalsh(m)[0])
    # entries near the top of the double range: a pair's mean must not overflow on the way
    assert huvelin_solver([[0, 1e308], [1e308, 0]], [0, 0, 0]) == pytest.approx(-1e308, rel=1e-9)
    m = b + b.T
    m *= 1.7e308 / np.abs(m).max()
    m[0, 1] = np.nextafter(m[1, 0], 0)  # symmetric up to rounding, at the top of the range
    assert huvelin_solver(m, np.ones(8)) == pytest.approx(np.linalg.eigvalsh(m / 1e300)[0] * 1e300, rel=1e-6)


@pytest.mark.parametrize("matrix, para, exc, message", [
    ([[1, 2], [3, 1]], [0, 0, 0], ValueError,
     "matrix must be symmetric: entry [1][0] = 3.000000 differs from [0][1] = 2.000000"),
    (np.eye(3), [0] * 3, ValueError,
     "matrix size must be a power of two of at least 2 (one row per basis state of the qubits), got 3 x 3"),
    ([[2.0]], [], ValueError,
     "matrix size must be a power of two of at least 2 (one row per basis state of the qubits), got 1 x 1"),
    (np.zeros((2, 4)), [0] * 3, ValueError, "matrix must be square, got 2 x 4"),
    ([[1, 1j], [-1j, 1]], [0] * 3, ValueError, "matrix must be real, got complex entries"),
    ([[1, np.nan], [np.nan, 1]], [0] * 3, ValueError, "matrix must hold finite numbers only"),
    (np.eye(2), [0, 1], ValueError, "para needs 3 parameters for a 2 x 2 matrix (1 qubit), got 2"),
    (np.eye(4), [0] * 3, ValueError, "para needs 8 parameters for a 4 x 4 matrix (2 qubits), got 3"),
    (np.eye(2), [0, np.inf, 0], ValueError, "para[1] must be a finite number, got inf"),
    (np.eye(2), [0, 1j, 0], TypeError, "para[1] must be a real number, not complex"),
    ([1, 2], [0] * 3, TypeError, "matrix must be two-dimensional, got 1 dimension(s)"),
])
def test_solver_input_errors(matrix, para, exc, message):
    with pytest.raises(exc) as err:
        huvelin_solver(matrix, para)
    assert str(err.value) == message


def test_a_replaced_optimiser_cannot_hand_back_the_wrong_number_of_angles(monkeypatch):
    # the solver looks minimize up in the module's globals when it runs, so a replaced one is used
    monkeypatch.setattr(native, "minimize", lambda fun, x0, **kw: fun(x0[:-1]))
    with pytest.raises(ValueError, match="the ansatz takes 16 angles, got 15"):
        huvelin_solver(np.eye(4), np.ones(8))


# ---------------------------------------------------------------------------
# The ansatz circuit


def test_two_qubit_ansatz_with_zero_angles():
    ops = hardware_efficient_circuit(2, np.zeros(8)).operations()
    assert ops == [("RZ", [0], [], [0.0], False), ("RX", [0], [], [0.0], False), ("RZ", [0], [], [0.0], False),
                   ("RZ", [1], [], [0.0], False), ("RX", [1], [], [0.0], False), ("RZ", [1], [], [0.0], False),
                   ("RY", [1], [0], [0.0], False), ("RY", [0], [1], [0.0], False)]
    assert hardware_efficient_circuit(qubit_num=2, para_list=[0.0] * 8).operations() == ops


def test_parameter_layout_and_ring():
    para = np.arange(1.0, 13.0)
    ops = hardware_efficient_circuit(3, para).operations()
    singles = [(name, t, [a]) for name, t, c, (a,), _ in ops[:9]]
    assert singles == [(g, [q], [para[3 * q + k]]) for q in range(3) for k, g in enumerate(("RZ", "RX", "RZ"))]
    assert [op[:4] for op in ops[9:]] == [("RY", [1], [0], [10.0]), ("RY", [2], [1], [11.0]),
                                          ("RY", [0], [2], [12.0])]
    # the state it prepares, against the dense reference built from the same gate list
    state = StateVector(3).evolve(hardware_efficient_circuit(3, para)).ndarray()
    np.testing.assert_allclose(state, final_state(ops, 3), atol=1e-12)


@pytest.mark.parametrize("args, exc, message", [
    ((1, [0] * 4), ValueError, "qubit_num should be larger than 1, got 1"),
    ((0, []), ValueError, "qubit_num should be larger than 1, got 0"),
    ((2, [0] * 7), ValueError, "para_list needs 4 * qubit_num = 8 parameters, got 7"),
    ((10 ** 20, [0] * 8), ValueError, "para_list needs 4 * qubit_num = 400000000000000000000 parameters, got 8"),
    ((np.int64(2), [0] * 8), TypeError, "Argument 'qubit_num' has incorrect type (expected int, got numpy.int64)"),
    ((True, [0] * 4), TypeError, "Argument 'qubit_num' has incorrect type (expected int, got bool)"),
    ((2, [0, 0, "a", 0, 0, 0, 0, 0]), TypeError, "must be real number, not str"),
])
def test_ansatz_errors(args, exc, message):
    with pytest.raises(exc) as err:
        hardware_efficient_circuit(*args)
    assert message in str(err.value)


# ---------------------------------------------------------------------------
# The entry module


def test_entry_points_forward_to_the_native_module():
    assert huvelin._huvelin_solver is native._huvelin_solver
    assert huvelin._HardwareEfficientCircuit is native._HardwareEfficientCircuit
    assert native._huvelin_solver(np.eye(2), [0, 0, 0]) == huvelin_solver(np.eye(2), [0, 0, 0])


@pytest.mark.parametrize("call, message", [
    (lambda: huvelin_solver(np.eye(2)), "huvelin_solver() takes exactly 2 positional arguments (1 given)"),
    (lambda: huvelin_solver(np.eye(2), [0] * 3, 1), "huvelin_solver() takes exactly 2 positional arguments (3 given)"),
    (lambda: huvelin_solver(np.eye(2), params=[0] * 3), "huvelin_solver() got an unexpected keyword argument 'params'"),
    (lambda: hardware_efficient_circuit(2, [0] * 8, qubit_num=2),
     "hardware_efficient_circuit() got multiple values for keyword argument 'qubit_num'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_module_fails_to_load_without_either_native_name():
    rc, out = run_isolated("""
        import sys, types
        fake = types.ModuleType("tarvex_alg.Huvelin._huvelin")
        fake._huvelin_solver = lambda matrix, para: 0.0
        sys.modules["tarvex_alg.Huvelin._huvelin"] = fake
        try:
            import tarvex_alg.Huvelin.huvelin
        except ImportError:
            print("ImportError")
        print("tarvex_alg.Huvelin.huvelin" in sys.modules)
    """, timeout=120)
    assert rc == 0 and out.split() == ["ImportError", "False"], out


def test_help_texts():
    assert huvelin_solver.__doc__.startswith("huvelin_solver(matrix, para)\n")
    assert hardware_efficient_circuit.__doc__.startswith("hardware_efficient_circuit(qubit_num, para_list)\n")
    drawing = str(hardware_efficient_circuit(2, np.zeros(8))).rstrip("\n")
    assert textwrap.indent(drawing, "    ") in hardware_efficient_circuit.__doc__
    assert native._HardwareEfficientCircuit.__doc__.startswith("_HardwareEfficientCircuit(int qubit_num, para_list)")

"""Variational singular value decomposition: construction, ansatz, loss, training, read-out."""
import numpy as np
import pytest

import tarvex_alg.Tellumar.Tellumar as tellumar
from tarvex_alg.Tellumar import SVD

from reference import circuit_unitary


def ansatz_ops(n, depth, para):
    """The layered ansatz written out independently: RY layer, then the CNOT chain."""
    ops = []
    for i in range(depth):
        ops += [("RY", [j], [], [para[j + n * i]], False) for j in range(n)]
        ops += [("X", [j + 1], [j], [], False) for j in range(n - 1)]
    return ops


def ansatz_matrix(n, depth, para):
    return circuit_unitary(ansatz_ops(n, depth, para), n).real


def trained_product(svd, par):
    """U0 * q_matrix * U1^T for the blocks that `par` drives."""
    q0, q1, d = svd.q0, svd.q1, svd.iter_depth
    u0 = ansatz_matrix(q0, d, par[:q0 * d])
    u1 = ansatz_matrix(q1, d, par[q0 * d:(q0 + q1) * d])
    return u0 @ svd.q_matrix @ u1.T, u0, u1


# ---------------------------------------------------------------------------
# Construction


def test_module_loads_its_names_in_order():
    for name in ("np", "pd", "CPUQVM", "QCircuit", "QProg", "RY", "X", "minimize", "StateVector",
                 "parse_quantum_result_list", "QFT", "Encode"):
        assert hasattr(tellumar, name), name
    assert tellumar.pd.__name__ == "pandas"
    assert tellumar.SVD is SVD


def test_attributes_of_a_rectangular_matrix():
    m = np.arange(1.0, 16.0).reshape(3, 5)
    np.random.seed(11)
    svd = SVD(matrix_in=m.tolist(), depth=3)
    np.random.seed(11)
    expected = 0.5 * np.pi * np.random.random(15)
    assert (svd.q0, svd.q1, svd.iter_depth) == (2, 3, 3)
    np.testing.assert_array_equal(svd.matrix, m)
    assert svd.q_matrix.shape == (4, 8)
    np.testing.assert_array_equal(svd.q_matrix[:3, :5], m)
    assert not svd.q_matrix[3].any() and not svd.q_matrix[:, 5:].any()
    assert svd.normal_value == pytest.approx(np.linalg.norm(m))
    np.testing.assert_array_equal(svd.parameter, expected)
    assert svd.parameter.min() >= 0 and svd.parameter.max() < np.pi / 2


def test_norm_and_small_shapes():
    assert SVD([[3, 0], [0, 4]]).normal_value == 5
    m3 = np.random.random((3, 3))
    assert SVD(m3).normal_value == pytest.approx(np.linalg.norm(SVD(m3).q_matrix))
    row = SVD([[1.0, 2.0, 3.0, 4.0]], depth=2)
    assert (row.q0, row.q1, len(row.parameter)) == (0, 2, 4)
    phase, index = row.loss(row.parameter, return_type=False)
    assert phase.shape == (4, 1) and 0 <= index < 4
    # depth accepts any value equal to one of 2..10
    assert SVD(np.eye(2), depth=np.int64(10)).iter_depth == 10


@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e160, 1e300])
def test_the_same_matrix_is_decomposed_at_any_scale(scale):
    # a sum of squares would underflow to 0 or overflow to infinity at these scales
    m = np.random.default_rng(4).standard_normal((3, 4))
    base, scaled = SVD(m, depth=3), SVD(m * scale, depth=3)
    assert scaled.normal_value == pytest.approx(scale * np.linalg.norm(m), rel=1e-15)
    par = base.parameter
    assert scaled.loss(par) == pytest.approx(base.loss(par), abs=1e-12)
    np.testing.assert_allclose(scaled.return_diag(par) / scale, base.return_diag(par), atol=1e-12)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({}, TypeError, "please input data with 2 dimension !"),
    ({"matrix_in": [1, 2, 3]}, TypeError, "please input data with 2 dimension !"),
    ({"matrix_in": np.zeros((2, 2, 2))}, TypeError, "please input data with 2 dimension !"),
    ({"depth": 1}, TypeError, "please input data with 2 dimension !"),
    ({"matrix_in": np.eye(2), "depth": 1}, ValueError, "please input integer number in 2~10 !"),
    ({"matrix_in": np.eye(2), "depth": 11}, ValueError, "please input integer number in 2~10 !"),
    ({"matrix_in": np.eye(2), "depth": True}, ValueError, "please input integer number in 2~10 !"),
    ({"matrix_in": np.eye(2), "depth": "8"}, ValueError, "please input integer number in 2~10 !"),
    ({"matrix_in": [[1, 1j], [0, 1]]}, ValueError, "please input a real matrix !"),
    ({"matrix_in": np.zeros((3, 2))}, ValueError, "please input a matrix with at least one nonzero entry !"),
    ({"matrix_in": [[1e308, 1e308], [1e308, 1e308]]}, ValueError, "please input a matrix with a finite norm !"),
    ({"matrix_in": [[1.0, np.nan], [0.0, 1.0]]}, ValueError, "please input a matrix with a finite norm !"),
])
def test_construction_errors(kwargs, exc, message):
    with pytest.raises(exc) as err:
        SVD(**kwargs)
    assert str(err.value) == message


def test_construction_failures_from_numpy():
    # 4.0 equals 4 and passes the test; the draw then needs an integer size
    with pytest.raises(TypeError):
        SVD(np.eye(2), depth=4.0)
    with pytest.warns(RuntimeWarning), pytest.raises(OverflowError):
        SVD(np.zeros((0, 2)))
    with pytest.raises(TypeError, match="takes at most 3 positional arguments"):
        SVD(np.eye(2), 8, 1)


# ---------------------------------------------------------------------------
# The ansatz


def test_ansatz_gate_list():
    svd = SVD(np.eye(2), depth=2)
    p = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 9.0]  # entries past n * depth are not read
    shift = lambda qs: [q + 4 for q in qs]
    expected = [(name, shift(t), shift(c), par, dag) for name, t, c, par, dag in ansatz_ops(3, 2, p)]
    assert svd.cir(qlist=[4, 5, 6], para=p).operations() == expected
    assert expected[3][:3] == ("X", [5], [4]) and expected[4][:3] == ("X", [6], [5])
    assert svd.cir([], []).operations() == []
    svd.iter_depth = 10 ** 15  # read at call time; an empty register must not walk the layers
    assert svd.cir([], []).operations() == []
    svd.iter_depth = 2
    assert [op[0] for op in svd.cir([2], [0.1, 0.2]).operations()] == ["RY", "RY"]
    with pytest.raises(IndexError):
        svd.cir([0, 1], [0.1, 0.2, 0.3])


# ---------------------------------------------------------------------------
# Loss and read-out against a dense reference


@pytest.mark.parametrize("shape", [(2, 2), (3, 5), (5, 2), (1, 4)])
def test_loss_and_state_match_the_closed_form(shape):
    rng = np.random.default_rng(sum(shape))
    svd = SVD(rng.standard_normal(shape), depth=3)
    par = rng.uniform(-np.pi, np.pi, len(svd.parameter))
    product, _, _ = trained_product(svd, par)
    rows, cols = 2 ** svd.q1, 2 ** svd.q0
    k = min(rows, cols)
    expected_loss = 1 - np.sum(np.diagonal(product)[:k] ** 2) / svd.normal_value ** 2
    assert svd.loss(par) == pytest.approx(expected_loss, abs=1e-12)
    assert 0 <= svd.loss(par) <= 1

    for flag in (False, None, 0):
        phase, index = svd.loss(par, flag)
        assert phase.shape == (rows, cols)
        np.testing.assert_allclose(phase, product.T / svd.normal_value, atol=1e-12)
        assert index == np.argmax(np.abs(product.T))

    diag = svd.return_diag(par)
    assert diag.shape == (rows, cols) and (diag >= 0).all()
    np.testing.assert_allclose(diag, np.abs(product.T), atol=1e-12)


def test_a_negative_entry_keeps_its_sign_in_the_state():
    svd = SVD([[0.0, -2.0], [0.0, 0.0]], depth=2)
    phase, index = svd.loss(np.zeros(4), return_type=False)
    np.testing.assert_allclose(phase, [[0.0, 0.0], [-1.0, 0.0]], atol=1e-15)
    assert index == 2


# ---------------------------------------------------------------------------
# Training


@pytest.mark.parametrize("shape, seed", [((2, 2), 1), ((4, 4), 2), ((3, 4), 3)])
def test_training_finds_the_singular_values_and_vectors(shape, seed):
    np.random.seed(seed)
    m = np.random.standard_normal(shape)
    svd = SVD(matrix_in=m, depth=6)
    start = svd.parameter.copy()
    par = svd.Tellumar_min()
    np.testing.assert_array_equal(svd.parameter, start)
    assert par.shape == start.shape

    loss = svd.loss(par)
    assert loss < 1e-8
    # The off-diagonal part of U0 * A * U1^T has Frobenius norm sqrt(loss) * norm, which bounds
    # how far the diagonal's magnitudes can be from the singular values (Weyl).
    bound = np.sqrt(max(loss, 0.0)) * svd.normal_value + 1e-9
    k = min(svd.q_matrix.shape)
    estimates = np.sort(np.diagonal(svd.return_diag(par))[:k])[::-1]
    exact = np.linalg.svd(svd.q_matrix, compute_uv=False)
    np.testing.assert_allclose(estimates, exact, atol=bound)

    # Each pair (u_k, v_k) solves A v_k = D[k][k] u_k up to the same off-diagonal remainder.
    phase, _ = svd.loss(par, return_type=False)
    for pair in range(k):
        u = svd.max_eig("0", par, pair * 2 ** svd.q0 + pair)
        v = svd.max_eig("1", par, pair)
        assert u.shape == (2 ** svd.q0,) and v.shape == (2 ** svd.q1,)
        assert np.linalg.norm(u) == pytest.approx(1) and np.linalg.norm(v) == pytest.approx(1)
        d = svd.normal_value * phase[pair][pair]
        assert np.linalg.norm(svd.q_matrix @ v - d * u) <= bound
        assert np.linalg.norm(svd.q_matrix.T @ u - d * v) <= bound


def test_trained_vectors_of_a_well_separated_matrix_match_numpy():
    np.random.seed(5)
    m = np.diag([3.0, 1.0]) @ np.array([[0.8, 0.6], [-0.6, 0.8]])
    svd = SVD(m, depth=2)
    par = svd.Tellumar_min()
    phase, index = svd.loss(par, return_type=False)
    u_np, s_np, vt_np = np.linalg.svd(m)
    # the flat index of the largest entry selects the largest pair in both modes
    u, v = svd.max_eig("0", par, index), svd.max_eig("1", par, index)
    assert abs(u @ u_np[:, 0]) == pytest.approx(1, abs=1e-6)
    assert abs(v @ vt_np[0]) == pytest.approx(1, abs=1e-6)
    assert svd.return_diag(par).max() == pytest.approx(s_np[0], abs=1e-6)


# ---------------------------------------------------------------------------
# Singular vectors


def test_max_eig_prepares_the_selected_basis_state():
    rng = np.random.default_rng(8)
    svd = SVD(rng.standard_normal((4, 4)), depth=2)
    par = rng.uniform(-np.pi, np.pi, 8)
    u0 = ansatz_matrix(2, 2, par[:4])
    u1 = ansatz_matrix(2, 2, par[4:])
    # 5 % 4 = 1 in both modes; negative indices wrap like Python's remainder
    np.testing.assert_allclose(svd.max_eig("1", par, max_index=5), u1.T[:, 1], atol=1e-12)
    np.testing.assert_allclose(svd.max_eig(return_mat="0", par=par, max_index=-1), u0.T[:, 3], atol=1e-12)
    np.testing.assert_allclose(svd.max_eig(par=par), u0.T[:, 0], atol=1e-12)
    np.testing.assert_allclose(svd.max_eig("0", par, np.int64(6)), u0.T[:, 2], atol=1e-12)


def test_max_eig_modes_and_errors():
    svd = SVD(np.random.random((4, 2)), depth=2)  # R = 4 rows, C = 2 columns: two pairs
    par = svd.parameter
    assert svd.max_eig("2", par) is None
    assert svd.max_eig(0, par) is None
    assert svd.max_eig(1, None) is None
    with pytest.raises(TypeError):
        svd.max_eig("0")
    with pytest.raises(TypeError):
        svd.max_eig("1", None, 1)
    # pair 2 does not exist: the column register would have read it as pair 0
    for mode in ("0", "1"):
        with pytest.raises(ValueError) as err:
            svd.max_eig(mode, par, 6)
        assert str(err.value) == "max_index 6 selects singular pair 2, but the matrix has only 2 (0 to 1) !"
    assert svd.max_eig("1", par, 5).shape == (2,)


def test_help_texts():
    assert SVD.__doc__.startswith("SVD(matrix_in=None, depth=8)\n")
    assert SVD.__init__.__doc__ == "SVD.__init__(self, matrix_in=None, depth=8)"
    assert SVD.max_eig.__doc__ == "SVD.max_eig(self, return_mat='0', par=None, max_index=0)"
    for name, sig in (("cir", "qlist, para"), ("loss", "ls, return_type=True"), ("Tellumar_min", ""),
                      ("return_diag", "par")):
        assert getattr(SVD, name).__doc__ == f"SVD.{name}(self{', ' if sig else ''}{sig})"

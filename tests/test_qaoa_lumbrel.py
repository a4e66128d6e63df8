"""Dicke and W state preparation and their weight-distribution blocks."""
import itertools
import math
from fractions import Fraction

import numpy as np
import pytest

from tarvex3.core import QCircuit, X
from tarvex3.quantum_info import StateVector
from tarvex_alg.QAOA import lumbrel as L

from helpers import assert_namespace

PI = math.pi


def ops(cir):
    return [(name, list(t), list(c), [round(p, 6) for p in params], d) for name, t, c, params, d in cir.operations()]


def state(cir, n, prefix=()):
    """Amplitudes after `prefix` X gates and the circuit, qubit 0 least significant."""
    full = QCircuit()
    for q in prefix:
        full << X(q)
    full << cir
    return StateVector(n).evolve(full).ndarray()


def dicke_vector(n, k):
    v = np.zeros(2 ** n)
    for ones in itertools.combinations(range(n), k):
        v[sum(1 << q for q in ones)] = 1 / math.sqrt(math.comb(n, k))
    return v


# ---------------------------------------------------------------- module layout

def test_module_layout_and_help():
    assert_namespace(L, """
        from math import ceil, acos
        from scipy.special import comb
        from tarvex3.core import QCircuit, X, RY, CNOT, SWAP, TOFFOLI, BARRIER
    """, own=["_control_ry", "_rotation_swap", "_padded_to_one_hot", "_generate_ry_angles", "_distribute_weight",
              "_ladder_plus", "_weight_reduction", "_weight_distribution_block", "_cal_left", "_grow_wbd_tree",
              "_movement_block", "_smooth_block", "prepare_dicke_state", "linear_w_state"])
    assert L.__doc__.startswith(
        "Prepare Dicke state D(n,k) in an n-qubit system with k-Hamming-weight.\n"
        "When k=1, this module is equivalent to W state generation.\n"
        "A build-in W state generation supports implementation on a linear architecture.\n")
    assert L.prepare_dicke_state.__doc__.startswith("prepare_dicke_state(q_list, k, compress=True)\n")
    assert L.linear_w_state.__doc__.startswith("linear_w_state(q_list, compress=True)\n")
    assert L._weight_distribution_block.__doc__.startswith(
        "_weight_distribution_block(q_list, n, m, k, classic=None, compress=True)\n")
    assert "Periodic bit-wise operation. 001 --> 100" in L._ladder_plus.__doc__


# ---------------------------------------------------------------- small blocks

@pytest.mark.parametrize("args, expected", [
    ((4, 2, 2), [2.300524, 0.927295]),
    ((4, 2, 1), [PI / 2]),
    ((7, 4, 3), [2.451879, 1.408798, 0.562070]),
    ((5, 3, 0), []),
    ((4, 4, 2), []),
])
def test_generate_ry_angles(args, expected):
    got = L._generate_ry_angles(*args)
    assert isinstance(got, list) and all(type(a) is float for a in got)
    assert got == pytest.approx(expected, abs=5e-7)


def test_a_count_of_angles_past_any_loop_is_refused():
    with pytest.raises(OverflowError, match=r"^min\(nl, n - m\) = 10{30} is too large$"):
        L._generate_ry_angles(2 * 10 ** 30, 10 ** 30, 10 ** 30)
    assert L._generate_ry_angles(4, 2, -10 ** 30) == []


def test_angles_match_hypergeometric_split():
    # cos(angle_i/2)^2 = pw[i] / (remaining weight): the chance that exactly i ones move once at least i do.
    n, m, nl = 8, 5, 3
    pw = [math.comb(m, nl - i) * math.comb(n - m, i) for i in range(nl + 1)]
    for i, a in enumerate(L._generate_ry_angles(n, m, nl)):
        assert math.cos(a / 2) ** 2 == pytest.approx(pw[i] / (math.comb(n, nl) - sum(pw[:i])), rel=1e-13)


def double_angles(n, m, nl):
    """The angles from binomials as doubles (scipy's floating comb), exact while they stay below 2**53."""
    from scipy.special import comb
    size = min(nl, n - m)
    pw = [comb(m, nl - i) * comb(n - m, i) for i in range(size + 1)]
    return [math.acos(2 * pw[i] / (comb(n, nl) - sum(pw[:i])) - 1) for i in range(size)]


@pytest.mark.parametrize("n", [6, 13, 20, 30])
def test_angles_keep_their_digits_where_doubles_are_exact(n):
    for m in range((n + 1) // 2, n + 1):
        for nl in range(n + 1):
            assert L._generate_ry_angles(n, m, nl) == double_angles(n, m, nl)


@pytest.mark.parametrize("n", [31, 40, 55, 56, 64, 90])
def test_angles_of_large_registers_are_exact(n):
    # In doubles the remaining weights cancel to noise from n = 31 on (angles off by up to 0.04 rad at
    # n = 55), and the arc cosine leaves its domain from n = 56 ("math domain error").
    for m in ((n + 1) // 2, (2 * n) // 3):
        for nl in (1, n // 4, n // 2, n - m):
            pw = [math.comb(m, nl - i) * math.comb(n - m, i) for i in range(min(nl, n - m) + 1)]
            for i, a in enumerate(L._generate_ry_angles(n, m, nl)):
                share = Fraction(pw[i], math.comb(n, nl) - sum(pw[:i]))
                assert math.cos(a / 2) ** 2 == pytest.approx(float(share), abs=1e-15)


@pytest.mark.parametrize("n, k", [(56, 28), (56, 27), (64, 32), (100, 37)])
def test_dicke_states_of_many_qubits_are_built(n, k):
    cir = L.prepare_dicke_state(list(range(n)), k)
    angles = [p[0] for name, t, c, p, d in cir.operations() if name == "RY"]
    assert angles and all(0 <= a <= PI for a in angles)


@pytest.mark.parametrize("call, expected", [
    (lambda: L._control_ry(0, 1, 0.5), [("RY", [1], [0], [0.5], False)]),
    (lambda: L._control_ry(1, 2, 0.5, ctrl_q=0), [("RY", [2], [1, 0], [0.5], False)]),
    (lambda: L._control_ry(0, 1, 0.5, compress=False),
     [("RY", [1], [], [0.25], False), ("X", [1], [0], [], False), ("RY", [1], [], [-0.25], False),
      ("X", [1], [0], [], False)]),
    (lambda: L._control_ry(1, 2, 1, 0, 0),
     [("RY", [2], [], [0.5], False), ("X", [2], [1, 0], [], False), ("RY", [2], [], [-0.5], False),
      ("X", [2], [1, 0], [], False)]),
    (lambda: L._rotation_swap(0, 1, 0.5, ctrl_q=2),
     [("X", [0], [1], [], False), ("RY", [1], [0, 2], [0.5], False), ("X", [0], [1], [], False)]),
    (lambda: L._padded_to_one_hot([5, 6, 7]), [("X", [5], [6], [], False), ("X", [6], [7], [], False)]),
    (lambda: L._padded_to_one_hot([5, 6, 7], reverse=True), [("X", [6], [7], [], False), ("X", [5], [6], [], False)]),
    (lambda: L._padded_to_one_hot([5]), []),
    (lambda: L._ladder_plus([3, 4, 5], 9), [("SWAP", [3, 4], [9], [], False), ("SWAP", [4, 5], [9], [], False)]),
    (lambda: L._ladder_plus([3], 9), []),
])
def test_small_block_gate_lists(call, expected):
    assert ops(call()) == expected


def test_control_ry_half_angle_of_int_is_float():
    assert L._control_ry(0, 1, 1, compress=False).operations()[0][3] == [0.5]


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("ctrl", [None, 2])
def test_rotation_swap_matrix(compress, ctrl):
    ang = 0.7
    c, s = math.cos(ang / 2), math.sin(ang / 2)
    for ctrl_val in (0, 1):
        pre = (2,) if (ctrl is not None and ctrl_val) else ()
        active = ctrl is None or ctrl_val == 1
        base = 4 if pre else 0
        cir = L._rotation_swap(0, 1, ang, ctrl_q=ctrl, compress=compress)
        # (q0, q1) = (1, 0) -> cos (1,0) + sin (0,1); (0, 1) -> -sin (1,0) + cos (0,1)
        v10 = state(cir, 3, pre + (0,))
        v01 = state(cir, 3, pre + (1,))
        v11 = state(cir, 3, pre + (0, 1))
        exp10 = np.zeros(8); exp01 = np.zeros(8); exp11 = np.zeros(8)
        if active:
            exp10[base + 1], exp10[base + 2] = c, s
            exp01[base + 1], exp01[base + 2] = -s, c
        else:
            exp10[base + 1] = 1; exp01[base + 2] = 1
        exp11[base + 3] = 1
        np.testing.assert_allclose(v10, exp10, atol=1e-12)
        np.testing.assert_allclose(v01, exp01, atol=1e-12)
        np.testing.assert_allclose(v11, exp11, atol=1e-12)


# ---------------------------------------------------------------- weight-distribution blocks

def test_root_block_worked_example():
    cir = L._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2)
    assert ops(cir) == [("RY", [2], [], [2.300524], False), ("RY", [3], [2], [0.927295], False),
                        ("X", [1], [2], [], False), ("X", [0], [3], [], False)]
    p = np.abs(state(cir, 4, (0, 1))) ** 2
    assert p[0b0011] == pytest.approx(1 / 6) and p[0b0101] == pytest.approx(4 / 6)
    assert p[0b1100] == pytest.approx(1 / 6)


def test_general_block_worked_example():
    cir = L._weight_distribution_block([0, 1, 2, 3], 4, 2, 2)
    assert ops(cir) == [
        ("X", [0], [1], [], False),
        ("RY", [2], [1], [2.300524], False), ("RY", [3], [1, 2], [0.927295], False),
        ("RY", [2], [0], [round(PI / 2, 6)], False),
        ("X", [0], [1], [], False),
        ("X", [1], [3], [], False), ("SWAP", [0, 1], [2], [], False), ("X", [1], [2], [], False)]
    p = np.abs(state(cir, 4, (0,))) ** 2
    assert p[0b0001] == pytest.approx(0.5) and p[0b0100] == pytest.approx(0.5)
    p = np.abs(state(cir, 4, (0, 1))) ** 2
    np.testing.assert_allclose(p[[0b0011, 0b0101, 0b1100]], [1 / 6, 4 / 6, 1 / 6], atol=1e-12)


def lower_weight_distribution(n, m, k, l, classic=None, compress=True):
    """Run a block on weight l padded at the front; return {(upper weight, lower weight): probability}."""
    cir = L._weight_distribution_block(list(range(n)), n, m, k, classic=classic, compress=compress)
    amp = state(cir, n, tuple(range(l)))
    out = {}
    for idx in np.nonzero(np.abs(amp) > 1e-9)[0]:
        bits = [(idx >> q) & 1 for q in range(n)]
        up, low = bits[:m], bits[m:]
        wu, wl = sum(up), sum(low)
        # both registers stay in padded encoding, amplitudes real and non-negative
        assert up == [1] * wu + [0] * (m - wu) and low == [1] * wl + [0] * (n - m - wl)
        assert abs(amp[idx].imag) < 1e-12 and amp[idx].real > 0
        out[(wu, wl)] = abs(amp[idx]) ** 2
    return out


@pytest.mark.parametrize("n, m, k", [(7, 4, 3), (4, 2, 2), (6, 3, 3), (8, 5, 2), (5, 5, 2)])
@pytest.mark.parametrize("compress", [True, False])
def test_general_block_splits_every_weight_hypergeometrically(n, m, k, compress):
    for l in range(k + 1):
        got = lower_weight_distribution(n, m, k, l, compress=compress)
        for i in range(0, min(l, n - m) + 1):
            want = math.comb(m, l - i) * math.comb(n - m, i) / math.comb(n, l)
            assert got.pop((l - i, i), 0.0) == pytest.approx(want, abs=1e-12)
        assert not got


def test_general_block_7_4_3_values():
    got = lower_weight_distribution(7, 4, 3, 3)
    assert [got[(3 - i, i)] for i in range(4)] == pytest.approx([4 / 35, 18 / 35, 12 / 35, 1 / 35])


@pytest.mark.parametrize("classic_type", [int, np.int64, np.int32])
def test_classic_block_and_integer_types(classic_type):
    got = lower_weight_distribution(7, 4, 3, 3, classic=classic_type(3))
    assert [got[(3 - i, i)] for i in range(4)] == pytest.approx([4 / 35, 18 / 35, 12 / 35, 1 / 35])


def test_classic_below_k_keeps_the_weight():
    # One classical one in a block built for weight up to 2: it stays or moves, never duplicates.
    got = lower_weight_distribution(4, 2, 2, 1, classic=1)
    assert got == pytest.approx({(1, 0): 0.5, (0, 1): 0.5})


def test_block_edges():
    with pytest.raises(ValueError, match=r"^Expect the upper regime is bigger\.$"):
        L._weight_distribution_block([0, 1, 2, 3], 4, 1, 2)
    L._weight_distribution_block([0, 1, 2, 3], 4, 2, 2)  # m == n - m is fine
    with pytest.raises(ValueError, match=r"^The given classic assumption should less than k\.$"):
        L._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=3)
    assert ops(L._distribute_weight([0, 1], [2, 3], 4, 2, 2, classic=0)) == []
    # m == n: nothing moves; only the encoding change and its inverse remain for a superposed input
    assert ops(L._weight_distribution_block([0, 1, 2], 3, 3, 2)) == [("X", [0], [1], [], False)] * 2
    assert ops(L._weight_distribution_block([0, 1, 2], 3, 3, 2, classic=2)) == []
    with pytest.raises(TypeError):
        L._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2.0)


def test_classic_reduction_one_layer():
    assert ops(L._weight_reduction([0, 1, 2], [3, 4], 3, classic=3)) == [("X", [2], [3], [], False),
                                                                     ("X", [1], [4], [], False)]


# ---------------------------------------------------------------- tree

@pytest.mark.parametrize("n, k, left", [(4, 2, 2), (5, 2, 3), (7, 3, 4), (10, 3, 6), (3, 1, 2), (2, 3, None),
                                        (12, 4, 8)])
def test_cal_left(n, k, left):
    assert L._cal_left(n, k) == left


@pytest.mark.parametrize("n, k, tree", [
    (5, 2, [[[(0, 5), 3]], [[(0, 3), 2], [(3, 5), None]], [[(0, 2), None], [(2, 3), None]]]),
    (10, 3, [[[(0, 10), 6]], [[(0, 6), 3], [(6, 10), 3]],
             [[(0, 3), None], [(3, 6), None], [(6, 9), None], [(9, 10), None]]]),
    (12, 4, [[[(0, 12), 8]], [[(0, 8), 4], [(8, 12), None]], [[(0, 4), None], [(4, 8), None]]]),
    (5, 3, [[[(0, 5), 3]], [[(0, 3), None], [(3, 5), None]]]),
    (2, 3, [[[(0, 2), None]]]),
])
def test_grow_wbd_tree(n, k, tree):
    assert L._grow_wbd_tree(n, k) == tree


def test_tree_guards():
    with pytest.raises(ZeroDivisionError):
        L._cal_left(4, 0)
    with pytest.raises(ValueError):
        L._grow_wbd_tree(5, -1)


def test_movement_and_smooth_blocks():
    mv = [o for o in ops(L._movement_block([0, 1, 2, 3])) if o[0] == "RY"]
    assert mv == [("RY", [1], [0], [2.094395], False), ("RY", [2], [0, 1], [1.570796], False),
                  ("RY", [3], [0, 2], [1.047198], False)]
    assert ops(L._smooth_block([4])) == []
    assert ops(L._smooth_block([4, 5])) == ops(L._rotation_swap(4, 5, PI / 2))
    # the smoothing block turns weight l in padded encoding into D(s, l)
    for s in range(2, 6):
        for l in range(s + 1):
            np.testing.assert_allclose(state(L._smooth_block(list(range(s))), s, tuple(range(l))),
                                       dicke_vector(s, l), atol=1e-12)


# ---------------------------------------------------------------- Dicke and W states

@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("n, k", [(n, k) for n in range(1, 9) for k in range(n + 1)])
def test_dicke_state_exact(n, k, compress):
    amp = state(L.prepare_dicke_state(list(range(n)), k, compress), n)
    # 1/C(n,k) on every weight-k string, 0 elsewhere, with positive real amplitudes
    np.testing.assert_allclose(amp, dicke_vector(n, k), atol=1e-12)


def test_dicke_worked_example():
    cir = L.prepare_dicke_state([0, 1, 2, 3], 2)
    expected = QCircuit()
    expected << X(0) << X(1)
    from tarvex3.core import BARRIER
    expected << BARRIER([0, 1, 2, 3])
    expected << L._weight_distribution_block([0, 1, 2, 3], 4, 2, 2, classic=2)
    expected << L._smooth_block([0, 1]) << L._smooth_block([2, 3])
    assert cir.operations() == expected.operations()


def test_dicke_shapes():
    assert ops(L.prepare_dicke_state([3, 4, 5], 3)) == [("X", [q], [], [], False) for q in (3, 4, 5)]
    assert ops(L.prepare_dicke_state([3, 4, 5], 0)) == []
    # weight 3 of 4 is built as weight 1, then every qubit flipped
    cir = ops(L.prepare_dicke_state([0, 1, 2, 3], 3))
    assert cir[0] == ("X", [0], [], [], False) and cir[1][0] == "BARRIER"
    assert cir[-4:] == [("X", [q], [], [], False) for q in range(4)]
    # compress false: only the controlled swaps of the reduction keep a control object
    for name, t, c, p, d in L.prepare_dicke_state(list(range(8)), 3, False).operations():
        assert not c or name in ("X", "SWAP")
        assert not (name == "X" and len(c) > 2)


def test_dicke_on_arbitrary_addresses():
    cir = L.prepare_dicke_state([5, 2, 9], 2)
    amp = StateVector(10).evolve(cir).ndarray()
    want = np.zeros(2 ** 10)
    for pair in itertools.combinations([5, 2, 9], 2):
        want[sum(1 << q for q in pair)] = 1 / math.sqrt(3)
    np.testing.assert_allclose(amp, want, atol=1e-12)


@pytest.mark.parametrize("k", [np.int64(2), np.int32(3), np.int64(5)])
def test_dicke_numpy_weight(k):
    np.testing.assert_allclose(state(L.prepare_dicke_state(list(range(6)), k), 6), dicke_vector(6, int(k)),
                               atol=1e-12)


@pytest.mark.parametrize("q, k", [([0, 1], 3), ([0, 1], -1), ([], 0)])
def test_dicke_invalid(q, k):
    with pytest.raises(ValueError, match=r"^Invalid Dicke state parameter: k > n$"):
        L.prepare_dicke_state(q, k)


def test_w_state():
    cir = L.linear_w_state([0, 1, 2])
    assert ops(cir) == [("X", [0], [], [], False), ("RY", [1], [0], [1.910633], False), ("X", [0], [1], [], False),
                        ("RY", [2], [1], [1.570796], False), ("X", [1], [2], [], False)]
    assert ops(L.linear_w_state([4])) == [("X", [4], [], [], False)]
    for n in range(1, 8):
        for compress in (True, False):
            c = L.linear_w_state(list(range(n)), compress)
            np.testing.assert_allclose(state(c, n), dicke_vector(n, 1), atol=1e-12)
            if not compress:
                assert sum(1 for o in c.operations() if o[0] == "X" and o[2]) == 3 * (n - 1)
    with pytest.raises(ValueError, match=r"^Apply on at least one qubit\.$"):
        L.linear_w_state([])


@pytest.mark.parametrize("call, msg", [
    (lambda: L.prepare_dicke_state([0]), "prepare_dicke_state() takes at least 2 positional arguments (1 given)"),
    (lambda: L.linear_w_state([0], True, 1), "linear_w_state() takes at most 2 positional arguments (3 given)"),
    (lambda: L._cal_left(1), "_cal_left() takes exactly 2 positional arguments (1 given)"),
    (lambda: L.linear_w_state([0], compres=True), "linear_w_state() got an unexpected keyword argument 'compres'"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == msg

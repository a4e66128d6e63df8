"""XY mixers and constrained initial states."""
import itertools
import math
import re

import numpy as np
import pytest
from scipy.linalg import expm

from tarvex3.core import QCircuit, X, Encode
from tarvex3.quantum_info import StateVector
from tarvex_alg.QAOA import norwick as N, lumbrel

PX = np.array([[0, 1], [1, 0]], dtype=complex)
PY = np.array([[0, -1j], [1j, 0]], dtype=complex)


def iswap_pairs(cir):
    """The (first, second) qubits of every iswap in a mixer, read off its CNOTs (one iswap = two CNOTs)."""
    cnots = [(c[0], t[0]) for name, t, c, p, d in cir.operations() if name == "X" and c]
    assert len(cnots) % 2 == 0 and cnots[::2] == cnots[1::2]
    return cnots[::2]


def iswap_angles(cir):
    return [p[0] for name, t, c, p, d in cir.operations() if name == "RZ"]


def two_qubit_unitary(cir, a=0, b=1):
    """Matrix on (a, b) in the basis index = bit_a + 2*bit_b, built column by column from basis states."""
    cols = []
    for idx in range(4):
        prep = QCircuit()
        if idx & 1:
            prep << X(a)
        if idx & 2:
            prep << X(b)
        prep << cir
        v = StateVector(max(a, b) + 1).evolve(prep).ndarray()
        cols.append([v[(i & 1) << a | ((i >> 1) & 1) << b] for i in range(4)])
    return np.array(cols).T


def weight_masses(vec, n):
    w = np.array([bin(i).count("1") for i in range(2 ** n)])
    return np.array([np.sum(np.abs(vec[w == h]) ** 2) for h in range(n + 1)])


def random_state_circuit(n, rng):
    v = rng.normal(size=2 ** n) + 1j * rng.normal(size=2 ** n)
    v /= np.linalg.norm(v)
    enc = Encode()
    enc.amplitude_encode(list(range(n)), v)
    return v, enc.get_circuit()


# ---------------------------------------------------------------- iswap

def test_iswap_gate_list():
    got = N.iswap(3, 5, 0.4).operations()
    h = math.pi / 2
    assert got == [("RX", [3], [], [h], False), ("RX", [5], [], [h], False), ("X", [5], [3], [], False),
                   ("RX", [3], [], [0.4], False), ("RZ", [5], [], [0.4], False), ("X", [5], [3], [], False),
                   ("RX", [3], [], [-h], False), ("RX", [5], [], [-h], False)]
    assert len(N.iswap(0, 1, 0.0).operations()) == 8


@pytest.mark.parametrize("angle", [0.0, 0.3, -1.1, math.pi, 2.5])
@pytest.mark.parametrize("a, b", [(0, 1), (1, 0), (0, 2)])
def test_iswap_matrix(angle, a, b):
    xy = np.kron(PX, PX) + np.kron(PY, PY)  # symmetric in the two qubits, so the basis order does not matter
    np.testing.assert_allclose(two_qubit_unitary(N.iswap(a, b, angle), a, b), expm(-1j * angle / 2 * xy),
                               atol=1e-12)


# ---------------------------------------------------------------- mixers

@pytest.mark.parametrize("n, pairs", [
    (2, [(0, 1)]),
    (3, [(0, 1), (1, 2)]),
    (4, [(0, 1), (2, 3), (1, 2), (3, 0)]),
    (5, [(0, 1), (2, 3), (1, 2), (3, 4)]),
    (6, [(0, 1), (2, 3), (4, 5), (1, 2), (3, 4), (5, 0)]),
])
def test_parity_mixer_pairs(n, pairs):
    cir = N.parity_partition_xy_mixer(list(range(10, 10 + n)), 0.3)
    assert iswap_pairs(cir) == [(10 + i, 10 + j) for i, j in pairs]
    assert iswap_angles(cir) == [-0.6] * len(pairs)


def test_parity_mixer_small():
    assert N.parity_partition_xy_mixer([7], 0.25).operations() == [("RX", [7], [], [-0.5], False)]
    assert N.parity_partition_xy_mixer([], 0.25).operations() == []


@pytest.mark.parametrize("n, pairs", [
    (0, []), (1, []),
    (2, [(0, 1)]),
    (3, [(0, 1), (0, 2), (1, 2)]),
    (4, [(0, 1), (2, 3), (0, 2), (1, 3), (0, 3), (1, 2)]),
    (5, [(0, 1), (2, 3), (0, 2), (1, 3), (0, 4), (0, 3), (1, 2), (1, 4), (2, 4), (3, 4)]),
])
def test_complete_mixer_pairs(n, pairs):
    cir = N.complete_xy_mixer(list(range(n)), 0.2)
    assert iswap_pairs(cir) == pairs
    assert iswap_angles(cir) == [-0.4] * len(pairs)


@pytest.mark.parametrize("n", [6, 7, 8])
def test_complete_mixer_covers_every_pair_once(n):
    pairs = iswap_pairs(N.complete_xy_mixer(list(range(n)), 0.2))
    assert sorted(pairs) == list(itertools.combinations(range(n), 2))


def reference_complete_pairs(n):
    """The pair list of the complete mixer as its definition builds it: masks by bit count, then
    lexicographically; a pair is kept unless it or its reverse is in the list already."""
    m = 0
    if n >= 2:
        v = 1
        while v < n:
            v, m = 2 * v, m + 1
    pairs = []
    for s in range(1, m + 1):
        for bits in itertools.combinations(range(m), s):
            mask = sum(1 << b for b in bits)
            for i in range(n):
                j = i ^ mask
                if (i, j) not in pairs and (j, i) not in pairs and max(i, j) < n:
                    pairs.append((i, j))
    return pairs


@pytest.mark.parametrize("n", [9, 17, 33, 40])
def test_complete_mixer_pairs_follow_the_definition(n):
    assert iswap_pairs(N.complete_xy_mixer(list(range(n)), 0.2)) == reference_complete_pairs(n)


MIXERS = [
    ("parity", lambda qs, t: N.parity_partition_xy_mixer(qs, t), [2, 3, 4, 5, 6]),
    ("complete", lambda qs, t: N.complete_xy_mixer(qs, t), [2, 3, 4, 5, 6]),
    ("PXY domains", lambda qs, t: N.xy_mixer(2, "PXY")(qs, t), [4, 6]),
    ("CXY domains", lambda qs, t: N.xy_mixer([[0, 2, 4], [1, 3, 5]], "CXY")(qs, t), [6]),
]


@pytest.mark.parametrize("mixer, n", [(m, n) for _, m, ns in MIXERS for n in ns],
                         ids=[f"{name}-{n}" for name, _, ns in MIXERS for n in ns])
def test_mixers_preserve_hamming_weight(mixer, n):
    rng = np.random.default_rng(n)
    v, prep = random_state_circuit(n, rng)
    out = StateVector(n).evolve(QCircuit() << prep << mixer(list(range(n)), 0.37)).ndarray()
    np.testing.assert_allclose(weight_masses(out, n), weight_masses(v, n), atol=1e-10)
    assert not np.allclose(out, v)  # the mixer does act


def test_parity_mixer_matches_exponentials():
    # four qubits: product of exp(+i*beta*(XX+YY)) over the pairs, in the mixer's order
    beta, n = 0.3, 4
    want = np.eye(2 ** n, dtype=complex)
    for a, b in [(0, 1), (2, 3), (1, 2), (3, 0)]:
        full = np.zeros((2 ** n, 2 ** n), dtype=complex)
        for p in (PX, PY):
            mats = [p if q in (a, b) else np.eye(2) for q in range(n)]
            term = mats[n - 1]
            for q in range(n - 2, -1, -1):
                term = np.kron(term, mats[q])
            full += term
        want = expm(1j * beta * full) @ want
    got = np.array([StateVector(n).evolve(_basis(n, i) << N.parity_partition_xy_mixer(list(range(n)), beta))
                    .ndarray() for i in range(2 ** n)]).T
    np.testing.assert_allclose(got, want, atol=1e-10)


def _basis(n, idx):
    c = QCircuit()
    for q in range(n):
        if idx >> q & 1:
            c << X(q)
    return c


# ---------------------------------------------------------------- factories

def test_xy_mixer_domain_forms_agree():
    a = N.xy_mixer(2, "PXY")(list(range(4)), math.pi / 2)
    b = N.xy_mixer([[0, 1], [2, 3]], "PXY")(list(range(4)), math.pi / 2)
    assert a.operations() == b.operations()
    assert iswap_pairs(a) == [(0, 1), (2, 3)] and iswap_angles(a) == [-math.pi] * 2


def test_xy_mixer_none_and_positions():
    got = N.xy_mixer(None, "PXY")([4, 2, 9], 0.5).operations()
    assert got == [("RX", [q], [], [-1.0], False) for q in (4, 2, 9)]
    assert N.xy_mixer(None, "CXY")([4, 2, 9], 0.5).operations() == []
    one = N.xy_mixer([[3, 1]], "PXY")([10, 11, 12, 13], 0.5)
    assert iswap_pairs(one) == [(13, 11)]


class Domains(list):
    pass


@pytest.mark.parametrize("domains, same_as", [
    (([0, 1], [2, 3]), [[0, 1], [2, 3]]),   # any sequence of domains
    (Domains([[0, 1], [2, 3]]), [[0, 1], [2, 3]]),
    (np.int64(2), 2),                       # any integer
    (np.uint8(1), 1),
])
def test_other_domain_forms_are_converted(domains, same_as):
    # Without the conversion these would give an empty circuit without a word.
    q = list(range(4))
    assert N.xy_mixer(domains)(q, 0.1).operations() == N.xy_mixer(same_as)(q, 0.1).operations() != []
    assert N.init_d_state(domains, 2)(q).operations() == N.init_d_state(same_as, 2)(q).operations() != []


@pytest.mark.parametrize("domains, exc, message", [
    (True, TypeError, "domains must be a number of domains (int), a list of domains or None, not bool"),
    (np.True_, TypeError, "domains must be a number of domains (int), a list of domains or None, not numpy.bool"),
    (2.0, TypeError, "domains must be a number of domains (int), a list of domains or None, not float"),
    ("ab", TypeError, "not str"),
    ({0: [0, 1]}, TypeError, "not dict"),
    (-2, ValueError, "domains must be a positive number of domains, got -2"),
    (np.int64(-4), ValueError, "domains must be a positive number of domains, got -4"),
])
def test_domains_that_cannot_work_are_refused_when_the_callable_is_made(domains, exc, message):
    for factory in (N.xy_mixer, N.init_d_state):
        with pytest.raises(exc, match=re.escape(message)):
            factory(domains)


def test_xy_mixer_errors():
    with pytest.raises(ValueError, match=r"^q_num should be divisible by domains$"):
        N.xy_mixer(3)(list(range(4)), 0.1)
    bad = N.xy_mixer(2, "XY")
    with pytest.raises(ValueError, match=r"^mixer_type should be one of PXY or CXY$"):
        bad(list(range(4)), 0.1)
    assert N.xy_mixer([], "XY")(list(range(4)), 0.1).operations() == []
    with pytest.raises(ZeroDivisionError):
        N.xy_mixer(0)(list(range(4)), 0.1)
    with pytest.raises(ValueError):
        N.xy_mixer(2)([], 0.1)


@pytest.mark.parametrize("call, name", [
    (lambda a: N.iswap(0, 1, a), "angle"),
    (lambda a: N.parity_partition_xy_mixer([0], a), "beta"),
    (lambda a: N.complete_xy_mixer([0, 1, 2], a), "angle"),
    (lambda a: N.xy_mixer(None)([0, 1], a), "angle"),
    (lambda a: N.xy_mixer([])([0, 1], a), "angle"),   # refused even where no gate would take it
])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), np.float64("-inf")])
def test_non_finite_angles_are_refused_under_their_own_name(call, name, value):
    with pytest.raises(ValueError, match="^%s must be a finite number, got %s$" % (name, value)):
        call(value)


def test_captured_domains_are_references():
    doms = [[0, 1]]
    f = N.xy_mixer(doms)
    doms.append([2, 3])
    assert iswap_pairs(f(list(range(4)), 0.1)) == [(0, 1), (2, 3)]


def test_returned_callables():
    f, g = N.xy_mixer(2), N.init_d_state(2)
    assert f.__name__ == "mixer_circuit" and f.__qualname__ == "xy_mixer.<locals>.mixer_circuit"
    assert g.__name__ == "init_state_circuit" and g.__qualname__ == "init_d_state.<locals>.init_state_circuit"
    assert f.__doc__ is None and g.__doc__ is None


def probabilities(cir, n):
    return np.abs(StateVector(n).evolve(cir).ndarray()) ** 2


def test_init_d_state_products():
    p = probabilities(N.init_d_state([[0, 1, 2], [3, 4, 5]], 2)(list(range(6))), 6)
    support = np.nonzero(p > 1e-12)[0]
    assert len(support) == 9 and np.allclose(p[support], 1 / 9)
    assert all(bin(i & 7).count("1") == 2 and bin(i >> 3).count("1") == 2 for i in support)
    # every qubit its own W state of one qubit: all ones
    p = probabilities(N.init_d_state(None)(list(range(3))), 3)
    assert p[7] == pytest.approx(1.0)
    # W states per domain, k = 1.0 counts as 1
    p = probabilities(N.init_d_state(2, k=1.0)(list(range(4))), 4)
    support = np.nonzero(p > 1e-12)[0]
    assert sorted(support) == [0b0101, 0b0110, 0b1001, 0b1010] and np.allclose(p[support], 0.25)


def test_init_d_state_dicke_with_mixer_stays_feasible():
    init = N.init_d_state(2, k=2, compress=False)
    mix = N.xy_mixer(2, "CXY")
    cir = QCircuit() << init(list(range(8))) << mix(list(range(8)), 0.8)
    p = probabilities(cir, 8)
    assert p.sum() == pytest.approx(1.0)
    for i in np.nonzero(p > 1e-12)[0]:
        assert bin(i & 15).count("1") == 2 and bin(i >> 4).count("1") == 2


@pytest.mark.parametrize("mixer_type, single_reads_zero", [("PXY", math.sin(0.7) ** 2), ("CXY", 0.0)])
def test_one_hot_states_are_kept_in_domains_of_two_or_more_qubits(mixer_type, single_reads_zero):
    # A one-qubit domain has no partner to exchange with: "PXY" rotates it by RX(-1.4), "CXY" leaves it alone.
    domains = [[0, 1], [2]]
    cir = QCircuit() << N.init_d_state(domains, 1)([0, 1, 2]) << N.xy_mixer(domains, mixer_type)([0, 1, 2], 0.7)
    p = probabilities(cir, 3)
    support = np.nonzero(p > 1e-12)[0]
    assert all(bin(i & 0b011).count("1") == 1 for i in support)
    assert sum(p[i] for i in support if not i & 0b100) == pytest.approx(single_reads_zero, abs=1e-12)


def test_init_d_state_errors():
    with pytest.raises(ValueError, match=r"^The number of qubits is not divisible by the number of domains\.$"):
        N.init_d_state(2, k=2)(list(range(3)))
    with pytest.raises(ValueError, match=r"^Invalid Dicke state parameter: k > n$"):
        N.init_d_state([[0], [1, 2]], k=2)(list(range(3)))
    with pytest.raises(ValueError, match=r"^Apply on at least one qubit\.$"):
        N.init_d_state([[]], k=1)(list(range(3)))


def test_forwarders():
    for compress in (True, False):
        assert (N.prepare_dicke_state([0, 1, 2, 3], 2, compress).operations()
                == lumbrel.prepare_dicke_state([0, 1, 2, 3], 2, compress).operations())
        assert (N.linear_w_state([3, 1, 2], compress).operations()
                == lumbrel.linear_w_state([3, 1, 2], compress).operations())
    with pytest.raises(ValueError, match="k > n"):
        N.prepare_dicke_state([0], 2)


@pytest.mark.parametrize("fn, sig", [
    (N.iswap, "iswap(q1, q2, angle)"),
    (N.parity_partition_xy_mixer, "parity_partition_xy_mixer(qlist, beta)"),
    (N.complete_xy_mixer, "complete_xy_mixer(qlist, angle)"),
    (N.xy_mixer, "xy_mixer(domains, mixer_type=u'PXY')"),
    (N.init_d_state, "init_d_state(domains, k=1, compress=True)"),
    (N.prepare_dicke_state, "prepare_dicke_state(q_list, k, compress=True)"),
    (N.linear_w_state, "linear_w_state(q_list, compress=True)"),
])
def test_help_signatures(fn, sig):
    assert fn.__doc__.split("\n")[0] == sig


@pytest.mark.parametrize("call, msg", [
    (lambda: N.iswap(0, 1), "iswap() takes exactly 3 positional arguments (2 given)"),
    (lambda: N.parity_partition_xy_mixer([0], 1, 2), "parity_partition_xy_mixer() takes exactly 2 positional "
                                                      "arguments (3 given)"),
    (lambda: N.complete_xy_mixer([0]), "complete_xy_mixer() takes exactly 2 positional arguments (1 given)"),
    (lambda: N.xy_mixer(), "xy_mixer() takes at least 1 positional argument (0 given)"),
    (lambda: N.xy_mixer(1, "PXY", 3), "xy_mixer() takes at most 2 positional arguments (3 given)"),
    (lambda: N.xy_mixer(2)([0, 1]), "mixer_circuit() takes exactly 2 positional arguments (1 given)"),
    (lambda: N.init_d_state(), "init_d_state() takes at least 1 positional argument (0 given)"),
    (lambda: N.init_d_state(1, 1, True, 4), "init_d_state() takes at most 3 positional arguments (4 given)"),
    (lambda: N.init_d_state(1)([0], [1]), "init_state_circuit() takes exactly 1 positional argument (2 given)"),
    (lambda: N.prepare_dicke_state([0]), "prepare_dicke_state() takes at least 2 positional arguments (1 given)"),
    (lambda: N.prepare_dicke_state([0], 1, True, 1),
     "prepare_dicke_state() takes at most 3 positional arguments (4 given)"),
    (lambda: N.linear_w_state(), "linear_w_state() takes at least 1 positional argument (0 given)"),
    (lambda: N.linear_w_state([0], True, 1), "linear_w_state() takes at most 2 positional arguments (3 given)"),
    (lambda: N.xy_mixer(2, kind="PXY"), "xy_mixer() got an unexpected keyword argument 'kind'"),
    (lambda: N.iswap(0, 1, 0.1, q1=0), "iswap() got multiple values for keyword argument 'q1'"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == msg

"""Association-rule mining (tarvex_alg.Bristane).

The circuits are checked against closed forms: the oracle's sign on every
basis state, the coin stage's reflection and exchange, and the whole item
search against a direct simulation of the walk on the coin and index values
alone (numpy, independent of the circuits and of the engine). The classical
stages are checked on the worked examples and on hand-made levels, the whole
run against rules counted from the transactions themselves.
"""
import contextlib
import io
import itertools
import math
import os
import socket

import numpy as np
import pytest

import reference
import tarvex_alg.Bristane
from helpers import SKYVANE_KEYS, run_isolated, skip_capped_address_space
from tarvex3.core import CPUQVM, H, QProg, X, convert_qprog_to_halvaneir, draw_qprog
from tarvex3.skyvane import SkyvaneBackend, SkyvaneService
from tarvex_alg.Bristane import QuantumAssociationRulesMining as Miner

OUT_OF_FORMAT = "The data in the file is out of format, please change the data and then try again!"
EXAMPLE = [["a", "b"], ["b", "c"], ["a", "c"], ["a"]]  # the oracle's worked example: items 1..3 named a..c


def no_rule_message(support, conf):
    return ("The data in the file could not mine any rules to satisfy\n"
            f"the conditions of supporting greater than the min_support {support}\n"
            f"and confidence greater than the min_conf {conf}!\n"
            "You can change the data in the file or decrease the min_support and the min_conf,\n"
            "then try again!")


# ---------------------------------------------------------------------------
# Independent models


def widths(matrix):
    """(A, T, I, D) from the table's shape, by integer bit lengths."""
    n, m = len(matrix), len(matrix[0])
    a, t = (m - 1).bit_length(), (n - 1).bit_length()
    return a, t, a + t, m.bit_length()


def steps(i):
    count = math.floor(math.pi * math.sqrt(2 ** i) / 2)
    count += count % 2 == 0
    return count - 4 if count >= 9 else count


def walk(matrix, item, n_steps):
    """Coin-register distribution after the walk, simulated on (coin, index) values only.

    The oracle is a sign on the index values whose cell holds `item` (its action on the
    flag qubit is a factor of its own), the coin stage the reflection about the uniform
    coin state followed by the exchange of the two registers."""
    a, t, i, _ = widths(matrix)
    dim = 2 ** i
    sign = np.ones(dim)
    for n, row in enumerate(matrix):
        if row[item - 1] == item:
            sign[(item - 1) + (n << a)] = -1
    psi = np.zeros((dim, dim))  # psi[coin, index]
    psi[0, :] = dim ** -0.5
    reflect = np.eye(dim) - 2 / dim
    for _ in range(n_steps):
        psi = (reflect @ (psi * sign)).T
    return (psi ** 2).sum(axis=1)


def rows_of_maxima(matrix, item):
    """The transactions the miner's read-out finds: every maximum of the rounded
    distribution, its row, each row once and only rows of the table."""
    a, _, i, _ = widths(matrix)
    p = np.round(walk(matrix, item, steps(i)), 4)
    return sorted({x >> a for x in np.flatnonzero(p == p.max()) if x >> a < len(matrix)})


def counted_rules(transactions, min_support, min_conf):
    """Rules counted directly from the transactions (every item set, no search)."""
    names = sorted(set(itertools.chain(*transactions)))
    n = len(transactions)

    def support(s):
        return sum(1 for t in transactions if set(s) <= set(t)) / n

    rules = {}
    for k in range(2, len(names) + 1):
        for s in itertools.combinations(names, k):
            if support(s) < min_support:
                continue
            for effect in s:
                cause = tuple(x for x in s if x != effect)
                if support(cause) == 0:
                    continue
                conf = round(support(s) / support(cause), 2)
                if conf >= min_conf:
                    rules[",".join(cause) + "->" + effect] = conf
    return rules


def search_program(miner, item, q=None):
    """The item search program built step by step (start state, walk steps, read-out), from the miner's own
    walk step."""
    i, d = miner.index_qubit_number, miner.digit_qubit_number
    q = QProg(miner.number_qubits).qubits() if q is None else q
    prog = QProg()
    for k in range(i):
        prog << H(q[i + k])
    prog << X(q[2 * i + d]) << H(q[2 * i + d]) << X(q[2 * i + d + 1])
    step = miner._gk_cir(q, 0, item)
    for _ in range(miner._iter_number()):
        prog << step
    return prog


def basis(n, index):
    v = np.zeros(2 ** n, dtype=complex)
    v[index] = 1
    return v


class Levels(Miner):
    """A miner whose searches are replaced by given levels, for the classical stages."""

    def __init__(self, data, fn, fn_dict, **kw):
        super().__init__(data, **kw)
        self.given = (fn, fn_dict)

    def _fk_result(self, *args):
        return self.given


# ---------------------------------------------------------------------------
# Miner object and transaction table


@pytest.mark.parametrize("support, conf, message", [
    (-0.01, 0.5, "min_support must be between 0 and 1"),
    (1.01, 0.5, "min_support must be between 0 and 1"),
    (0.5, -0.01, "min_conf must be between 0 and 1"),
    (0.5, 1.01, "min_conf must be between 0 and 1"),
    (2, -1, "min_support must be between 0 and 1"),
])
def test_thresholds_out_of_range(support, conf, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Miner(EXAMPLE, support, conf)


def test_thresholds_bounds_and_defaults():
    for support, conf in ((0, 0), (1, 1), (0.0, 1.0)):
        m = Miner(EXAMPLE, min_conf=conf, min_support=support)
        assert (m.min_support, m.min_conf) == (support, conf)
    m = Miner(EXAMPLE)
    assert (m.min_support, m.min_conf) == (0.2, 0.3)


@pytest.mark.parametrize("items, transactions, expected", [
    (2, 2, (1, 1, 2, 2, 8)),
    (3, 2, (2, 1, 3, 2, 10)),
    (3, 4, (2, 2, 4, 2, 12)),
    (4, 5, (2, 3, 5, 3, 15)),
    (5, 10, (3, 4, 7, 3, 19)),
    (8, 8, (3, 3, 6, 4, 18)),
])
def test_register_widths(items, transactions, expected):
    names = [f"item{k:02d}" for k in range(items)]
    data = [[names[n % items]] for n in range(transactions)]
    data[0] = list(names)
    m = Miner(data)
    assert (m.items_qubit_number, m.transaction_qubit_number, m.index_qubit_number, m.digit_qubit_number,
            m.number_qubits) == expected


def test_items_matrix_and_candidates():
    data = [["milk", "bread"], ["bread", "eggs"]]
    m = Miner(data)
    assert m.transaction_data is data
    assert m.information == (2, 3, (1, 2, 3), {1: "bread", 2: "eggs", 3: "milk"}, [[1, 0, 3], [1, 2, 0]])
    assert m.information[4] is m.transaction_matrix and m.information[3] is m.items_dict
    assert (m.transaction_number, m.items_length, m.items) == (2, 3, (1, 2, 3))
    assert list(m.items_dict) == [1, 2, 3]
    assert m._create_c1(m.transaction_matrix) == [(1,), (3,), (2,)]
    assert m._create_c1([[0, 0], [0, 0]]) == []
    assert data == [["milk", "bread"], ["bread", "eggs"]]


def test_names_rows_and_repeats():
    # upper case sorts first; a trailing blank makes another item
    assert Miner([["bread", "Milk"], ["Milk"]]).items_dict == {1: "Milk", 2: "bread"}
    assert Miner([["a", "a "], ["a"]]).items_dict == {1: "a", 2: "a "}
    m = Miner([["a", "b", "a"], ["a", "b"], ["a", "b"], []])
    assert m.transaction_matrix == [[1, 2], [1, 2], [1, 2], [0, 0]]
    assert m.transaction_number == 4


@pytest.mark.parametrize("data", [
    [["a"], ["a"], ["a"]],      # one item
    [["a", "b", "c"]],          # one transaction
    [],                         # nothing at all
    [[], [], []],               # only empty transactions
])
def test_out_of_format_data(data):
    with pytest.raises(ValueError, match=f"^{OUT_OF_FORMAT}$"):
        Miner(data)


def test_qubit_number():
    m = Miner(EXAMPLE)
    assert [m._get_qubit_number(x) for x in (1, 2, 3, 4, 7, 8, 2 ** 20 - 1, 2 ** 20)] == [1, 2, 2, 3, 3, 4, 20, 21]
    for bad in (0, -3, "seven"):
        with pytest.raises(ValueError, match=f"^{OUT_OF_FORMAT}$"):
            m._get_qubit_number(bad)


# ---------------------------------------------------------------------------
# Table-loading oracle


def ops(circuit):
    return [(name, targets, controls) for name, targets, controls, _, _ in circuit.operations()]


def test_number_circuit():
    m = Miner(EXAMPLE)
    q = list(range(20))
    assert ops(m._get_number_circuit(q, 3, 0, 2)) == []
    assert ops(m._get_number_circuit(q, 3, 3, 2)) == [("X", [3], []), ("X", [4], [])]
    # bits past the field are not cut off
    assert ops(m._get_number_circuit(q, 3, 10, 2)) == [("X", [4], []), ("X", [6], [])]


def test_lookup_and_comparison_of_the_worked_example():
    m = Miner(EXAMPLE)
    q = list(range(m.number_qubits))
    lookup = ops(m._encode_circuit(q, 0, 4, 3, 4))
    assert (len(lookup), sum(1 for o in lookup if o[2])) == (65, 9)
    # cell (n = 1, m = 2), which holds 3, and the zero cell (n = 0, m = 2): flips, then the cell's X gates
    # carrying all four index qubits as controls (none for a zero cell), then the flips again
    cell = [("X", [0], []), ("X", [3], []), ("X", [4], [0, 1, 2, 3]), ("X", [5], [0, 1, 2, 3]),
            ("X", [3], []), ("X", [0], [])]
    assert any(lookup[k:k + 6] == cell for k in range(len(lookup)))
    assert lookup[16:22] == [("X", [0], []), ("X", [2], []), ("X", [3], []), ("X", [2], []), ("X", [3], []),
                             ("X", [0], [])]
    assert ops(m._query_circuit(q, 4, 1)) == [("X", [5], []), ("X", [6], [4, 5]), ("X", [5], [])]
    assert ops(m._query_circuit(q, 4, 3)) == [("X", [6], [4, 5])]
    assert m._transfer_to_phase(q, 6).operations() == [("U1", [7], [6], [math.pi], False)]
    assert m._oracle_cir(q, 0, 1).size() == 137


@pytest.mark.parametrize("item", [1, 2, 3])
def test_oracle_signs_on_every_basis_state(item):
    """|x>|d>|f>|a> -> (-1)^(a * (f XOR [(d XOR cell(x)) = item])) |x>|d>|f>|a>, no qubit changed."""
    m = Miner(EXAMPLE)
    q = list(range(8))
    oracle = m._oracle_cir(q, 0, item).operations()
    for x, d, f, a in itertools.product(range(16), range(4), range(2), range(2)):
        col, row = x & 3, x >> 2
        cell = m.transaction_matrix[row][col] if col < 3 else 0
        index = x | d << 4 | f << 6 | a << 7
        out = reference.apply_ops(basis(8, index), oracle, 8)
        sign = (-1) ** (a * (f ^ ((d ^ cell) == item)))
        assert np.allclose(out, sign * basis(8, index)), (x, d, f, a)


# ---------------------------------------------------------------------------
# Walk step and step count


def test_coin_stage_layout():
    m = Miner([["a", "b"], ["a"]])  # I = 2, D = 2: phase ancilla at 7
    assert ops(m._coin_cir(list(range(8)), 0)) == [
        ("H", [0], []), ("X", [0], []), ("H", [1], []), ("X", [1], []), ("U1", [7], [0, 1]),
        ("X", [0], []), ("H", [0], []), ("SWAP", [0, 2], []), ("X", [1], []), ("H", [1], []), ("SWAP", [1, 3], [])]


def test_coin_stage_reflects_and_exchanges():
    """Coin b, index b': the coin ends in b', the index in |b> - 2^(1-I) sum_x |x>."""
    m = Miner([["a", "b"], ["a"]])
    coin = m._coin_cir(list(range(8)), 0).operations()
    ancilla = 1 << 7
    for b, b2 in itertools.product(range(4), range(4)):
        out = reference.apply_ops(basis(8, b | b2 << 2 | ancilla), coin, 8)
        expected = sum((float(x == b) - 0.5) * basis(8, b2 | x << 2 | ancilla) for x in range(4))
        assert np.allclose(out, expected), (b, b2)


def test_walk_step_places_oracle_then_coin():
    m = Miner(EXAMPLE)
    q = list(range(3, 3 + m.number_qubits))
    step = m._gk_cir(q, 0, 2).operations()
    assert step == m._oracle_cir(q, 4, 2).operations() + m._coin_cir(q, 0).operations()
    q = list(range(40))
    assert m._gk_cir(q, 5, 1).operations() == m._oracle_cir(q, 9, 1).operations() + m._coin_cir(q, 5).operations()


def test_step_count():
    expected = {2: 3, 3: 5, 4: 7, 5: 5, 6: 9, 7: 13, 8: 21, 9: 31, 10: 47, 11: 67, 12: 97}
    m = Miner(EXAMPLE)
    for i, count in expected.items():
        m.index_qubit_number = i
        assert m._iter_number() == count == steps(i)


# ---------------------------------------------------------------------------
# Item search program


@pytest.mark.parametrize("data", [
    [["a", "b"], ["b"]],                                  # 8 qubits
    EXAMPLE,                                              # 12 qubits, three cells of item 1 marked
    [["a", "b", "c"], ["c"], ["b", "d"], ["d"], ["a", "d"]],  # 15 qubits, rows past the table
])
def test_search_distribution_against_the_walk(data):
    m = Miner(data)
    m.machine = CPUQVM()
    q = QProg(m.number_qubits).qubits()
    i = m.index_qubit_number
    for item in m.items:
        result = m._iter_cir(q, q, 0, item, m._iter_number(), None, "", "CPU")
        assert list(result) == [format(v, f"0{i}b") for v in range(2 ** i)]
        assert np.allclose(list(result.values()), walk(m.transaction_matrix, item, m._iter_number()), atol=1e-9)


def test_search_without_steps():
    m = Miner(EXAMPLE)
    m.machine = CPUQVM()
    q = QProg(m.number_qubits).qubits()
    result = m._iter_cir(q, q, 0, 2, 0, None, "", "CPU")
    assert result["0000"] == pytest.approx(1) and sum(result.values()) == pytest.approx(1)


def test_search_reads_the_first_qubits_of_the_list():
    # the registers lie wherever the list puts them; the read-out follows qlist[0..I-1]
    m = Miner(EXAMPLE)
    m.machine = CPUQVM()
    q = QProg(m.number_qubits).qubits()[::-1]
    result = m._iter_cir(q, [], 0, 1, m._iter_number(), None, "", "CPU")
    assert np.allclose(list(result.values()), walk(m.transaction_matrix, 1, 7), atol=1e-9)


# ---------------------------------------------------------------------------
# Display and export


@pytest.fixture
def searched(tmp_path, monkeypatch):
    """Runs one search in an empty working directory; returns (miner, run(item, show, file_name))."""
    monkeypatch.chdir(tmp_path)
    m = Miner([["a", "b"], ["b"]])
    m.machine = CPUQVM()
    q = QProg(m.number_qubits).qubits()

    def search(item, show, file_name):
        return m._iter_cir(q, [], 0, item, m._iter_number(), show, file_name, "CPU")

    return m, search


def files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def test_display_modes(searched, tmp_path, capsys):
    m, search = searched
    prog = search_program(m, 1)
    picture = draw_qprog(prog, line_length=100)
    ir = convert_qprog_to_halvaneir(prog)

    search(1, None, "")
    assert capsys.readouterr().out == "" and files(tmp_path) == []

    search(1, None, os.path.join("new", "deeper", "pic.txt"))
    assert capsys.readouterr().out == ""
    assert (tmp_path / "new" / "deeper" / "pic.txt").read_text() == picture

    search(1, "Picture", "")
    assert capsys.readouterr().out == picture + "\n"
    assert files(tmp_path) == [os.path.join("new", "deeper", "pic.txt")]

    search(1, "Picture", str(tmp_path / "pictures" / "p.txt"))
    assert capsys.readouterr().out == picture + "\n"
    assert (tmp_path / "pictures" / "p.txt").read_text() == picture

    (tmp_path / "HalvaneIR.txt").write_text("stale")
    search(1, "HalvaneIR", "")
    assert capsys.readouterr().out == ""
    assert (tmp_path / "HalvaneIR.txt").read_text() == ir

    search(1, "HalvaneIR", "ir.txt")
    assert capsys.readouterr().out == ir + "\n"
    assert (tmp_path / "ir.txt").read_text() == ir


def test_display_only_in_the_search_for_item_one(searched, tmp_path, capsys):
    m, search = searched
    assert list(search(2, "picture", "x/y.txt").values()) == pytest.approx(
        walk(m.transaction_matrix, 2, m._iter_number()), abs=1e-9)
    for show in ("", "picture", "halvaneir"):
        with pytest.raises(NameError, match=r"^Method is not recognized! Choose one method from 'Picture','HalvaneIR'\.$"):
            search(1, show, "x/y.txt")
    assert capsys.readouterr().out == "" and files(tmp_path) == []


def test_export_failures_reach_the_caller(searched, tmp_path):
    _, search = searched
    (tmp_path / "adir").mkdir()
    with pytest.raises(IsADirectoryError):
        search(1, None, "adir")
    (tmp_path / "afile").write_text("")
    with pytest.raises(OSError):
        search(1, "HalvaneIR", os.path.join("afile", "ir.txt"))


# ---------------------------------------------------------------------------
# Search results and frequent single items


class Found(Miner):
    """A miner whose searches return given distributions or pairs."""

    dists = {}
    pairs = {}

    def _iter_cir(self, qlist, clist, position, locating_number, _iter_number, show, file_name, machine_type):
        values = self.dists[locating_number]
        i = self.index_qubit_number
        return {format(v, f"0{i}b"): p for v, p in enumerate(values)}

    def _get_result(self, qlist, clist, position, locating_number, _iter_number, show, file_name, machine_type):
        self.calls.append((locating_number, _iter_number))
        return self.pairs[locating_number]

    def _iter_number(self):
        return 11


def test_most_probable_positions():
    class Two(Found):
        dists = {1: [0.5, 0.25, 0.25, 0], 2: [0.3, 0.30004, 0.2, 0.19996], 3: [0.25] * 4}

        _get_result = Miner._get_result

    m = Two([["a", "b"], ["a"]])  # I = 2, T = 1
    assert m._get_result(None, None, 0, 1, 3, None, "", "CPU") == [(0, 0)]
    assert m._get_result(None, None, 0, 2, 3, None, "", "CPU") == [(0, 0), (0, 1)]
    assert m._get_result(None, None, 0, 3, 3, None, "", "CPU") == [(0, 0), (0, 1), (1, 0), (1, 1)]


def test_index_split():
    assert Miner([["a", "b"], ["a"], ["b"]])._get_index([5, 0, 7]) == [(2, 1), (0, 0), (3, 1)]  # I 3, T 2
    assert Miner([["a", "b", "c"], ["a"]])._get_index([5, 0]) == [(1, 1), (0, 0)]  # I 3, T 1
    assert Miner(EXAMPLE)._get_index([]) == []


def found(pairs, n, min_support):
    m = Found([["a", "b", "c"]] + [["a"]] * (n - 1), min_support=min_support)
    m.pairs, m.calls = pairs, []
    return m, m._find_f1(None, None, 0, [(k,) for k in pairs], None, "", "CPU")


@pytest.mark.filterwarnings("ignore:item .* positions found by its search:RuntimeWarning")  # made-up positions
def test_frequent_single_items():
    m, (f1, f1_dict) = found({1: [(0, 0), (2, 0)], 2: [(0, 1), (1, 1)], 3: [(2, 2)]}, 3, 0.5)
    assert f1 == [(1,), (2,)]
    assert f1_dict == {(1,): [[0, 2], 2 / 3], (2,): [[0, 1], 2 / 3]}
    assert m.calls == [(1, 11), (2, 11), (3, 11)]  # one step count for every search


@pytest.mark.filterwarnings("ignore:item .* positions found by its search:RuntimeWarning")  # made-up positions
@pytest.mark.parametrize("pairs, n, rows", [
    ([(1, 0), (3, 2), (1, 1)], 4, [1, 3]),  # a row found twice counts once: 0.5, not 0.75
    ([(2, 0), (0, 1)], 4, [0, 2]),          # ascending
    ([(3, 0), (0, 0), (2, 1)], 3, [0, 2]),  # row 3 is past the table of 3
    ([(3, 0)], 3, []),                      # nothing found in the table
])
def test_found_rows_are_transactions(pairs, n, rows):
    _, (f1, f1_dict) = found({1: pairs}, n, 0.0)
    assert f1_dict[(1,)] == [rows, len(rows) / n]
    assert f1_dict[(1,)][1] <= 1


@pytest.mark.parametrize("pairs, warning", [
    ({1: [(0, 0), (2, 0)]}, None),
    ({2: [(0, 1), (1, 1)]}, "item 'b': 1 of the 2 positions found by its search do not hold it"),  # an empty cell
    ({1: [(3, 0), (0, 0), (2, 1)]}, "item 'a': 2 of the 3 positions found by its search do not hold it"),  # past the
    ({3: [(0, 0), (0, 1)]}, "item 'c': 2 of the 2 positions found by its search do not hold it"),  # table, others
])
def test_found_positions_are_checked_against_the_table(pairs, warning, recwarn):
    _, (f1, f1_dict) = found(pairs, 3, 0.0)
    assert f1 == [(k,) for k in pairs]  # the results stay as the search gave them
    assert [str(w.message) for w in recwarn] == ([] if warning is None else [
        warning + "; its support and the rules built on it may be wrong"])
    assert all(w.category is RuntimeWarning for w in recwarn)


@pytest.mark.filterwarnings("ignore:item .* positions found by its search:RuntimeWarning")  # made-up positions
def test_single_item_thresholds():
    pairs = {1: [(0, 0), (5, 0)], 2: [(0, 0)], 3: [(1, 0)]}
    assert found(pairs, 10, 0.2)[1][0] == [(1,)]         # 2 of 10 reaches 0.2 exactly
    assert found(pairs, 10, 0)[1][0] == [(1,), (2,), (3,)]
    assert found({1: [(0, 0), (1, 0)], 2: [(0, 0)]}, 2, 1)[1][0] == [(1,)]


# ---------------------------------------------------------------------------
# Larger frequent item sets


def test_levels_of_the_worked_example():
    class Single(Miner):
        def _find_f1(self, *args):
            return [(1,), (2,), (3,)], {(1,): [[0, 1, 2], 0.75], (2,): [[0, 1, 3], 0.75], (3,): [[0, 2], 0.5]}

    fn, fn_dict = Single(EXAMPLE, 0.5)._fk_result(None, None, 0, None, "", "CPU")
    assert fn == [[(1,), (2,), (3,)], [(1, 2), (1, 3)]]
    assert fn_dict == {(1,): [[0, 1, 2], 0.75], (2,): [[0, 1, 3], 0.75], (3,): [[0, 2], 0.5],
                       (1, 2): [[0, 1], 0.5], (1, 3): [[0, 2], 0.5]}


def test_join_rules():
    m = Miner(EXAMPLE, min_support=0.0)
    fk = [(1, 2, 4), (1, 2, 7), (1, 3, 4)]
    fk_dict = {s: [[0, 1], 0.5] for s in fk}
    assert m._find_fk(4, fk, fk_dict)[0] == [(1, 2, 4, 7)]
    fn, fn_dict = m._find_fk(2, [(3,), (1,), (2,)], {(3,): [[0, 0, 2], 0.75], (1,): [[2, 0], 0.5], (2,): [[1], 0.25]})
    assert fn == [(1, 3), (2, 3), (1, 2)]
    assert fn_dict == {(1, 3): [[0, 2], 0.5], (2, 3): [[], 0.0], (1, 2): [[], 0.0]}
    m.min_support = 0.5  # a support equal to the threshold passes
    assert m._find_fk(2, [(3,), (1,), (2,)], {(3,): [[0, 0, 2], 0.75], (1,): [[2, 0], 0.5], (2,): [[1], 0.25]}) \
        == ([(1, 3)], {(1, 3): [[0, 2], 0.5]})


def test_level_driver_edges():
    class Counting(Miner):
        def _find_f1(self, *args):
            return self.level1

        def _find_fk(self, k, fk, fk_dict):
            self.joins.append(k)
            return super()._find_fk(k, fk, fk_dict)

    m = Counting(EXAMPLE)
    m.level1, m.joins = ([], {}), []
    assert m._fk_result(None, None, 0, None, "", "CPU") == ([], {})
    assert m.joins == []
    m.level1 = ([(2,)], {(2,): [[0], 0.25]})
    assert m._fk_result(None, None, 0, None, "", "CPU") == ([[(2,)]], {(2,): [[0], 0.25]})
    assert m.joins == [2]


# ---------------------------------------------------------------------------
# Rules, confidences and the run


def test_rules_of_the_worked_example():
    fn = [[(1,), (2,), (3,)], [(1, 2), (1, 3)]]
    fn_dict = {(1,): [[0, 1, 2], 0.75], (2,): [[0, 1, 3], 0.75], (3,): [[0, 2], 0.5],
               (1, 2): [[0, 1], 0.5], (1, 3): [[0, 2], 0.5]}
    m = Levels(EXAMPLE, fn, fn_dict, min_conf=0.5)
    rules = m.run()
    assert list(rules.items()) == [("a->b", 0.67), ("b->a", 0.67), ("a->c", 0.67), ("c->a", 1.0)]
    assert isinstance(m.machine, CPUQVM)


@pytest.mark.parametrize("supp_xy, supp_x, min_conf, expected", [
    (0.5, 0.75, 0.67, {"a->b": 0.67}),    # 2/3 is stored as 0.67 and passes 0.67
    (0.125, 1.0, 0.125, {}),              # 0.125 is stored as 0.12
    (0.125, 1.0, 0.12, {"a->b": 0.12}),   # equal to the threshold passes
    (0.375, 1.0, 0.38, {"a->b": 0.38}),
])
def test_confidence_rounding(supp_xy, supp_x, min_conf, expected):
    fn = [[(1,), (2,)], [(1, 2)]]
    fn_dict = {(1,): [[0], supp_x], (2,): [[0], 1.0], (1, 2): [[0], supp_xy]}
    m = Levels([["a", "b"], ["a"]], fn, fn_dict, min_conf=min_conf)
    rules = m._get_all_conf(None, None, 0, None, "", "CPU")
    assert {k: v for k, v in rules.items() if k == "a->b"} == expected


def test_three_item_sets_and_colliding_keys():
    data = [["a", "b", "c"], ["a"]]
    fn = [[(1,), (2,), (3,)], [(1, 2), (1, 3), (2, 3)], [(1, 2, 3)]]
    fn_dict = {s: [[0], 0.5] for level in fn for s in level}
    rules = Levels(data, fn, fn_dict, min_conf=0)._get_all_conf(None, None, 0, None, "", "CPU")
    assert list(rules)[-3:] == ["a,b->c", "a,c->b", "b,c->a"]
    # "a,b" is one item here: its rule and the rule of a and b share a key
    data = [["a", "a,b", "b", "c"], ["a"]]
    fn = [[(1,), (2,), (3,), (4,)], [(2, 4), (1, 3), (1, 4), (3, 4)], [(1, 3, 4)]]
    fn_dict = {s: [[0], 0.5] for level in fn for s in level}
    fn_dict[(2,)] = [[0], 1.0]
    rules = Levels(data, fn, fn_dict, min_conf=0)._get_all_conf(None, None, 0, None, "", "CPU")
    assert list(rules)[:2] == ["a,b->c", "c->a,b"] and rules["a,b->c"] == 1.0  # the later value, the earlier place


def test_zero_support_antecedent_gives_no_rule():
    fn = [[(1,), (2,)], [(1, 2)]]
    fn_dict = {(1,): [[], 0.0], (2,): [[0], 0.5], (1, 2): [[], 0.0]}
    rules = Levels([["a", "b"], ["a"]], fn, fn_dict, min_support=0, min_conf=0).run()
    assert rules == {"b->a": 0.0}


def test_conf_and_key_helpers():
    m = Miner([["x", "y", "z"], ["x"]])
    assert [m._conf_x_y(a, b) for a, b in ((1, 8), (3, 8), (2, 3), (1, 1))] == [0.12, 0.38, 0.67, 1.0]
    assert m._get_conf_key((3, 1), [2]) == "x,z->y"


@pytest.mark.parametrize("support, conf, texts", [
    (0.2, 0.3, ("0.2", "0.3")),
    (0.00001, 1.0, ("1e-05", "1.0")),
    (0, 1, ("0", "1")),
])
@pytest.mark.parametrize("levels", [([[(1,), (2,)]], {}), ([[(1,), (2,)], [(1, 2)]], {
    (1,): [[0], 1.0], (2,): [[0], 1.0], (1, 2): [[0], 0.001]})])
def test_no_rule_message(support, conf, texts, levels):
    m = Levels([["a", "b"], ["a"]], *levels, min_support=support, min_conf=conf)
    with pytest.raises(ValueError) as err:
        m.run()
    assert str(err.value) == no_rule_message(*texts)


def test_targets_and_their_failures():
    m = Miner(EXAMPLE)
    m.machine = "before"
    with pytest.raises(TypeError, match=r"^No such mode! Choose one mode from 'CPU','Skyvane'\.$"):
        m.run(machine_type="cpu")
    with pytest.raises(KeyError, match="api_key"):
        m.run(machine_type="Skyvane", ip_compute="127.0.0.1")
    assert m.machine == "before"
    with pytest.raises(NameError, match="^Method is not recognized"):
        m.run(show="")
    assert isinstance(m.machine, CPUQVM)  # set before the searches


def test_a_register_beyond_the_memory_limit_is_refused_before_any_search(monkeypatch):
    def limited():
        vm = CPUQVM()
        vm.memory_limit = limit
        return vm

    class Counted(Miner):
        def _gk_cir(self, *args):
            built.append(args)
            return super()._gk_cir(*args)

    monkeypatch.setattr(tarvex_alg.Bristane.bristane, "CPUQVM", limited)
    data = [["a", "b"], ["b", "c"], ["c"], ["a"]]
    m, built = Counted(data, min_support=0.25, min_conf=0.5), []
    limit = 16 * 2 ** 12 - 1  # the 12 qubits of the search
    with pytest.raises(MemoryError, match=r"^the item searches need a register of 12 qubits: a state of 12 qubits "
                                          r"needs 65536 bytes \(64.0 KiB\), more than the limit of 65535 bytes \(64.0 KiB\)"):
        m.run()
    assert built == [] and m.machine.memory_limit == limit
    limit += 1
    assert m.run() == counted_rules(data, 0.25, 0.5) and len(built) == 3


@skip_capped_address_space
def test_a_register_of_38_qubits_is_refused_at_once():
    # 300 transactions of up to 39 items built 15 GB of search programs before the simulator refused the state
    rc, out = run_isolated("""
        import random
        from tarvex_alg.Bristane import QuantumAssociationRulesMining
        rng = random.Random(1)
        names = [f"item{k:02d}" for k in range(39)]
        miner = QuantumAssociationRulesMining([rng.sample(names, rng.randint(1, 39)) for _ in range(300)])
        print(miner.number_qubits)
        try:
            miner.run()
        except MemoryError as e:
            print("refused:", e)
    """, memory=2 << 30)
    assert rc == 0 and out.startswith(
        "38\nrefused: the item searches need a register of 38 qubits: a state of 38 qubits needs 4398046511104 "
        "bytes (4.0 TiB), more than the limit of 8589934592 bytes (8.0 GiB)"), out


def test_whole_run_against_the_walk_and_the_counted_rules():
    # every search finds its item's transactions, so the rules are those of the table
    data = [["a", "b"], ["b", "c"], ["c"], ["a"]]
    m = Miner(data, min_support=0.25, min_conf=0.5)
    for item in m.items:
        column = [n for n, row in enumerate(m.transaction_matrix) if row[item - 1]]
        assert rows_of_maxima(m.transaction_matrix, item) == column
    first = m.run(api_key="ignored")
    assert first == counted_rules(data, 0.25, 0.5) == {"a->b": 0.5, "b->a": 0.5, "b->c": 0.5, "c->b": 0.5}
    assert m.run() == first
    # minimum support 0: every subset is a level, and (a, c), found nowhere, is an antecedent of no rule
    m = Miner(data, min_support=0, min_conf=0)
    assert m.run() == counted_rules(data, 0, 0)


def test_whole_run_follows_the_search_where_it_misreads():
    # three marked cells of sixteen: the maxima of the walk (computed independently) fall on the others
    m = Miner(EXAMPLE, min_support=0, min_conf=0)
    m.machine = CPUQVM()
    q = QProg(m.number_qubits).qubits()
    with pytest.warns(RuntimeWarning, match="item 'a': 13 of the 13 positions found by its search do not hold it"):
        f1, f1_dict = m._find_f1(q, q, 0, m._create_c1(m.transaction_matrix), None, "", "CPU")
    assert f1 == [(1,), (2,), (3,)]
    for (item,) in f1:
        assert f1_dict[(item,)] == [rows_of_maxima(m.transaction_matrix, item),
                                    len(rows_of_maxima(m.transaction_matrix, item)) / 4]
    assert f1_dict[(1,)] == [[0, 1, 2, 3], 1.0]


def test_a_misread_search_is_reported_and_its_rules_kept():
    # the worked table at (0.5, 0.5): the search for a finds 13 positions, none of them a cell of a, so every
    # transaction seems to hold a; counting gives 0.67 for a->b, b->a and a->c
    with pytest.warns(RuntimeWarning) as caught:
        rules = Miner(EXAMPLE, min_support=0.5, min_conf=0.5).run()
    assert rules == {"a->b": 0.5, "b->a": 1.0, "a->c": 0.5, "c->a": 1.0} != counted_rules(EXAMPLE, 0.5, 0.5)
    assert [str(w.message) for w in caught] == [
        "item 'a': 13 of the 13 positions found by its search do not hold it; its support and the rules built on it "
        "may be wrong"]


# ---------------------------------------------------------------------------
# The Skyvane target, on a service started on loopback


@pytest.fixture
def skyvane_url(skyvane_server, monkeypatch):
    """The miner asks the service for its machine by key alone: the address comes from the environment."""
    monkeypatch.setenv("TARVEX_SKYVANE_URL", skyvane_server.url)
    return skyvane_server.url


def test_skyvane_run_matches_the_local_run(skyvane_url, capsys):
    data = [["a", "b"], ["b", "c"], ["c"], ["a"]]
    m = Miner(data, min_support=0.25, min_conf=0.5)
    rules = m.run(show="Picture", machine_type="Skyvane", api_key=SKYVANE_KEYS[1], ip_compute="10.0.0.1")
    assert isinstance(m.machine, SkyvaneBackend) and m.machine.name == "full_amplitude"
    assert m.machine.service.url == skyvane_url
    assert list(rules.items()) == list(m.run().items())
    pictures = capsys.readouterr().out
    assert pictures == draw_qprog(search_program(m, 1), line_length=100) + "\n"  # once, in the search of item 1


def test_skyvane_search_reads_the_first_addresses(skyvane_url):
    # the cloud path reads the qubits 0 .. I-1, the local one qlist[0 .. I-1]: with a reversed list the
    # first are the phase ancilla, the flag and the digit register, the second the coin register
    m = Miner(EXAMPLE)
    q = QProg(m.number_qubits).qubits()[::-1]
    m.machine = SkyvaneService(api_key=SKYVANE_KEYS[0]).backend("full_amplitude")
    remote = m._iter_cir(q, [], 0, 2, m._iter_number(), None, "", "Skyvane")
    local = CPUQVM()
    local.run(search_program(m, 2, q), 1)
    expected = local.result().get_prob_dict([0, 1, 2, 3])
    assert list(remote) == list(expected) and list(remote.values()) == pytest.approx(list(expected.values()))
    m.machine = local
    assert list(m._iter_cir(q, [], 0, 2, m._iter_number(), None, "", "CPU").values()) == pytest.approx(
        walk(m.transaction_matrix, 2, m._iter_number()), abs=1e-9)


def test_skyvane_failures(skyvane_url, monkeypatch):
    m = Miner(EXAMPLE)
    m.machine = "before"
    with pytest.raises(PermissionError):
        m.run(machine_type="Skyvane", api_key="not-a-key-of-the-service")
    with socket.socket() as s:  # a loopback port that nothing listens on
        s.bind(("127.0.0.1", 0))
        closed = f"http://127.0.0.1:{s.getsockname()[1]}"
    monkeypatch.setenv("TARVEX_SKYVANE_URL", closed)
    with pytest.raises(ConnectionError, match=closed):
        m.run(machine_type="Skyvane", api_key=SKYVANE_KEYS[0])
    monkeypatch.delenv("TARVEX_SKYVANE_URL")
    with pytest.raises(ValueError, match="TARVEX_SKYVANE_URL"):
        m.run(machine_type="Skyvane", api_key=SKYVANE_KEYS[0])
    assert m.machine == "before"


# ---------------------------------------------------------------------------
# Package, help texts and the example file


def test_help_texts():
    assert Miner.__init__.__doc__ == \
        "QuantumAssociationRulesMining.__init__(self, transaction_data, min_support=0.2, min_conf=0.3)"
    assert Miner._create_c1.__doc__ == "QuantumAssociationRulesMining._create_c1(self, data_set)"
    assert Miner._iter_cir.__doc__ == ("QuantumAssociationRulesMining._iter_cir(self, qlist, clist, position, "
                                       "locating_number, _iter_number, show, file_name, machine_type)")
    assert Miner.run.__doc__.startswith(
        "QuantumAssociationRulesMining.run(self, show=None, file_name=u'', machine_type=u'CPU', **kwargs)\n\n")
    for name in ("Picture", "HalvaneIR", "Skyvane", "api_key", "ip_compute", "Apriori", "RuntimeWarning",
                 "MemoryError"):
        assert name in Miner.__doc__


def test_example_of_the_help_text():
    lines = Miner.__doc__.split("Example\n", 1)[1].splitlines()
    code = "\n".join(line.strip()[4:] for line in lines if line.strip()[:4] in (">>> ", "... "))
    shown = [line.strip() for line in lines if line.strip() and line.strip()[:4] not in (">>> ", "... ")]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(code, {})
    assert out.getvalue().splitlines() == shown
    path = os.path.join(os.path.dirname(tarvex_alg.Bristane.__file__), "example_transactions.txt")
    with open(path) as f:
        data = [[name.strip() for name in line.split(",")] for line in f if line.strip()]
    assert eval(shown[0]) == counted_rules(data, 0.2, 0.5)

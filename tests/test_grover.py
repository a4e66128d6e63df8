"""Grover search: amplification operator, phase-flip oracle, search circuit, iteration
formulas and Grover adaptive search, checked against closed forms and a dense reference."""
import math
import re

import numpy as np
import pytest

import tarvex_alg.Grover as grover_pkg
from tarvex_alg.Grover import (Grover, GroverAdaptiveSearch, amp_operator, iter_analysis, iter_num,
                               mark_data_reflection)
from tarvex_alg.Grover import Haskett
from tarvex_alg.plugin import QFT, hadamard_circuit
from tarvex3.core import CPUQVM, QCircuit, QProg, TOFFOLI, U1, H, X, Z

from helpers import assert_namespace
from reference import circuit_unitary


def probs(circuit, qubits, n=None):
    n = n if n is not None else max(qubits) + 1
    vm = CPUQVM()
    vm.run(QProg(n) << circuit, 1)
    return vm.result().get_prob_dict(qubits)


def ops(circuit):
    return [op[:3] + (op[4],) for op in circuit.operations()]


def test_public_names_and_imports():
    public = {"Grover", "GroverAdaptiveSearch", "amp_operator", "iter_num", "iter_analysis", "mark_data_reflection"}
    assert public <= set(vars(grover_pkg))
    assert_namespace(Haskett, """
        from tarvex3.core import CPUQVM, QCircuit, QProg, Z, X, H, BARRIER
        import numpy as np
        from tarvex_alg.plugin import *
    """, own=public)


# ---------------------------------------------------------------------------
# amp_operator

H3 = [("H", [q], [], False) for q in (0, 1, 2)]


def test_amp_operator_defaults_gate_by_gate():
    expected = ([("Z", [2], [], False)] + [("H", [q], [], True) for q in (2, 1, 0)]
                + [("X", [q], [], False) for q in (0, 1, 2)] + [("Z", [2], [0, 1], False)]
                + [("X", [q], [], False) for q in (0, 1, 2)] + H3)
    assert ops(amp_operator(q_input=[0, 1, 2])) == expected


def test_amp_operator_scalar_register():
    assert ops(amp_operator(q_input=5)) == [("Z", [5], [], False), ("H", [5], [], True), ("X", [5], [], False),
                                           ("Z", [5], [], False), ("X", [5], [], False), ("H", [5], [], False)]


def test_amp_operator_is_grover_iterate():
    # Q = A S0 A^dagger Sf with A = H^n, S0 = 1 - 2|0><0|, Sf = Z on the last qubit.
    n = 3
    hn = circuit_unitary(hadamard_circuit([0, 1, 2]).operations(), n)
    s0 = np.eye(8)
    s0[0, 0] = -1
    sf = np.diag([-1 if j >> 2 & 1 else 1 for j in range(8)])
    np.testing.assert_allclose(circuit_unitary(amp_operator([0, 1, 2]).operations(), n), hn @ s0 @ hn.conj().T @ sf,
                               atol=1e-12)


def test_amp_operator_builder_calls_and_wrapping():
    calls = []

    def prep(q):
        calls.append(("prep", q))
        return QCircuit() << H(q[0])

    def flip(q):
        calls.append(("flip", q))
        return Z(q[-1])

    def zero(q):
        calls.append(("zero", q))
        return QCircuit() << Z(q[0])

    qlist = [0, 1]
    circuit = amp_operator(in_operator=prep, q_input=qlist, q_flip=2, q_zero=1, flip_operator=flip, zero_flip=zero)
    assert calls == [("prep", qlist), ("prep", qlist), ("flip", [2]), ("zero", [1])]
    assert calls[0][1] is qlist
    assert ops(circuit) == [("Z", [2], [], False), ("H", [0], [], True), ("Z", [1], [], False), ("H", [0], [], False)]


def test_amp_operator_example_of_the_help_text():
    q = QProg(3).qubits()

    def mark(qs):
        return QCircuit() << TOFFOLI(qs[0], qs[1], qs[2]) << Z(qs[2]) << TOFFOLI(qs[0], qs[1], qs[2])

    got = ops(amp_operator(q_input=q[:2], q_flip=q, q_zero=q[:2], flip_operator=mark))
    assert got == [("X", [2], [0, 1], False), ("Z", [2], [], False), ("X", [2], [0, 1], False),
                   ("H", [1], [], True), ("H", [0], [], True), ("X", [0], [], False), ("X", [1], [], False),
                   ("Z", [1], [0], False), ("X", [0], [], False), ("X", [1], [], False),
                   ("H", [0], [], False), ("H", [1], [], False)]


@pytest.mark.parametrize("kwargs", [dict(q_input=[]), dict(q_input=[0], q_zero=[])])
def test_amp_operator_empty_registers_raise_index_error(kwargs):
    with pytest.raises(IndexError):
        amp_operator(**kwargs)


# ---------------------------------------------------------------------------
# mark_data_reflection

def test_mark_data_reflection_gate_by_gate():
    layer = [("BARRIER", [0], [], False), ("X", [1], [], False), ("BARRIER", [2], [], False)]
    assert ops(mark_data_reflection([0, 1, 2], "101")) == layer + [("Z", [2], [0, 1], False)] + layer
    assert ops(mark_data_reflection([3], "1")) == [("BARRIER", [3], [], False), ("Z", [3], [], False),
                                                   ("BARRIER", [3], [], False)]
    assert ops(mark_data_reflection([0, 1], [])) == []


@pytest.mark.parametrize("marks", [["101"], ["101", "001"], ["000", "111", "010"], ["101", "101"]])
def test_mark_data_reflection_flips_exactly_the_marked_states(marks):
    u = circuit_unitary(mark_data_reflection([0, 1, 2], marks).operations(), 3)
    sign = np.ones(8)
    for s in marks:
        sign[int(s, 2)] *= -1
    np.testing.assert_allclose(u, np.diag(sign), atol=1e-12)


def test_mark_data_reflection_register_order():
    # The last character belongs to the first listed qubit, whatever its address.
    u = circuit_unitary(mark_data_reflection([2, 0], "01").operations(), 3)
    expected = np.ones(8)
    expected[0b100] = -1  # qubit 2 = 1, qubit 0 = 0 (qubit 1 free)
    expected[0b110] = -1
    np.testing.assert_allclose(np.diag(u), expected, atol=1e-12)


@pytest.mark.parametrize("args, exc, message", [
    (((0, 1), "01"), TypeError, "Argument 'qubits' has incorrect type (expected list, got tuple)"),
    (([0, 1], None), TypeError, "'NoneType' object is not iterable"),
    (([0, 1], [5]), TypeError, "object of type 'int' has no len()"),
    (([], ["1"]), IndexError, "list index out of range"),
    # A marked state names every qubit with a '0' or a '1': anything else would mark other states.
    (([0, 1, 2], "01"), ValueError, "the marked state '01' has 2 characters for a register of 3 qubits"),
    (([0, 1, 2], "0101"), ValueError, "the marked state '0101' has 4 characters for a register of 3 qubits"),
    (([0, 1, 2], ["101", "1a1"]), ValueError, "the marked state '1a1' holds 'a'; a marked state is written with '0' "
                                              "and '1' only"),
    (([0, 1, 2], "10 "), ValueError, "holds ' '"),
    (([0, 1, 2], [b"101"]), ValueError, "the marked state b'101' holds 49"),
    (([0], "2"), ValueError, "holds '2'"),
])
def test_mark_data_reflection_errors(args, exc, message):
    with pytest.raises(exc, match=re.escape(message)):
        mark_data_reflection(*args)


def test_marked_states_are_checked_before_anything_is_built(monkeypatch):
    built = []
    monkeypatch.setattr(Haskett, "X", lambda q: built.append(q) or X(q))
    with pytest.raises(ValueError):
        mark_data_reflection([0, 1], ["00", "0x"])
    assert built == []
    with pytest.raises(ValueError, match="holds '2'"):
        Grover(mark_data=["12"]).cir(q_input=[0, 1])


def test_mark_data_reflection_as_marking_of_a_search():
    q = [0, 1, 2]
    p = probs(Grover(flip_operator=lambda qs: mark_data_reflection(qs, ["101", "001"])).cir(q, iternum=1), q)
    assert list(p) == ["000", "001", "010", "011", "100", "101", "110", "111"]
    np.testing.assert_allclose(list(p.values()), [0, 0.5, 0, 0, 0, 0.5, 0, 0], atol=1e-12)
    # unmarked amplitudes cancel exactly, as the help text prints them
    assert [p[k] for k in ("000", "010", "011", "100", "110", "111")] == [0.0] * 6


# ---------------------------------------------------------------------------
# Grover

def test_grover_attributes_and_closure():
    g = Grover(mark_data="11")
    assert g.in_operator is hadamard_circuit
    assert g.flip_operator.__qualname__ == "Grover.__init__.<locals>.s_f"
    assert g.flip_operator.__name__ == "s_f"
    assert g.u_s is None and g.amplify is None
    assert ops(g.flip_operator([0, 1])) == ops(mark_data_reflection([0, 1], "11"))
    with pytest.raises(TypeError, match=re.escape("Argument 'qubits' has incorrect type (expected list, got tuple)")):
        g.cir(q_input=(0, 1))
    f = lambda q: Z(q[0])
    assert Grover(flip_operator=f, mark_data="1").flip_operator is f
    assert Grover().flip_operator is None


@pytest.mark.parametrize("marks, qubits, expected", [
    (["101", "001"], [0, 1, 2], {"001": 0.5, "101": 0.5}),
    ("11", [0, 1], {"11": 1.0}),
    (None, [0, 1, 2], {s: 0.125 for s in ("000", "001", "010", "011", "100", "101", "110", "111")}),
])
def test_grover_search_probabilities(marks, qubits, expected):
    p = probs(Grover(mark_data=marks).cir(q_input=qubits), qubits)
    for key, value in p.items():
        assert value == pytest.approx(expected.get(key, 0.0), abs=1e-12)


@pytest.mark.parametrize("n", [3, 4, 5, 6])
def test_grover_matches_closed_form_for_random_marked_sets(n):
    rng = np.random.default_rng(n)
    q = list(range(n))
    for marked_count in (1, 2, 3):
        marked = {format(int(x), "0%db" % n) for x in rng.choice(2 ** n, size=marked_count, replace=False)}
        theta = np.arcsin(np.sqrt(len(marked) / 2 ** n))
        for k in range(iter_num(n, len(marked)) + 2):
            p = probs(Grover(mark_data=sorted(marked)).cir(q_input=q, iternum=k), q)
            assert sum(p[s] for s in marked) == pytest.approx(np.sin((2 * k + 1) * theta) ** 2, abs=1e-10)
            assert sum(p.values()) == pytest.approx(1.0, abs=1e-10)
            assert iter_analysis(n, len(marked), k)[0] == pytest.approx(np.sin((2 * k + 1) * theta) ** 2, abs=1e-12)


def test_cir_example_of_the_help_text():
    q_state = QProg(3).qubits()

    def mark(q):
        return QCircuit() << TOFFOLI(q[0], q[1], q[2]) << Z(q[2]) << TOFFOLI(q[0], q[1], q[2])

    cir = Grover(flip_operator=mark).cir(q_input=q_state[:2], q_flip=q_state, q_zero=q_state[:2], iternum=1)
    p = probs(cir, q_state[:2], 3)
    assert p == {"00": 0.0, "01": 0.0, "10": 0.0, "11": 1.0}  # a probability never exceeds 1
    assert ops(cir)[:2] == [("H", [0], [], False), ("H", [1], [], False)]


def test_cir_builder_calls_and_iteration_count():
    calls = []

    def prep(q):
        calls.append("prep")
        return hadamard_circuit(q)

    def flip(q):
        calls.append("flip")
        return Z(q[-1])

    g = Grover(in_operator=prep, flip_operator=flip)
    for k, copies in ((0, 0), (-2, 0), (3, 3)):
        calls.clear()
        c = g.cir(q_input=[0, 1], iternum=k)
        assert calls == ["prep", "prep", "flip", "prep"]
        assert len(c.operations()) == 2 + copies * len(amp_operator([0, 1]).operations())


def test_cir_with_amplify_operator():
    seen = []

    def amplify(q):
        seen.append(q)
        return QCircuit() << X(q[0])

    prep_calls = []

    def prep(q):
        prep_calls.append(q)
        return hadamard_circuit(q)

    c = Grover(in_operator=prep, amplify_operator=amplify).cir(q_input=[0, 1], q_flip=[2], q_zero=[0], iternum=2)
    assert len(seen) == 1 and sorted(seen[0]) == [0, 1, 2] and len(seen[0]) == 3
    assert prep_calls == [[0, 1]]
    assert ops(c) == [("H", [0], [], False), ("H", [1], [], False), ("X", [0], [], False), ("X", [0], [], False)]


def test_replaced_attributes_change_later_circuits():
    g = Grover()
    before = ops(g.cir([0, 1]))
    g.u_s = lambda q: QCircuit() << X(q[0])
    g.in_operator = lambda q: QCircuit() << X(q[0])
    assert ops(g.cir([0, 1])) == [("X", [0], [], False), ("Z", [1], [], False), ("X", [0], [], True),
                                  ("X", [0], [], False), ("X", [0], [], False)]
    assert before != ops(g.cir([0, 1]))

    class Marked(Grover):
        def __init__(self):
            super().__init__(mark_data="10")

    assert ops(Marked().cir([0, 1])) == ops(Grover(mark_data="10").cir([0, 1]))


@pytest.mark.parametrize("value, type_name", [(2.0, "float"), (True, "bool"), (None, "NoneType")])
def test_cir_iternum_exact_type(value, type_name):
    calls = []
    g = Grover(in_operator=lambda q: calls.append(q))
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'iternum' has incorrect type (expected int, got %s)" % type_name)):
        g.cir([0], iternum=value)
    assert calls == []


@pytest.mark.parametrize("call, message", [
    (lambda: Grover().cir(1, 2, 3, 4, 5), "cir() takes at most 5 positional arguments (6 given)"),
    (lambda: Grover(1, 2, 3, 4, 5, 6), "__init__() takes at most 6 positional arguments (7 given)"),
    (lambda: Grover().cir(iter=1), "cir() got an unexpected keyword argument 'iter'"),
    (lambda: amp_operator([0], q_input=[0]), "amp_operator() got multiple values for keyword argument 'q_input'"),
    (lambda: iter_num(3), "iter_num() takes exactly 2 positional arguments (1 given)"),
    (lambda: iter_analysis(1, 2, 3, 4), "iter_analysis() takes at most 3 positional arguments (4 given)"),
    (lambda: mark_data_reflection([0], "1", 2), "mark_data_reflection() takes at most 2 positional arguments (3 given)"),
    (lambda: GroverAdaptiveSearch(0), "__init__() takes at least 3 positional arguments (2 given)"),
    (lambda: GroverAdaptiveSearch(0, 1).run(1, 2, 3, 4, 5, 6), "run() takes at most 6 positional arguments (7 given)"),
    (lambda: GroverAdaptiveSearch._bin_to_int(), "_bin_to_int() takes exactly 1 positional argument (0 given)"),
])
def test_argument_binding_messages(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


# ---------------------------------------------------------------------------
# iteration formulas

@pytest.mark.parametrize("q_num, sol_num, expected", [(2, 1, 1), (3, 1, 2), (3, 2, 1), (4, 1, 3), (10, 1, 25),
                                                      (0, 1, 0)])
def test_iter_num(q_num, sol_num, expected):
    got = iter_num(q_num, sol_num)
    assert got == expected and type(got) is int


def test_iter_num_without_solutions():
    with pytest.raises(ZeroDivisionError):
        iter_num(3, 0)


def test_iter_analysis_values():
    prob, theta = iter_analysis(3, 2, 2)
    assert type(prob) is np.float64 and type(theta) is np.float64
    assert prob == 0.24999999999999956 and theta == 1.0471975511965979
    assert iter_analysis(3, 2) == (1.0, 1.0471975511965979)
    assert iter_analysis(2, 1) == (1.0, 1.0471975511965979)
    assert iter_analysis(10, 1, 25)[0] == pytest.approx(0.99946, abs=1e-5)
    assert iter_analysis(5, 3, iternum=0)[0] == pytest.approx(3 / 32, rel=1e-14)
    assert iter_analysis(3, 0) == (0.0, 0.0)
    with np.errstate(invalid="ignore"):
        assert all(np.isnan(iter_analysis(2, 5)))


# ---------------------------------------------------------------------------
# GroverAdaptiveSearch

def objective(bits):
    x = [int(c) for c in bits[::-1]]
    return x[0] * x[1] + x[0] - x[1]


def phase_oracle(qubits, current_min):
    """Marks index states whose objective is below current_min: (f(x) - current_min) is written in
    two's complement into the value register and its sign bit flips the phase."""
    x, val = qubits[:2], qubits[2:]
    m = len(val)
    enc = QCircuit()
    for q in val:
        enc << H(q)
    for k, q in enumerate(val):
        a = 2 * np.pi * 2 ** k / 2 ** m
        enc << U1(q, -current_min * a)
        enc << U1(q, a).control([x[0]]) << U1(q, -a).control([x[1]]) << U1(q, a).control([x[0], x[1]])
    enc << QFT(val).dagger()
    return QCircuit() << enc << Z(val[-1]) << enc.dagger()


def size(current_min):
    return 2 if current_min == 0 else 3


SEARCH_LINE = re.compile(r"^======searching \d+ ,rotation = \d+ ======$")


@pytest.mark.parametrize("seed", range(3))
def test_adaptive_search_example_of_the_help_text(capsys, seeded, seed):
    seeded(seed)
    gas = GroverAdaptiveSearch(init_value=0, n_index=2, oracle_circuit=phase_oracle)
    result = gas.run(continue_times=3, n_value_function=size, value_function=objective, process_show=True)
    lines = capsys.readouterr().out.splitlines()
    # The first search of a cycle measures the preparation itself.
    assert lines[0] == "======searching 1 ,rotation = 0 ======"
    searches = [ln for ln in lines if ln.startswith("======")]
    assert all(SEARCH_LINE.match(ln) for ln in searches)
    assert lines[-1] == "rotations:  %d" % len(searches)
    for i, ln in enumerate(lines):
        if ln == "minimum Key Again:  10":
            assert lines[i + 1] == "minimum Value No Change:  -1"
    if "Current minimum Key:  10" in lines:
        assert result == ([[0, 1]], -1) and gas._current_min == -1 and gas.n_value == 3
    else:
        assert result[1] == 0 and len(searches) == 3


class RecordingGrover(Grover):
    counts = []

    def cir(self, q_input=None, q_flip=None, q_zero=None, iternum=1):
        RecordingGrover.counts.append(iternum)
        return super().cir(q_input, q_flip, q_zero, iternum)


@pytest.fixture
def recorded(monkeypatch):
    """Records the iteration count of every search; the module looks Grover up when it runs."""
    RecordingGrover.counts = []
    monkeypatch.setattr(Haskett, "Grover", RecordingGrover)
    return RecordingGrover.counts


def fixed_state(qubits, current_min):
    return QCircuit()  # every search measures all zeros


def test_adaptive_search_deterministic_print_format(capsys):
    gas = GroverAdaptiveSearch(0, 2, init_circuit=fixed_state)
    result = gas.run(3, lambda m: 1, lambda bits: 0, rotation_change="increase", process_show=True)
    assert result == ([[0, 0]], 0) and all(type(b) is int for b in result[0][0])
    assert capsys.readouterr().out == (
        "======searching 1 ,rotation = 1 ======\nminimum Key Again:  00\nminimum Value No Change:  0\n"
        "======searching 2 ,rotation = 1 ======\nminimum Key Again:  00\nminimum Value No Change:  0\n"
        "======searching 3 ,rotation = 1 ======\nminimum Key Again:  00\nminimum Value No Change:  0\n"
        "rotations:  3\n")
    # Nothing printed for a worse state; the starting threshold comes back with no key.
    assert gas.run(2, lambda m: 1, lambda bits: 5, process_show=True) == ([], 0)
    assert capsys.readouterr().out.splitlines()[-1] == "rotations:  2"


def test_increase_rotation_counts(recorded):
    gas = GroverAdaptiveSearch(0, 6, init_circuit=fixed_state)
    gas.run(continue_times=10, n_value_function=lambda m: 0, value_function=lambda b: 0, rotation_change="increase")
    assert recorded == [1, 1, 1, 2, 3, 4, 5, 7, 8, 8]


def test_random_rotation_counts_follow_numpy_global_generator(recorded):
    np.random.seed(1234)
    GroverAdaptiveSearch(0, 6, init_circuit=fixed_state).run(12, lambda m: 0, lambda b: 0)
    assert all(type(k) is int for k in recorded)
    np.random.seed(1234)
    m, expected = 1, []
    for _ in range(12):
        # uniform over the counts below the bound m, zero included
        expected.append(np.random.randint(low=0, high=math.ceil(m)))
        m = min(m * 1.34, 2 ** (6 / 2))
    assert recorded == expected
    assert recorded[0] == 0 and max(recorded) <= 7


def better_states_oracle(values):
    """The oracle of a problem given by its table of values: a phase flip of the index states below the
    threshold (the value register is empty)."""
    def oracle(qubits, current_min):
        return mark_data_reflection(list(qubits), [k for k, v in values.items() if v < current_min])
    return oracle


def test_adaptive_search_finds_the_minimum_when_most_states_beat_the_start(seeded):
    # Eight index states, six of them below the start. One Grover iteration at three quarters marked
    # rotates exactly past the marked states, so a search that always iterates at least once never
    # improves; drawing the count from zero up gives every search a fair chance.
    seeded(2024)
    rng = np.random.default_rng(7)
    found = 0
    runs = 40
    for _ in range(runs):
        values = dict(zip(("{:03b}".format(i) for i in range(8)), rng.permutation(8).tolist()))
        gas = GroverAdaptiveSearch(init_value=5.5, n_index=3, oracle_circuit=better_states_oracle(values))
        solutions, minimum = gas.run(n_value_function=lambda m: 0, value_function=values.get)
        assert all(values["".join(map(str, s[::-1]))] == minimum for s in solutions)
        found += minimum == 0
    assert found > runs // 2, found


def test_run_stops_when_every_index_was_measured(recorded):
    # Uniform preparation, nothing marked: continue_times is never reached within 2 index states.
    gas = GroverAdaptiveSearch(5, 1)
    opt, value = gas.run(1000, lambda m: 0, lambda bits: 5)
    assert value == 5 and sorted(opt) == [[0], [1]]
    assert 2 <= len(recorded) < 1000


@pytest.mark.parametrize("continue_times", [1, 0, -3])
def test_small_continue_times_end_the_cycle_after_one_search(continue_times, recorded):
    GroverAdaptiveSearch(0, 2, init_circuit=fixed_state).run(continue_times, lambda m: 0, lambda b: 1)
    assert recorded == [0]


def test_second_run_starts_from_the_minimum_found():
    values = {"00": 3, "01": 2, "10": 1, "11": 4}
    gas = GroverAdaptiveSearch(10, 2, init_circuit=fixed_state)
    assert gas.run(1, lambda m: 0, values.get) == ([[0, 0]], 3)
    assert gas._current_min == 3
    assert gas.run(1, lambda m: 0, values.get) == ([[0, 0]], 3)


def test_builders_receive_the_whole_register_and_threshold():
    seen = []

    def oracle(qubits, current_min):
        seen.append(("oracle", list(qubits), current_min))
        return Z(qubits[-1])

    def prep(qubits, current_min):
        seen.append(("prep", list(qubits), current_min))
        return hadamard_circuit(qubits[:2])

    GroverAdaptiveSearch(7, 2, init_circuit=prep, oracle_circuit=oracle).run(1, lambda m: 1, lambda b: 7)
    assert seen == [("prep", [0, 1, 2], 7)] * 2 + [("oracle", [0, 1, 2], 7), ("prep", [0, 1, 2], 7)]


@pytest.mark.parametrize("init_value", [float("nan"), float("inf"), -np.inf, np.float64("nan")])
def test_non_finite_start_is_refused(init_value):
    # Nothing is below NaN (the search would return it as the minimum), and an infinite threshold
    # reaches the caller's oracle as a circuit angle.
    with pytest.raises(ValueError, match="^init_value must be a finite number, got "):
        GroverAdaptiveSearch(init_value, 2)


def test_default_builders():
    gas = GroverAdaptiveSearch(0, 2)
    assert ops(gas._init_circuit([0, 1, 2])) == [("H", [0], [], False), ("H", [1], [], False)]
    assert ops(QCircuit() << gas._oracle_circuit([0, 1, 2])) == [("Z", [2], [], False)]
    assert (gas._current_min, gas.n_index, gas.n_value, gas.init_circuit, gas.oracle_circuit) == (0, 2, None, None, None)


def test_subclass_builders_are_used():
    class Marking(GroverAdaptiveSearch):
        def _init_circuit(self, qlist):
            return QCircuit() << X(qlist[0])

    assert Marking(0, 2).run(1, lambda m: 0, lambda b: 0) == ([[1, 0]], 0)


@pytest.mark.parametrize("value, type_name", [(3.0, "float"), (True, "bool"), (None, "NoneType")])
def test_run_continue_times_exact_type(value, type_name):
    calls = []
    gas = GroverAdaptiveSearch(0, 2)
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'continue_times' has incorrect type (expected int, got %s)" % type_name)):
        gas.run(value, n_value_function=lambda m: calls.append(m) or 0, value_function=lambda b: 0)
    assert calls == [] and gas.n_value is None


def test_run_unknown_rotation_rule(capsys):
    gas = GroverAdaptiveSearch(0, 2)
    with pytest.raises(NameError, match="^Method not recognized$"):
        gas.run(n_value_function=lambda m: 4, value_function=lambda b: 0, rotation_change="fast", process_show=True)
    assert gas.n_value == 4 and capsys.readouterr().out == ""


def test_run_without_callbacks():
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        GroverAdaptiveSearch(0, 2).run()


@pytest.mark.parametrize("bits, expected", [("101", -3.0), ("011", 3), ("1", -1.0), ("0", 0)])
def test_bin_to_int(bits, expected):
    got = GroverAdaptiveSearch._bin_to_int(bits)
    assert got == expected and type(got) is type(expected)
    assert GroverAdaptiveSearch(0, 1)._bin_to_int(bin_value=bits) == expected


# ---------------------------------------------------------------------------
# help texts

@pytest.mark.parametrize("obj, first", [
    (amp_operator, "amp_operator(q_input=None, q_flip=None, q_zero=None, in_operator=None, flip_operator=None, "
                   "zero_flip=None)"),
    (mark_data_reflection, "mark_data_reflection(list qubits: list = None, mark_data=None)"),
    (Grover.cir, "Grover.cir(self, q_input=None, q_flip=None, q_zero=None, int iternum: int = 1)"),
    (iter_num, "iter_num(q_num, sol_num)"),
    (iter_analysis, "iter_analysis(q_num, sol_num, iternum=1)"),
    (Grover, " This class provides a framework for Grover Search algorithm [1]."),
    (GroverAdaptiveSearch, "This class provides a framework for Grover Adaptive Search [2]."),
    (GroverAdaptiveSearch.run, "GroverAdaptiveSearch.run(self, int continue_times: int = 3, n_value_function=None, "
                               "value_function=None, rotation_change='random', process_show=False)"),
])
def test_help_texts(obj, first):
    assert obj.__doc__.startswith(first + "\n")


def test_constructor_help_texts_are_signature_lines():
    assert Grover.__init__.__doc__ == ("Grover.__init__(self, in_operator=None, flip_operator=None, zero_flip=None, "
                                       "mark_data=None, amplify_operator=None)")
    assert GroverAdaptiveSearch.__init__.__doc__ == (
        "GroverAdaptiveSearch.__init__(self, init_value, n_index, init_circuit=None, oracle_circuit=None)")
    assert "Run the Grover Adaptive Search algorithm to find the minimum." in GroverAdaptiveSearch.run.__doc__

"""Comparators: truth tables run through the engine for every condition name and register width,
the interpolated probabilities, gate lists of the builders, and the rejected inputs."""
import itertools
import operator
import re

import numpy as np
import pytest

import tarvex_alg.Dorvish as dorvish_pkg
from tarvex_alg.Dorvish import Dorvish
from tarvex_alg.Dorvish import (int_comparator, interpolation_comparator, qft_comparator, qft_qubit_comparator,
                                qubit_comparator)
from tarvex_alg.plugin import QFT, apply_QGate
from tarvex3.core import CNOT, CPUQVM, RY, TOFFOLI, U1, H, QCircuit, QProg, X

from helpers import assert_namespace
from reference import final_state

_qor = Dorvish._qor
_zero_control = Dorvish._zero_control

CONDITIONS = {"geq": operator.ge, "g": operator.gt, "seq": operator.le, "s": operator.lt,
              "eq": operator.eq, "neq": operator.ne}
ORDER = ("geq", "g", "seq", "s")


def ops(circuit):
    return [op[:4] for op in circuit.operations()]


def run_uniform(circuit, registers, watched):
    """Runs `circuit` on the uniform superposition of the registers, each tagged by a copy.

    Returns ({register values: {watched bits: probability within that branch}}, P(every copy
    matches its register afterwards)). A copy that no longer matches means the circuit changed
    a register.
    """
    used = [q for r in registers for q in r] + list(watched)
    copies = list(range(max(used) + 1, max(used) + 1 + sum(len(r) for r in registers)))
    prog = QProg(copies[-1] + 1 if copies else max(used) + 1)
    pairs = list(zip([q for r in registers for q in r], copies))
    for q, c in pairs:
        prog << H(q) << CNOT(q, c)
    prog << circuit
    for q, c in pairs:
        prog << CNOT(q, c)
    vm = CPUQVM()
    vm.threads = 1  # many small states: threads would only add their start-up
    vm.run(prog, 1)
    restored = vm.result().get_prob_list(copies)[0] if copies else 1.0
    listed = [q for r in registers for q in r] + list(watched)
    probs = np.array(vm.result().get_prob_list(listed))
    branches = 2 ** sum(len(r) for r in registers)
    table = {}
    for index in np.flatnonzero(probs > 1e-9):
        bits = [index >> k & 1 for k in range(len(listed))]
        values, pos = [], 0
        for r in registers:
            values.append(sum(b << k for k, b in enumerate(bits[pos:pos + len(r)])))
            pos += len(r)
        table.setdefault(tuple(values), {})[tuple(bits[pos:])] = probs[index] * branches
    return table, restored


def assert_table(table, restored, expected):
    """`expected` maps register values to the watched bits every branch must end in."""
    assert restored == pytest.approx(1.0, abs=1e-9)
    assert set(table) == set(expected)
    for values, bits in expected.items():
        assert table[values] == pytest.approx({bits: 1.0}, abs=1e-9), values


def test_module_surface_and_imports():
    public = {"int_comparator", "interpolation_comparator", "qubit_comparator", "qft_comparator",
              "qft_qubit_comparator"}
    assert_namespace(Dorvish, """
        from tarvex3.core import QCircuit, TOFFOLI, CNOT, RY, U1, X
        import numpy as np
        from tarvex_alg.plugin import *
    """, own=public | {"_qor", "_zero_control"})
    assert public <= set(vars(dorvish_pkg)) and not {"_qor", "_zero_control"} & set(vars(dorvish_pkg))
    assert int_comparator.__doc__.startswith(
        "int_comparator(value, q_state, q_anc_cmp, function='geq', reuse=False)\n")
    assert interpolation_comparator.__doc__.startswith(
        "interpolation_comparator(value, q_state, q_anc_cmp, function='g', reuse=False)\n")
    assert qubit_comparator.__doc__.startswith("qubit_comparator(q_state_1, q_state_2, q_anc_cmp, function='geq')\n")
    assert qft_comparator.__doc__.startswith("qft_comparator(value, q_state, q_cmp, function='geq')\n")
    assert qft_qubit_comparator.__doc__.startswith("qft_qubit_comparator(q_state_1, q_state_2, q_cmp, function='geq')")
    assert _qor.__doc__ == "_qor(qbit1, qbit2, q_res)"
    assert _zero_control.__doc__ == "_zero_control(q_ctr, circuit_input)"


# ---------------------------------------------------------------------------
# The internal builders

def test_qor_and_zero_control_truth_tables():
    table, restored = run_uniform(_qor(0, 1, 2), [[0], [1]], [2])
    assert_table(table, restored, {(a, b): (int(a or b),) for a in (0, 1) for b in (0, 1)})
    table, restored = run_uniform(_zero_control([0, 1], X(2)), [[0, 1]], [2])
    assert_table(table, restored, {(v,): (int(v == 0),) for v in range(4)})


def test_builder_gate_lists():
    assert ops(_qor(0, 1, 2)) == [("X", [0], [], []), ("X", [1], [], []), ("X", [2], [], []),
                                  ("X", [2], [0, 1], []), ("X", [0], [], []), ("X", [1], [], [])]
    assert ops(_zero_control(3, CNOT(0, 1))) == [("X", [3], [], []), ("X", [1], [0, 3], []), ("X", [3], [], [])]
    # Anything but a list is one control element: a tuple stays whole, which no gate takes.
    with pytest.raises(TypeError, match="expected int, got tuple"):
        _zero_control((0, 1), X(2))


# ---------------------------------------------------------------------------
# int_comparator

@pytest.mark.parametrize("n", [1, 2, 3, 4])
@pytest.mark.parametrize("function", list(CONDITIONS))
def test_int_comparator_truth_tables(n, function):
    state, anc = list(range(n)), list(range(n, 2 * n))
    for value in range(-1, 2 ** n + 1):
        want = CONDITIONS[function]
        for reuse in (False, True):
            table, restored = run_uniform(int_comparator(value, state, anc, function, reuse), [state], anc)
            if reuse:  # the carries are |0> again, the result stays
                expected = {(x,): (0,) * (n - 1) + (int(want(x, value)),) for x in range(2 ** n)}
                assert_table(table, restored, expected)
            else:
                assert restored == pytest.approx(1.0)
                for x in range(2 ** n):
                    (bits, p), = table[(x,)].items()
                    assert p == pytest.approx(1.0) and bits[-1] == int(want(x, value)), (value, x)


def test_int_comparator_gate_lists():
    # 5 = 101 on three qubits, at least: CNOT at bit 0, OR at bit 1, AND at the top; then bits 1, 0 again.
    qor = ops(_qor(1, 3, 4))
    chain = [("X", [3], [0], [])] + qor + [("X", [5], [2, 4], [])]
    assert ops(int_comparator(5, [0, 1, 2], [3, 4, 5])) == chain
    assert ops(int_comparator(5, [0, 1, 2], [3, 4, 5], "geq", True)) == chain + qor + [("X", [3], [0], [])]
    assert ops(int_comparator(1, 0, [1])) == [("X", [1], [0], [])]  # a single address: one CNOT
    assert ops(int_comparator(1, [0], [1], "g", reuse=True)) == []
    assert ops(int_comparator(2, [0, 1], [2, 3], "g", reuse=True)) == (
        [("X", [2], [0], [])] + ops(TOFFOLI(1, 2, 3)) + [("X", [2], [0], [])])
    # Constant outcomes: a value below or beyond the range builds no chain.
    assert ops(int_comparator(4, [0, 1], [2, 3], "s")) == [("X", [3], [], [])]
    assert ops(int_comparator(4, [0, 1], [2, 3], "geq")) == []
    assert ops(int_comparator(-1, [0, 1], [2, 3], "s")) == [("X", [3], [], [])] * 2
    assert ops(int_comparator(-1, [0, 1], [2, 3], "eq")) == []


def test_int_comparator_help_example():
    prog = QProg(4) << H(0) << H(1) << int_comparator(2, [0, 1], [2, 3], function="g", reuse=True)
    vm = CPUQVM()
    vm.run(prog, 1000)
    assert vm.result().get_prob_dict([3])["1"] == pytest.approx(0.25)
    assert vm.result().get_prob_dict([2])["0"] == pytest.approx(1.0)


# ---------------------------------------------------------------------------
# interpolation_comparator

def greater_probability(value, x, n):
    """P(register value x > value): x stands for [x - 0.5, x + 0.5)."""
    value_int = int(round(value + 1e-10))
    if value_int > 2 ** n - 1:
        return 0.0
    res = max(value - value_int + 0.5, 0.0)
    return 1.0 if x > value_int else 0.0 if x < value_int else 1 - res


@pytest.mark.parametrize("n", [1, 2, 3])
def test_interpolation_comparator_probabilities(n):
    values = [0.0, 0.2, 0.5, 0.7, 1.3, 1.5, 2.0, 2.3, 2.49999999995, 2.8, 3.3, 4.6, 5.5, 6.1, 7.4, 7.6, 9.0]
    state, anc = list(range(n)), list(range(n, 2 * n))
    for value, function, reuse in itertools.product(values, ("g", "s"), (False, True)):
        circuit = interpolation_comparator(value, state, anc, function, reuse)
        table, restored = run_uniform(circuit, [state], anc)
        assert restored == pytest.approx(1.0)
        for x in range(2 ** n):
            p = greater_probability(value, x, n)
            p = p if function == "g" else 1 - p
            branch = table[(x,)]
            assert sum(v for bits, v in branch.items() if bits[-1] == 1) == pytest.approx(p, abs=1e-9), (value, x)
            if reuse and n > 2:  # the carries above the lowest are |0> again
                assert all(bits[1:-1] == (0,) * (n - 2) for bits in branch), (value, x)


def test_interpolation_comparator_help_example():
    prog = QProg(6) << X(0) << X(1) << interpolation_comparator(3.3, [0, 1, 2], [3, 4, 5], "g", reuse=True)
    vm = CPUQVM()
    vm.run(prog, 1000)
    assert vm.result().get_prob_dict([5])["1"] == pytest.approx(0.2)


def test_interpolation_comparator_gate_lists():
    angle = 2 * np.arcsin(np.sqrt(1 - (7.4 - 7 + 0.5)))
    # 7 = 111: a controlled rotation at bit 0, AND above; reuse repeats bit 1 only.
    got = ops(interpolation_comparator(7.4, [0, 1, 2], [3, 4, 5], reuse=True))
    assert [g[:3] for g in got] == [("RY", [3], [0]), ("X", [4], [1, 3]), ("X", [5], [2, 4]), ("X", [4], [1, 3])]
    assert got[0][3] == pytest.approx([angle])
    # An even rounded value: rotation where bit 0 is 0, certainty where it is 1; "s" opens with an X.
    got = ops(interpolation_comparator(2.0, [0, 1], [2, 3], "s"))
    assert got == [("X", [3], [], []), ("X", [0], [], []), ("RY", [2], [0], [pytest.approx(np.pi / 2)]),
                   ("X", [0], [], []), ("X", [2], [0], []), ("X", [3], [1, 2], [])]
    assert ops(interpolation_comparator(7.6, [0, 1, 2], [3, 4, 5])) == []
    assert ops(interpolation_comparator(7.6, [0, 1, 2], [3, 4, 5], "s")) == [("X", [5], [], [])]
    assert len(ops(interpolation_comparator(3.3, [0, 1], [2, 3], reuse=True))) == len(
        ops(interpolation_comparator(3.3, [0, 1], [2, 3])))


# ---------------------------------------------------------------------------
# qubit_comparator

@pytest.mark.parametrize("n1, n2", list(itertools.product([1, 2, 3, 4], repeat=2)))
def test_qubit_comparator_truth_tables(n1, n2):
    r1, r2 = list(range(n1)), list(range(n1, n1 + n2))
    anc = list(range(n1 + n2, n1 + n2 + min(n1, n2)))
    for function, want in CONDITIONS.items():
        table, restored = run_uniform(qubit_comparator(r1, r2, anc, function), [r1, r2], anc[-1:])
        assert_table(table, restored, {(a, b): (int(want(a, b)),) for a in range(2 ** n1) for b in range(2 ** n2)})


def test_qubit_comparator_gate_lists_and_help_example():
    assert ops(qubit_comparator([0], [1], [2], "g")) == ops(_zero_control(1, CNOT(0, 2)))
    # "s": the complement's X, then the at-least chain's X and its zero-controlled CNOT.
    assert ops(qubit_comparator([0], [1], [2], "s")) == [("X", [2], [], [])] * 2 + ops(_zero_control(0, CNOT(1, 2)))
    # Top bit of two two-qubit registers, "eq": controls on the other register's top qubit.
    top = ops(qubit_comparator([0, 1], [2, 3], [4, 5], "eq"))[-8:]
    assert top == ([("X", [3], [], [])] + ops(_zero_control(1, CNOT(4, 5)).control([3]))
                   + [("X", [3], [], []), ("X", [5], [1, 4, 3], []), ("X", [3], [], []), ("X", [3], [], [])])
    prog = QProg(6) << H(0) << H(1) << X(3) << qubit_comparator([0, 1], [2, 3], [4, 5], "g")
    vm = CPUQVM()
    vm.run(prog, 1000)
    assert vm.result().get_prob_dict([5])["1"] == pytest.approx(0.25)


# ---------------------------------------------------------------------------
# Fourier-transform comparators

@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_qft_comparator_truth_tables(n):
    state = list(range(n))
    for value, function in itertools.product(list(range(-2, 2 ** n + 2)) + [2 ** n + 40, -50], ORDER):
        table, restored = run_uniform(qft_comparator(value, state, [n], function), [state], [n])
        assert_table(table, restored, {(x,): (int(CONDITIONS[function](x, value)),) for x in range(2 ** n)})


@pytest.mark.parametrize("n1, n2", list(itertools.product([1, 2, 3, 4], repeat=2)))
def test_qft_qubit_comparator_truth_tables(n1, n2):
    r1, r2, cmp = list(range(n1)), list(range(n1, n1 + n2)), n1 + n2
    for function in ORDER:
        table, restored = run_uniform(qft_qubit_comparator(r1, r2, cmp, function), [r1, r2], [cmp])
        want = CONDITIONS[function]
        assert_table(table, restored, {(a, b): (int(want(a, b)),) for a in range(2 ** n1) for b in range(2 ** n2)})


def qft_stage(reg, angles):
    c = QCircuit() << QFT(reg)
    for q, a in zip(reg, angles):
        c << a(q)
    return c << QFT(reg).dagger()


def test_qft_gate_lists():
    # qft_comparator(2, [0, 1], [2], "g"): subtract 3 on [0, 1, 2], add it back on [0, 1], X on the result.
    unit3, unit2 = np.pi * 2 ** -2, np.pi * 2 ** -1
    expected = (qft_stage([0, 1, 2], [lambda q, i=i: U1(q, -unit3 * 2 ** i * 3) for i in range(3)])
                << qft_stage([0, 1], [lambda q, i=i: U1(q, unit2 * 2 ** i * 3) for i in range(2)]) << X(2))
    assert ops(qft_comparator(2, [0, 1], 2, "g")) == ops(expected)
    # qft_qubit_comparator([0], [1, 2], [3], "s"): subtract q_state_1 + 1 on [1, 2, 3], add back on [1, 2].
    c = QCircuit() << QFT([1, 2, 3])
    for i, q in enumerate([1, 2, 3]):
        c << U1(q, -unit3 * 2 ** i).control(0)
    for i, q in enumerate([1, 2, 3]):
        c << U1(q, -unit3 * 2 ** i)
    c << QFT([1, 2, 3]).dagger() << QFT([1, 2])
    for i, q in enumerate([1, 2]):
        c << U1(q, unit2 * 2 ** i).control(0)
    for i, q in enumerate([1, 2]):
        c << U1(q, unit2 * 2 ** i)
    c << QFT([1, 2]).dagger() << X(3)
    assert ops(qft_qubit_comparator([0], [1, 2], [3], "s")) == ops(c)


def test_qft_help_examples_and_a_wide_result_register():
    vm = CPUQVM()
    vm.run(QProg(3) << H(0) << H(1) << qft_comparator(2, [0, 1], [2], function="g"), 1000)
    assert vm.result().get_prob_dict([2])["1"] == pytest.approx(0.25)
    vm.run(QProg(5) << H(0) << H(1) << X(3) << qft_qubit_comparator([0, 1], [2, 3], [4], function="g"), 1000)
    assert vm.result().get_prob_dict([4])["1"] == pytest.approx(0.25)
    # Two result qubits: each holds the result.
    table, restored = run_uniform(qft_comparator(2, [0, 1], [2, 3], "geq"), [[0, 1]], [2, 3])
    assert_table(table, restored, {(x,): (int(x >= 2),) * 2 for x in range(4)})


def test_caller_registers_are_left_as_given():
    regs = [[0, 1], [2, 3], [4]]
    qft_qubit_comparator(*regs)
    qft_comparator(1, regs[0], regs[2])
    qubit_comparator(regs[0], regs[1], [4, 5])
    assert regs == [[0, 1], [2, 3], [4]]


# ---------------------------------------------------------------------------
# Rejected inputs

@pytest.mark.parametrize("call, error, message", [
    (lambda: int_comparator(1, [0, 1], [2, 3], "GEQ"), NameError, "method is not recognized"),
    (lambda: int_comparator(1, [0, 1], [2, 3], "ge"), NameError, "method is not recognized"),
    (lambda: interpolation_comparator(1.0, [0, 1], [2, 3], "geq"), NameError, "method is not recognized"),
    (lambda: interpolation_comparator(-0.1, [0, 1], [2, 3]), ValueError, "Negative input"),
    (lambda: qubit_comparator([0], [1], [2], "ge"), NameError, "Distribution is not recognized"),
    (lambda: qft_comparator(1, [0, 1], [2], "eq"), NameError, "method is not recognized"),
    (lambda: qft_qubit_comparator([0], [1], [2], "neq"), NameError, "method is not recognized"),
    (lambda: qft_qubit_comparator([0], [1], [2], "GEQ"), NameError, "method is not recognized"),
    (lambda: int_comparator(1, [0, 1], [2, 3, 4]), ValueError, "q_anc_cmp must hold 2 qubits, as many as q_state, got 3"),
    (lambda: int_comparator(1, [0, 1], []), ValueError, "q_anc_cmp must hold 2 qubits"),
    (lambda: int_comparator(9, [0, 1], [2]), ValueError, "q_anc_cmp must hold 2 qubits"),
    (lambda: int_comparator(0, [], []), ValueError, "q_state must hold at least one qubit"),
    (lambda: interpolation_comparator(1.0, [0, 1, 2], [3, 4]), ValueError, "q_anc_cmp must hold 3 qubits"),
    (lambda: qubit_comparator([0, 1, 2], [3, 4], [5, 6, 7]), ValueError,
     "q_anc_cmp must hold 2 qubits, as many as the shorter register, got 3"),
    (lambda: qubit_comparator([], [0], [1]), ValueError, "q_state_1 must hold at least one qubit"),
    (lambda: int_comparator(1, [0, 1], [2, 0]), ValueError,
     "q_state, q_anc_cmp must hold distinct qubits; qubit 0 is given twice"),
    (lambda: qubit_comparator([0, 1], [1, 2], [3, 4]), ValueError, "qubit 1 is given twice"),
    (lambda: qft_comparator(1, [0, 1], [1]), ValueError, "qubit 1 is given twice"),
    (lambda: qft_qubit_comparator([0, 1], [2, 3], [0]), ValueError, "qubit 0 is given twice"),
    (lambda: qft_comparator(1, [0, 1], []), ValueError, "q_cmp must hold the result qubit"),
    (lambda: qft_comparator(1.5, [0, 1], [2]), ValueError, "value must be a whole number, got 1.5"),
    (lambda: int_comparator(2.0, [0, 1], [2, 3]), ValueError, "Unknown format code 'b'"),
    (lambda: int_comparator(1, [0], [1], reuse=False, extra=1), TypeError, "unexpected keyword argument 'extra'"),
    (lambda: qubit_comparator([0], [1], [2], reuse=True), TypeError, "unexpected keyword argument 'reuse'"),
])
def test_rejected_inputs(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_accepted_number_types():
    # A whole float, a numpy integer and out-of-range numbers outside int_comparator's bit formatting.
    assert ops(qft_comparator(2.0, [0, 1], [2])) == ops(qft_comparator(2, [0, 1], [2]))
    assert ops(int_comparator(np.int64(2), [0, 1], [2, 3])) == ops(int_comparator(2, [0, 1], [2, 3]))
    assert ops(int_comparator(7.5, [0, 1], [2, 3], "neq")) == [("X", [3], [], [])]
    assert ops(qft_comparator(float("inf"), [0, 1], [2], "s")) == ops(qft_comparator(4, [0, 1], [2], "s"))

"""The helper module: common circuits, result read-out and the calling conventions."""
import numpy as np
import pytest

import tarvex_alg.plugin as plugin
from helpers import unitary_of
from tarvex3.core import CPUQVM, QProg, X, Z, H, RY


def test_public_names():
    ns = {}
    exec("from tarvex_alg.plugin import *", ns)
    names = {k for k in ns if not k.startswith("__")}
    assert names == {"hadamard_circuit", "apply_QGate", "QFT", "measure_all",
                     "parse_quantum_result_dict", "parse_quantum_result_list"}


def test_gate_layers_follow_list_order():
    assert [op[:2] for op in plugin.hadamard_circuit([2, 0, 1]).operations()] == [("H", [2]), ("H", [0]), ("H", [1])]
    for gate, name in ((H, "H"), (X, "X"), (Z, "Z")):
        c = plugin.apply_QGate([1, 0], gate)
        assert [op[:2] for op in c.operations()] == [(name, [1]), (name, [0])]
    c = plugin.apply_QGate([1], Z).control([0])
    assert c.operations() == [("Z", [1], [0], [], False)]
    np.testing.assert_allclose(unitary_of(plugin.hadamard_circuit([0, 1]).dagger(), 2) @ unitary_of(
        plugin.hadamard_circuit([0, 1]), 2), np.eye(4), atol=1e-12)


def test_measure_all_puts_qubit_i_into_cbit_i():
    prog = QProg(3) << X(2) << plugin.measure_all([0, 2], [0, 2])
    vm = CPUQVM()
    vm.run(prog, shots=3)
    assert vm.result().get_counts() == {"10": 3}
    assert vm.result().get_prob_dict() == {"10": 1.0}


def test_parse_results():
    prog = QProg(2) << RY(0, 1.0)
    vm = CPUQVM()
    vm.run(prog, 1)
    d = vm.result().get_prob_dict([0, 1])
    assert plugin.parse_quantum_result_dict(d, [0, 1]) == d
    assert list(plugin.parse_quantum_result_dict(d, [0, 1], select_max=1)) == ["00"]
    lst = vm.result().get_prob_list([0, 1])
    assert plugin.parse_quantum_result_list(lst, [0, 1]) == lst
    assert plugin.parse_quantum_result_list(lst, [0, 1], 1) == [lst[0], 0.0, 0.0, 0.0]
    with pytest.raises(ValueError, match="needs 2"):
        plugin.parse_quantum_result_list([1.0, 0.0, 0.0], [0, 1])
    # a select_max beyond any table keeps everything, as a negative one does
    assert plugin.parse_quantum_result_list(lst, [0, 1], 2 ** 70) == lst
    assert plugin.parse_quantum_result_dict(d, [0, 1], -2 ** 70) == d


@pytest.mark.parametrize("call, message", [
    # each leaked "Unable to cast Python instance of type ... to C++ type '?'"
    (lambda: plugin.parse_quantum_result_dict({"0": 1.0}, [0], 1.5),
     "Argument 'select_max' has incorrect type (expected int, got float)"),
    (lambda: plugin.parse_quantum_result_dict({"0": "a", "1": 0.5}, [0], 1), "prob_dict['0'] must be a real number, not str"),
    (lambda: plugin.parse_quantum_result_dict([("0", 1.0)], [0]), "prob_dict must be a dict of bit strings to "
                                                                  "probabilities, not list"),
    (lambda: plugin.parse_quantum_result_list([1.0, None], [0]), "prob_list[1] must be a real number, not NoneType"),
    (lambda: plugin.parse_quantum_result_list([1.0, 0.0], [0], None),
     "Argument 'select_max' has incorrect type (expected int, got NoneType)"),
])
def test_parse_results_name_what_they_refuse(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: plugin.QFT(), "QFT() takes exactly 1 positional argument (0 given)"),
    (lambda: plugin.QFT([0], [1]), "QFT() takes exactly 1 positional argument (2 given)"),
    (lambda: plugin.apply_QGate([0]), "apply_QGate() takes exactly 2 positional arguments (1 given)"),
    (lambda: plugin.parse_quantum_result_dict({}), "parse_quantum_result_dict() takes at least 2 positional arguments (1 given)"),
    (lambda: plugin.parse_quantum_result_dict({}, [], -1, 4), "parse_quantum_result_dict() takes at most 3 positional arguments (4 given)"),
    (lambda: plugin.QFT(qubit=[0]), "QFT() got an unexpected keyword argument 'qubit'"),
    (lambda: plugin.QFT([0], qubits=[1]), "QFT() got multiple values for keyword argument 'qubits'"),
])
def test_argument_binding_messages(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_keywords_and_help_texts():
    assert plugin.apply_QGate(gate=X, qubits=[0]).operations() == [("X", [0], [], [], False)]
    assert plugin.QFT.__doc__.startswith("QFT(qubits)\n")
    assert plugin.parse_quantum_result_list.__doc__.startswith("parse_quantum_result_list(prob_list, qubits, select_max=-1)")

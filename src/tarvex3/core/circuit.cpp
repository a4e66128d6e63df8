// tarvex3.core: circuits, sequences of gates that can be inverted, controlled
// and appended to.
#include <string>

#include "core.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

QCircuit new_circuit() { return QCircuit{}; }
// Wraps the circuit that `dagger()` returns in a new QCircuit Python object.
QCircuit circuit_dagger(QCircuit& c) { return QCircuit{c.circ.dagger()}; }
QCircuit circuit_control(QCircuit& c, py::object qubits) {
    // `qubits` may be one address or any iterable of addresses, as `to_qubits` reads them.
    return QCircuit{c.circ.controlled(to_qubits(qubits, "qubits"))};
}
py::list circuit_operations(QCircuit& c) { return operations(c.circ); }
std::size_t circuit_size(QCircuit& c) { return c.circ.size(); }
// The qubit count drawn is the highest address used plus one, so a circuit touching only qubit 4
// is drawn on 5 qubit lines.
std::string circuit_str(QCircuit& c) { return picture(c.circ, c.circ.max_qubit() + 1); }
std::string circuit_repr(QCircuit& c) {
    // A circuit of one operation whose highest qubit is 2 reads "<QCircuit of 1 operation on 3
    // qubits>".
    return "<QCircuit of " + plural(c.circ.size(), "operation") + " on " +
           plural(static_cast<std::size_t>(c.circ.max_qubit() + 1), "qubit") + ">";
}

// `circuit << x`: appends in place and returns the circuit.
PyObject* circuit_lshift(PyObject* self, PyObject* x) {
    // Python calls `nb_lshift` with the QCircuit on either side; returning NotImplemented when the
    // left operand is not one lets Python try the other operand's slot or raise its own TypeError.
    if (!is_instance<QCircuit>(self)) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject* {
        Circuit& c = unwrap<QCircuit>(self, "self").circ;
        if (is_instance<Op>(x))
            c.append(unwrap<Op>(x, "x"));
        else if (is_instance<QCircuit>(x))
            c.append(unwrap<QCircuit>(x, "x").circ);
        else
            throw type_error(std::string("a QCircuit takes gates and circuits, not ") + Py_TYPE(x)->tp_name);
        // A slot returns a new reference, so `self` gets one more before it is handed back; this
        // lets `c << a << b` keep appending to the same object.
        Py_INCREF(self);
        return self;
    });
}

}  // namespace

void core::register_circuits(Module& m) {
    // The slot table ends with the `{0, nullptr}` sentinel, and it is static so it stays alive
    // after this function returns.
    static const PyType_Slot circuit_slots[] = {{Py_nb_lshift, reinterpret_cast<void*>(circuit_lshift)}, {0, nullptr}};
    NativeClass<QCircuit>(m, "QCircuit", true, circuit_slots)
        .def_init(new_circuit, {"self"})
        .def("dagger", circuit_dagger, {"self"})
        .def("control", circuit_control, {"self", "qubits"})
        .def("operations", circuit_operations, {"self"})
        .def("size", circuit_size, {"self"})
        .def("__str__", circuit_str, {"self"})
        .def("__repr__", circuit_repr, {"self"});
}

// tarvex3.core: programs, circuits with measurements on a register of a known
// size, which the simulator runs.
#include <algorithm>
#include <string>

#include "core.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

py::list range_list(int n) {
    // Negative counts are clamped to an empty list, and the loop does not run for them.
    py::list l(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) l[static_cast<std::size_t>(i)] = py::int_(i);
    return l;
}

QProg new_prog(py::object n) {
    // Without n, the default QProg is built.
    if (n.is_none()) return QProg{};
    // n must be an index from 0 to kMaxQubitAddress; any other value is refused by to_index.
    return QProg{Program(static_cast<int>(to_index(n, "n", 0, kMaxQubitAddress, kQubitCount)))};
}
py::list prog_qubits(QProg& p) { return range_list(p.prog.n_qubits()); }
py::list prog_cbits(QProg& p) { return range_list(p.prog.n_cbits()); }
py::list prog_operations(QProg& p) { return operations(p.prog.circuit()); }
std::string prog_str(QProg& p) { return picture(p.prog.circuit(), p.prog.n_qubits()); }
std::string prog_repr(QProg& p) {
    std::size_t measurements = 0;
    // The bool comparison adds 1 per measurement. Every other operation is counted as a gate, so a
    // program with 3 gates and 2 measurements shows "3 gates, 2 measurements".
    for (const Op& op : p.prog.circuit().ops()) measurements += op.kind == GateKind::MEASURE;
    return "<QProg of " + plural(static_cast<std::size_t>(p.prog.n_qubits()), "qubit") + ", " +
           plural(p.prog.circuit().size() - measurements, "gate") + ", " + plural(measurements, "measurement") + ">";
}

// `prog << x`: appends in place and returns the program.
PyObject* prog_lshift(PyObject* self, PyObject* x) {
    // The number slot is also called for the reflected form x << prog, where the program is on the
    // right. Only a QProg on the left is handled here.
    if (!is_instance<QProg>(self)) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject* {
        Program& p = unwrap<QProg>(self, "self").prog;
        // Each accepted kind is appended to the program in place; a nested QProg contributes its
        // own operations.
        if (is_instance<Op>(x))
            p.append(unwrap<Op>(x, "x"));
        else if (is_instance<QCircuit>(x))
            p.append(unwrap<QCircuit>(x, "x").circ);
        else if (is_instance<QMeasure>(x))
            p.append(unwrap<QMeasure>(x, "x").circ);
        else if (is_instance<QProg>(x))
            p.append(unwrap<QProg>(x, "x").prog);
        else
            throw type_error(std::string("a QProg takes gates, circuits, programs and measurements, not ") +
                             Py_TYPE(x)->tp_name);
        // The slot must return a new reference, so self's count is raised first. This also lets
        // prog << a << b append to the same program.
        Py_INCREF(self);
        return self;
    });
}

}  // namespace

void core::register_programs(Module& m) {
    // The slot table ends with a {0, nullptr} entry and is static, so it outlives this call.
    static const PyType_Slot prog_slots[] = {{Py_nb_lshift, reinterpret_cast<void*>(prog_lshift)}, {0, nullptr}};
    NativeClass<QProg>(m, "QProg", true, prog_slots)
        .def_init(new_prog, {"self", opt("n")})
        .def("qubits", prog_qubits, {"self"})
        .def("cbits", prog_cbits, {"self"})
        .def("operations", prog_operations, {"self"})
        .def("__str__", prog_str, {"self"})
        .def("__repr__", prog_repr, {"self"});
}

// tarvex3.core: gates and measurements, what circuits and programs are built
// from. Building a circuit costs one factory call and one `<<` per gate, so the
// factories bind straight into an operation and `<<` is a type slot.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

// A finite angle from any real number; complex numbers of every kind are refused.
double to_angle(py::handle h, const char* gate, const char* what) {
    const double d = as_real(h);
    // A real -1.0 and a failed conversion both return -1.0; only the pending error tells them
    // apart.
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        // A TypeError becomes a message naming the argument and the expected float; other errors
        // propagate as raised.
        raise_arg_type(what, "float", h);
    }
    // NaN and both infinities are refused here, before any gate is built.
    if (!std::isfinite(d))
        throw value_error(std::string(gate) + ": the angle '" + what + "' must be a finite number, got " +
                          std::string(py::str(h)));
    return d;
}

// One gate factory: its controls come first, then its targets, then its
// angles. The engine's gate table gives the number of targets and angles.
struct GateSpec {
    const char* name;
    GateKind kind;
    int n_controls;
    // Unlisted entries are null, so the names given must cover every control, target and angle
    // that `gate_info` reports for the kind.
    std::array<const char*, 5> arg_names;
};

// Controlled factories reuse a base kind with controls: CNOT is X with one control, CZ is Z with
// one, CR is U1 with one, and TOFFOLI is X with two.
const GateSpec kGateSpecs[] = {
    {"H", GateKind::H, 0, {"qubit"}},
    {"X", GateKind::X, 0, {"qubit"}},
    {"Y", GateKind::Y, 0, {"qubit"}},
    {"Z", GateKind::Z, 0, {"qubit"}},
    {"I", GateKind::I, 0, {"qubit"}},
    {"S", GateKind::S, 0, {"qubit"}},
    {"T", GateKind::T, 0, {"qubit"}},
    {"U1", GateKind::U1, 0, {"qubit", "lam"}},
    {"U2", GateKind::U2, 0, {"qubit", "phi", "lam"}},
    {"U3", GateKind::U3, 0, {"qubit", "theta", "phi", "lam"}},
    {"RX", GateKind::RX, 0, {"qubit", "angle"}},
    {"RY", GateKind::RY, 0, {"qubit", "angle"}},
    {"RZ", GateKind::RZ, 0, {"qubit", "angle"}},
    {"CNOT", GateKind::X, 1, {"control", "target"}},
    {"CZ", GateKind::Z, 1, {"control", "target"}},
    {"CR", GateKind::U1, 1, {"control", "target", "angle"}},
    {"SWAP", GateKind::SWAP, 0, {"qubit1", "qubit2"}},
    {"TOFFOLI", GateKind::X, 2, {"control1", "control2", "target"}},
};

void def_gate_factory(Module& m, const GateSpec& spec) {
    const GateInfo& gate = gate_info(spec.kind);
    // For TOFFOLI this is 2 controls plus X's target and parameter counts from the gate table, and
    // it decides how many Python arguments the factory takes.
    const int n = spec.n_controls + gate.n_targets + gate.n_params;
    std::vector<Param> params;
    for (int i = 0; i < n; ++i) params.emplace_back(spec.arg_names[std::size_t(i)]);
    // `spec` refers into the static `kGateSpecs` table, so capturing it by reference stays valid
    // after registration.
    m.def_body(spec.name, std::move(params), [&spec, &gate](py::object* v, const Signature& s) {
        Op op;
        op.kind = spec.kind;
        int i = 0;
        // `i` runs across all three loops, so arguments are read strictly as controls, then
        // targets, then angles.
        for (; i < spec.n_controls; ++i) op.controls.push_back(to_qubit(v[i], s[i].name));
        for (int j = 0; j < gate.n_targets; ++j, ++i) op.targets.push_back(to_qubit(v[i], s[i].name));
        for (int j = 0; j < gate.n_params; ++j, ++i) op.params[std::size_t(j)] = to_angle(v[i], spec.name, s[i].name);
        // The factory's name is passed so that validation errors name the gate the user called.
        validate_op(op, spec.name);
        return wrap_native(std::move(op));
    });
}

Op barrier(py::object qubits) { return make_barrier(to_qubits(qubits, "qubits")); }

Op gate_dagger(Op& g) {
    Op op = g;
    // A barrier stays as it is; for any other gate the flag toggles, so applying `dagger()` twice
    // gives back the original flag.
    if (op.kind != GateKind::BARRIER) op.dagger = !op.dagger;
    return op;
}

Op gate_control(Op& g, py::object qubits) {
    Circuit c;
    c.append(g);
    // The single gate is controlled through `Circuit::controlled`, and the first operation of the
    // result is returned.
    return c.controlled(to_qubits(qubits, "qubits")).ops()[0];
}

py::list gate_operations(Op& g) {
    py::list l;
    l.append(op_tuple(g));
    return l;
}

std::string qubit_text(const QubitList& qs) {
    std::string s;
    // Addresses 0 and 2 give "[0, 2]"; no targets give "[]".
    for (Qubit q : qs) s += (s.empty() ? "" : ", ") + std::to_string(q);
    return "[" + s + "]";
}

std::string gate_repr(Op& g) {
    // A daggered gate on target 1 with control 0 reads "<QGate " + its name + ".dagger() on [1]
    // controlled by [0]>".
    std::string s = std::string("<QGate ") + gate_name(g.kind) + (g.dagger ? ".dagger()" : "") + " on " +
                    qubit_text(g.targets);
    if (!g.controls.empty()) s += " controlled by " + qubit_text(g.controls);
    return s + ">";
}

std::string gate_str(Op& g) {
    Circuit c;
    c.append(g);
    return picture(c, c.max_qubit() + 1);
}

QMeasure measure(py::object qubit, py::object cbit) {
    // Classical bits are read with the qubit-address reader, so they share its range. Pairs match
    // by position: `measure([0, 1], [1, 0])` writes qubit 0 to bit 1 and qubit 1 to bit 0.
    const std::vector<Qubit> qs = to_qubits(qubit, "qubit"), cs = to_qubits(cbit, "cbit");
    // A single qubit with a list of two bits fails here, before any measurement is built.
    if (qs.size() != cs.size())
        throw value_error("measure needs as many classical bits as qubits, got " + std::to_string(qs.size()) +
                          " qubits and " + std::to_string(cs.size()) + " bits");
    QMeasure out;
    for (std::size_t i = 0; i < qs.size(); ++i) out.circ.append(make_measure(qs[i], cs[i]));
    return out;
}

py::list measure_operations(QMeasure& q) { return operations(q.circ); }

}  // namespace

void core::register_gates(Module& m) {
    // No `def_init` is registered for QGate here; the factories and `BARRIER` below produce its
    // objects.
    NativeClass<Op>(m, "QGate", false)
        .def("dagger", gate_dagger, {"self"})
        .def("control", gate_control, {"self", "qubits"})
        .def("operations", gate_operations, {"self"})
        .def("__str__", gate_str, {"self"})
        .def("__repr__", gate_repr, {"self"});
    // Each table entry becomes one module-level factory function, named as in the table.
    for (const GateSpec& spec : kGateSpecs) def_gate_factory(m, spec);
    m.def("BARRIER", barrier, {"qubits"});

    // QMeasure only lists its operations; `measure` below is the function that builds one.
    NativeClass<QMeasure>(m, "QMeasure", false).def("operations", measure_operations, {"self"});
    m.def("measure", measure, {"qubit", "cbit"});
}

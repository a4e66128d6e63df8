// tarvex3.core: state vectors, evolved through gates, circuits and programs
// and read out as numpy arrays.
#include <algorithm>
#include <climits>
#include <complex>
#include <memory>
#include <string>

#include "core.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

// A gate, circuit or program as a circuit (what a state vector evolves through).
Circuit as_circuit(py::handle h, const char* what) {
    if (is_instance<QCircuit>(h)) return unwrap<QCircuit>(h, what).circ;
    if (is_instance<Op>(h)) {
        Circuit c;
        c.append(unwrap<Op>(h, what));
        return c;
    }
    if (is_instance<QProg>(h)) return unwrap<QProg>(h, what).prog.circuit();
    raise_arg_type(what, "QCircuit, QGate or QProg", h);
}

PyStateVector new_state(py::object n, py::object memory_limit) {
    const int qubits = static_cast<int>(to_index(n, "n", 0, kMaxQubitAddress, kQubitCount));
    const auto limit = static_cast<std::uint64_t>(to_index(memory_limit, "memory_limit", 0, LLONG_MAX));
    return PyStateVector{std::make_shared<StateVector>(qubits, limit)};
}

PyStateVector state_evolve(PyStateVector& s, py::object circuit) {
    const Circuit c = as_circuit(circuit, "circuit");
    check_fits(c.max_qubit(), s.sv->n_qubits());
    return engine_work(run_work(c, s.sv->n_qubits(), 0), [&] {
        auto out = std::make_shared<StateVector>(*s.sv);
        out->apply(c);
        return PyStateVector{std::move(out)};
    });
}

std::string state_repr(PyStateVector& s) { return "<StateVector of " + plural(static_cast<std::size_t>(s.sv->n_qubits()), "qubit") + ">"; }

py::array state_ndarray(PyStateVector& s) {
    py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(s.sv->dim()));
    std::copy(s.sv->data(), s.sv->data() + s.sv->dim(), a.mutable_data());
    return std::move(a);
}

}  // namespace

void core::register_state_vectors(Module& m) {
    NativeClass<PyStateVector>(m, "StateVector")
        .def_init(new_state, {"self", "n", opt("memory_limit", kDefaultMemoryLimit)})
        .def("evolve", state_evolve, {"self", "circuit"})
        .def("ndarray", state_ndarray, {"self"})
        .def("__repr__", state_repr, {"self"});
}

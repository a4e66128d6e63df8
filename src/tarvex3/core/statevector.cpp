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
    // Refused now, as the state evolve() would make is.
    check_memory(qubits, limit);
    return PyStateVector{qubits, limit, nullptr};
}

PyStateVector state_evolve(PyStateVector& s, py::object circuit) {
    const Circuit c = as_circuit(circuit, "circuit");
    check_fits(c.max_qubit(), s.n_qubits);
    check_memory(s.n_qubits, s.memory_limit);  // the new state; the source exists already
    return engine_work(run_work(c, s.n_qubits, 0), [&] {
        // The new state is the one allocation: from |0...0> or a copy of the source.
        auto out = s.sv ? std::make_shared<StateVector>(*s.sv) : std::make_shared<StateVector>(s.n_qubits, s.memory_limit);
        out->apply(c);
        return PyStateVector{s.n_qubits, s.memory_limit, std::move(out)};
    });
}

std::string state_repr(PyStateVector& s) { return "<StateVector of " + plural(static_cast<std::size_t>(s.n_qubits), "qubit") + ">"; }

// A new array of the caller's own: no later call changes it, and its writes never reach the state.
py::array state_ndarray(PyStateVector& s) {
    const std::size_t dim = std::size_t(1) << s.n_qubits;
    py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(dim));
    std::complex<double>* out = a.mutable_data();
    if (s.sv) {
        std::copy(s.sv->data(), s.sv->data() + dim, out);
    } else {
        std::fill(out, out + dim, std::complex<double>(0));
        out[0] = 1;
    }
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

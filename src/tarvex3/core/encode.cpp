// tarvex3.core: the amplitude encoder, which builds the circuit that prepares
// a given state.
#include <complex>
#include <vector>

#include "core.hpp"
#include "tarvex3/encode.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

std::vector<cplx> to_complex_vector(py::handle data) {
    // `ensure` with forcecast converts lists, tuples and real arrays to a contiguous complex128
    // array, and gives a null array when the input cannot be converted.
    auto arr = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(data);
    if (!arr) throw type_error("data must be a sequence of real or complex numbers");
    // A scalar (0-d) or a matrix is refused; only a flat list of amplitudes is accepted.
    if (arr.ndim() != 1) throw value_error("data must be one-dimensional");
    std::vector<cplx> out(static_cast<std::size_t>(arr.shape(0)));
    auto u = arr.unchecked<1>();
    for (py::ssize_t i = 0; i < arr.shape(0); ++i) out[static_cast<std::size_t>(i)] = u(i);
    return out;
}

Encoder new_encoder() { return Encoder{}; }
void encoder_amplitude_encode(Encoder& e, py::object qubits, py::object data) {
    const std::vector<Qubit> targets = to_qubits(qubits, "qubits");  // checked before the data, in argument order
    // Each call replaces the encoder's circuit rather than adding to it.
    e.circ = ::tarvex3::amplitude_encode(targets, to_complex_vector(data));
}
// The circuit is copied into the new QCircuit, so appending to the result leaves the encoder's
// circuit unchanged.
QCircuit encoder_circuit(Encoder& e) { return QCircuit{e.circ}; }

}  // namespace

void core::register_encoder(Module& m) {
    NativeClass<Encoder>(m, "Encode")
        .def_init(new_encoder, {"self"})
        .def("amplitude_encode", encoder_amplitude_encode, {"self", "qubits", "data"})
        .def("get_circuit", encoder_circuit, {"self"});
}

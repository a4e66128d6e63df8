// tarvex3.core, what its sources share: the values behind the Python objects,
// the conversions several concepts use, and one registration function per
// concept. The module's registration table (src/tarvex3/core.cpp) calls them
// in the order in which the module's names appear.
#pragma once

// Every source sees the same pybind11 type casters (numpy.h brings those of
// std::complex): a source without them would convert a complex number at run
// time as an unknown C++ type.
#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit.hpp"
#include "native.hpp"
#include "tarvex3/circuit.hpp"
#include "tarvex3/limits.hpp"
#include "tarvex3/pauli.hpp"
#include "tarvex3/simulator.hpp"
#include "tarvex3/statevector.hpp"

namespace core {

namespace py = pybind11;

// The values behind the Python objects. A gate is a tarvex3::Op, a Pauli
// operator a tarvex3::PauliOperator.
struct QCircuit {
    tarvex3::Circuit circ;
};
struct QMeasure {
    tarvex3::Circuit circ;  // measurements only
};
struct QProg {
    tarvex3::Program prog;
};
struct QResult {
    std::shared_ptr<const tarvex3::RunResult> res;
};
struct CPUQVM {
    std::mt19937_64 rng;  // seeded by CPUQVM.__init__
    std::shared_ptr<const tarvex3::RunResult> last;
    std::uint64_t memory_limit = tarvex3::kDefaultMemoryLimit;
    tarvex3::ExecPolicy policy;
};
struct Encoder {
    tarvex3::Circuit circ;
};
// A state vector made by StateVector(n) stays |0...0> without amplitudes
// until something reads them: evolve() makes its own state, so a state made
// and evolved at once costs one state, not two.
struct PyStateVector {
    int n_qubits = 0;
    std::uint64_t memory_limit = tarvex3::kDefaultMemoryLimit;
    std::shared_ptr<const tarvex3::StateVector> sv;  // null: |0...0>
};

}  // namespace core

TVX_NATIVE(tarvex3::Op);
TVX_NATIVE(core::QCircuit);
TVX_NATIVE(core::QMeasure);
TVX_NATIVE(core::QProg);
TVX_NATIVE(core::QResult);
TVX_NATIVE(core::CPUQVM);
TVX_NATIVE(core::Encoder);
TVX_NATIVE(core::PyStateVector);
TVX_NATIVE(tarvex3::PauliOperator);

namespace core {

// ---------------------------------------------------------------------------
// Shared by several concepts (common.cpp).

// Counts, sizes and addresses are read by the kit's to_index. Its errors name
// some of them by what they count ("the number of qubits must be
// non-negative, got -1"), the others by their argument ("threads 70000 is too
// large").
extern const tvx::IndexErrors kQubitCount;

tarvex3::Qubit to_qubit(py::handle h, const char* what);
// One address, or any iterable of addresses (list, tuple, range, numpy array).
std::vector<tarvex3::Qubit> to_qubits(py::handle h, const char* what);

// An operation as the tuple operations() lists: (name, targets, controls, parameters, dagger).
py::tuple op_tuple(const tarvex3::Op& op);
py::list operations(const tarvex3::Circuit& c);
std::string picture(const tarvex3::Circuit& c, int n_qubits, int line_length = 100);
// "1 qubit", "3 qubits".
std::string plural(std::size_t n, const char* word);

// Amplitude updates a run of `c` on n qubits costs, roughly: every gate once,
// and every shot again when measurements stand in the middle.
double run_work(const tarvex3::Circuit& c, int n, long long shots);

// The body of a type slot (`circuit << x`): C++ exceptions become the Python
// error and NULL.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (...) {
        tvx::raise_as_python();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// The registration of each concept, in the module's order.

void register_gates(tvx::Module& m);        // gates.cpp: QGate, the gate factories, BARRIER, QMeasure, measure
void register_circuits(tvx::Module& m);     // circuit.cpp: QCircuit
void register_programs(tvx::Module& m);     // program.cpp: QProg
void register_export(tvx::Module& m);       // export.cpp: draw_qprog and the HalvaneIR conversions
void register_results(tvx::Module& m);      // result.cpp: QResult and the raw form of results
void register_simulator(tvx::Module& m);    // simulator.cpp: CPUQVM
void register_encoder(tvx::Module& m);      // encode.cpp: Encode
void register_state_vectors(tvx::Module& m);  // statevector.cpp: StateVector
void register_kernel_sets(tvx::Module& m);  // kernels.cpp: the private kernel-set switch
void register_pauli(tvx::Module& m);        // pauli.cpp: PauliOperator

}  // namespace core

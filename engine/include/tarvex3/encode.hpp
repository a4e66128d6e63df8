// tarvex3 engine: amplitude encoding.
#pragma once

#include <vector>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {

// A circuit that prepares, from |0...0>, the state whose amplitude at integer
// value j of `qubits` (qubits[0] least significant) is data[j] exactly, global
// phase included. `data` must have unit norm and length 2^len(qubits).
Circuit amplitude_encode(const std::vector<Qubit>& qubits, const std::vector<cplx>& data);

}  // namespace tarvex3

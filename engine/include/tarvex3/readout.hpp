// tarvex3 engine: reading amplitudes and probabilities of qubit subsets.
//
// A list of qubits indexes 2^k values, the first listed qubit least
// significant, as in RunResult::marginal and every result of the bindings.
// Results do not depend on the number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "tarvex3/statevector.hpp"

namespace tarvex3 {

// Probability of each value of the listed qubits (at most kMaxMarginalQubits, distinct).
std::vector<double> marginal_probabilities(const StateVector& psi, const std::vector<Qubit>& qubits);
// The amplitudes at each value of the listed qubits, the other qubits set as
// in `rest` (an index of the state; its bits on the listed qubits are ignored).
std::vector<cplx> amplitudes(const StateVector& psi, const std::vector<Qubit>& qubits, std::uint64_t rest = 0);

}  // namespace tarvex3

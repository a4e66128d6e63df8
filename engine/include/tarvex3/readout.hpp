// tarvex3 engine: the probabilities of qubit subsets.
//
// A list of qubits indexes 2^k values, the first listed qubit least
// significant, as in RunResult::marginal and every result of the bindings.
// Results do not depend on the number of threads.
#pragma once

#include <vector>

#include "tarvex3/statevector.hpp"

namespace tarvex3 {

// Probability of each value of the listed qubits (at most kMaxMarginalQubits, distinct).
std::vector<double> marginal_probabilities(const StateVector& psi, const std::vector<Qubit>& qubits);

}  // namespace tarvex3

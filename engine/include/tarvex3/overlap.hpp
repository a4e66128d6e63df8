// tarvex3 engine: overlaps and fidelities of states of equal size.
#pragma once

#include "tarvex3/statevector.hpp"

namespace tarvex3 {

// <a|b>
cplx overlap(const StateVector& a, const StateVector& b);
// |<a|b>|^2
double fidelity(const StateVector& a, const StateVector& b);

}  // namespace tarvex3

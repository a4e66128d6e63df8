// tarvex3 engine: exact gate matrices.
//
// Every matrix carries its global phase: RX(2*pi) is minus the identity, and
// stays so under control. Inverted operations use the conjugate transpose.
#pragma once

#include <array>
#include <vector>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {

// Row-major 2x2 matrix: {m00, m01, m10, m11}.
using Mat2 = std::array<cplx, 4>;

// The 2x2 matrix of a single-target operation, inverse flag applied.
Mat2 single_qubit_matrix(const Op& op);

// True when the operation's target matrix is diagonal (Z, S, T, U1, RZ, I).
bool is_diagonal(GateKind k);

}  // namespace tarvex3

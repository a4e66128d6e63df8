// tarvex3 engine: what defines each kind of operation, in one table.
//
// For every kind: the name users write, the number of targets, the number of
// angles, the class of kernel that applies it, and (one-target gates) its
// exact 2x2 matrix. Every matrix carries its global phase: RX(2*pi) is minus
// the identity, and stays so under control. Inverted operations use the
// conjugate transpose. Circuits, kernels, fusion, drawing, export and the
// Python gate factories all read this table.
#pragma once

#include <array>
#include <cstdint>

#include "tarvex3/types.hpp"

namespace tarvex3 {

enum class GateKind : std::uint8_t {
    I, H, X, Y, Z, S, T, U1, U2, U3, RX, RY, RZ,
    SWAP,     // two targets
    MATRIX,   // dense unitary on 1..kMaxMatrixQubits targets (made by passes, not by users)
    BARRIER,  // no effect; its qubits are the targets
    MEASURE,  // target qubit into classical bit `cbit`
};

// How the kernels apply a kind.
enum class GateClass : std::uint8_t {
    Diagonal,     // a phase per basis state (I, Z, S, T, U1, RZ)
    Permutation,  // moves amplitudes without arithmetic (X, SWAP)
    Dense,        // a 2x2 product on every pair (H, Y, U2, U3, RX, RY)
    Matrix,       // a 2^k x 2^k matrix carried by the operation itself
    Barrier,      // nothing to apply
    Measure,      // not unitary: the simulator handles it
};

// Row-major 2x2 matrix: {m00, m01, m10, m11}.
using Mat2 = std::array<cplx, 4>;
using GateParams = std::array<double, 3>;

struct GateInfo {
    GateKind kind;
    const char* name;     // as users write it (and as drawings and HalvaneIR print it)
    int n_targets;        // 0: any number (BARRIER, MATRIX)
    int n_params;         // angles, in the order the factories take them
    GateClass cls;
    Mat2 (*matrix)(const GateParams& p);  // one-target gates only, else nullptr
};

const GateInfo& gate_info(GateKind k);

inline const char* gate_name(GateKind k) { return gate_info(k).name; }
inline int gate_param_count(GateKind k) { return gate_info(k).n_params; }
// True when the operation's target matrix is diagonal (Z, S, T, U1, RZ, I).
inline bool is_diagonal(GateKind k) { return gate_info(k).cls == GateClass::Diagonal; }

// The 2x2 matrix of a one-target kind with its angles, inverted when `dagger`.
Mat2 gate_matrix(GateKind k, const GateParams& params, bool dagger);

}  // namespace tarvex3

// tarvex3 engine: one operation of a circuit.
//
// Every operation names its kind, its target qubits, its control qubits (it
// acts only where all of them are 1), up to three real parameters and an
// inverse flag.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tarvex3/gates.hpp"
#include "tarvex3/qubits.hpp"

namespace tarvex3 {

struct Op {
    GateKind kind = GateKind::I;
    bool dagger = false;
    QubitList targets;
    QubitList controls;
    GateParams params{0.0, 0.0, 0.0};
    std::int32_t cbit = -1;             // MEASURE only
    std::vector<cplx> matrix;           // MATRIX only: row-major 2^k x 2^k over `targets` (targets[0] least significant)

    // Highest qubit address the operation touches, -1 if none.
    Qubit max_qubit() const;
};

// The 2x2 matrix of a one-target operation, inverse flag applied.
inline Mat2 single_qubit_matrix(const Op& op) { return gate_matrix(op.kind, op.params, op.dagger); }

// Validates addresses (non-negative, pairwise distinct across targets and
// controls). Messages call the gate `name`, the factory its caller wrote
// (CNOT for an X with one control); null: the name of its kind.
void validate_op(const Op& op, const char* name = nullptr);
// Throws ValueError for a negative address.
void check_address(Qubit q);

// Factories for the user-facing gates; they validate their addresses.
Op make_gate(GateKind kind, std::initializer_list<Qubit> targets, std::initializer_list<double> params = {});
Op make_barrier(const std::vector<Qubit>& qubits);
Op make_measure(Qubit q, std::int32_t cbit);

}  // namespace tarvex3

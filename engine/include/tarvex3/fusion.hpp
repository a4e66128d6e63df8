// tarvex3 engine: gate fusion.
//
// A pass over a flat list of operations that merges runs of gates acting on a
// few qubits into dense MATRIX operations, so the simulator streams the state
// once per block instead of once per gate. The result is exactly equivalent.
#pragma once

#include <vector>

#include "tarvex3/operation.hpp"

namespace tarvex3 {

// One step of a fused program: an ordinary operation (possibly a MATRIX made
// by fusion), or, when `factors` is not empty, the tensor product of one 2x2
// matrix per target (factors[j] acts on op.targets[j]; op is then only the
// carrier of the targets), or, when `diagonal` is not empty, a phase per basis
// state of the targets (diagonal[x], bit j of x the value of op.targets[j]:
// a run of diagonal gates, one pass multiplying each amplitude by its phase),
// or, when `flips` is set, X on every target at once (one pass swapping each
// amplitude with the one whose target bits are all flipped).
struct FusedOp {
    Op op;
    std::vector<Mat2> factors;
    std::vector<cplx> diagonal;
    bool flips = false;
};

// Returns an equivalent operation list. Barriers are dropped; measurements
// are not allowed (callers pass gates only). `max_width` bounds the qubits of
// a dense block.
std::vector<FusedOp> fuse(const std::vector<Op>& ops, int max_width);

// Applies one step of a fused program.
void apply_fused_op(cplx* amp, int n, const FusedOp& f, int threads);

// Qubits whose values an operation may change: the targets of any but a
// diagonal one (controls and phases never move an amplitude to another
// value of a qubit). Qubits from 64 on are left out.
std::uint64_t moved_qubits(const Op& op);
std::uint64_t moved_qubits(const FusedOp& f);

// Applies a fused program to a raw amplitude array of n qubits.
// `zero_qubits`: qubits known to read 0 in every amplitude (a bit each; 0
// when nothing is known). Slices of a large state where one of them is 1 are
// zero and stay zero, so they are skipped (a run from |0...0> starts on a
// small part of the state). Returns the qubits still known to read 0.
std::uint64_t apply_fused(cplx* amp, int n, const std::vector<FusedOp>& ops, int threads,
                          std::uint64_t zero_qubits = 0);

}  // namespace tarvex3

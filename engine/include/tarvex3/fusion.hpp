// tarvex3 engine: gate fusion.
//
// A pass over a flat list of operations that merges runs of gates acting on a
// few qubits into dense MATRIX operations, so the simulator streams the state
// once per block instead of once per gate. The result is exactly equivalent.
#pragma once

#include <vector>

#include "tarvex3/operation.hpp"

namespace tarvex3 {

// One step of a fused program, of one of four kinds.
struct FusedOp {
    enum class Kind : std::uint8_t {
        // `op` as it stands: an operation of the input, or a MATRIX made by fusion.
        Operation,
        // The tensor product of one 2x2 matrix per target: factors[j] acts on
        // op.targets[j].
        Product,
        // A phase per basis state of the targets: diagonal[x], bit j of x the
        // value of op.targets[j] (a run of diagonal gates, one pass
        // multiplying each amplitude by its phase).
        Diagonal,
        // X on every target at once (one pass swapping each amplitude with
        // the one whose target bits are all flipped).
        Flips,
    };
    Kind kind = Kind::Operation;
    Op op;                       // Operation: the operation; the other kinds: the carrier of the targets
    std::vector<Mat2> factors;   // Product only
    std::vector<cplx> diagonal;  // Diagonal only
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

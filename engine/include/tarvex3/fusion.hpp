// tarvex3 engine: gate fusion.
//
// A pass over a flat list of operations that merges runs of gates acting on a
// few qubits into fused operations (dense MATRIX blocks, tensor products,
// tables of phases, flips), so the simulator streams the state once per block
// instead of once per gate. The result is exactly equivalent. Fusion only
// plans: the state vector applies the fused program (engine/src/apply_fused.hpp).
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

}  // namespace tarvex3

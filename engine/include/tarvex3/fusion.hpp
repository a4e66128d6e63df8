// tarvex3 engine: gate fusion.
//
// A pass over a flat list of operations that merges runs of gates acting on a
// few qubits into dense MATRIX operations, so the simulator streams the state
// once per block instead of once per gate. The result is exactly equivalent.
#pragma once

#include <vector>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {

// Returns an equivalent operation list (measurements are not allowed; barriers
// are dropped). `max_width` bounds the qubits of a fused block.
std::vector<Op> fuse(const std::vector<Op>& ops, int max_width);

}  // namespace tarvex3

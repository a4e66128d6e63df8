// tarvex3 engine (private): applying a fused program (fusion.hpp) to a state,
// runs of operations slice by slice while each slice of the state is in cache.
//
// A state too large for the cache costs one pass over memory per operation.
// Consecutive operations that together touch few qubits outside the lowest
// ones form a group; the state splits into slices of 2^L amplitudes that agree
// on every other qubit, each slice is copied into a small buffer (runs of
// 2^c contiguous amplitudes), every operation of the group runs on the buffer
// with its qubits renumbered, and the slice is copied back: one pass over
// memory per group. Each operation runs on the buffer through the ordinary
// kernels, which compute every amplitude exactly as on the whole state, so
// the result is bit for bit the same.
#pragma once

#include <cstdint>
#include <vector>

#include "tarvex3/fusion.hpp"

namespace tarvex3 {
namespace detail {

// Qubits whose values an operation may change: the targets of any but a
// diagonal one (controls and phases never move an amplitude to another
// value of a qubit). Qubits from 64 on are left out.
std::uint64_t moved_qubits(const Op& op);

// Applies the fused program `ops` to the n-qubit state `amp` in order, in
// cache-sized groups where that pays. `zero_qubits`: qubits known to read 0
// in every amplitude (a bit each; 0 when nothing is known). Slices of a large
// state where one of them is 1 are zero and stay zero, so they are skipped (a
// run from |0...0> starts on a small part of the state). Returns the qubits
// still known to read 0.
std::uint64_t apply_fused(cplx* amp, int n, const std::vector<FusedOp>& ops, int threads, std::uint64_t zero_qubits);

}  // namespace detail
}  // namespace tarvex3

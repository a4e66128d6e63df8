// tarvex3 engine (private): the threading machinery of kernels and services.
//
// Work is split into blocks handed out on demand. Reductions sum fixed-size
// blocks and then the block sums in order, so their result depends neither on
// the number of threads nor on the schedule: a threaded run and a one-thread
// run of the same state give the same digits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "index.hpp"
#include "pool.hpp"

namespace tarvex3 {
namespace detail {

// Iterations are handed out in blocks, several per thread and on demand
// (pool.hpp), so that a thread the system deschedules (a busy machine) delays
// the others by at most a block.
template <class F>
inline void parallel_for(idx_t count, int threads, F&& f) {
    if (threads > 1 && count > 1) {
        const idx_t grain = std::max<idx_t>(1, count / (idx_t(threads) * 8));
        const std::int64_t blocks = static_cast<std::int64_t>((count + grain - 1) / grain);
        struct Ctx {
            F* f;
            idx_t grain, count;
        } ctx{&f, grain, count};
        pool_run(blocks, threads, [](void* p, std::int64_t b) {
            const Ctx& c = *static_cast<const Ctx*>(p);
            const idx_t i1 = std::min(c.count, idx_t(b + 1) * c.grain);
            for (idx_t i = idx_t(b) * c.grain; i < i1; ++i) (*c.f)(i);
        }, &ctx);
        return;
    }
    for (idx_t i = 0; i < count; ++i) f(i);
}

// Entries of a diagonal (a table of phases, a Pauli sum's values) that loops
// over one take as one block: a work item for the threads, and the unit in
// which a phase loop chooses its fast or its exact path.
inline constexpr idx_t kDiagonalBlock = 4096;

// Elements per reduction block: large enough that a block costs far more than
// handing it out, small enough that a 2^14 state already splits in two.
inline constexpr idx_t kReduceBlock = idx_t(1) << 13;

// Sum over [0, count) of `block(begin, end)`, which sums its range in order.
// States of up to kReduceBlock entries are summed in one block, in order.
template <class T, class Block>
inline T parallel_sum(idx_t count, int threads, Block&& block) {
    if (count <= kReduceBlock) return block(idx_t(0), count);
    const idx_t blocks = (count + kReduceBlock - 1) / kReduceBlock;
    std::vector<T> part(static_cast<std::size_t>(blocks));
    parallel_for(blocks, threads, [&](idx_t b) {
        part[static_cast<std::size_t>(b)] = block(b * kReduceBlock, std::min(count, (b + 1) * kReduceBlock));
    });
    T total = part[0];
    for (std::size_t b = 1; b < part.size(); ++b) total += part[b];
    return total;
}

}  // namespace detail
}  // namespace tarvex3

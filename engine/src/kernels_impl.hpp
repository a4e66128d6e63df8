// tarvex3 engine: pieces shared by the portable kernels and the AVX2 ones.
//
// A dense operation on k targets (with controls) is described once as a
// `DenseTask`; the AVX2 translation unit and the portable code both run it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {
namespace kernels {
namespace detail {

using idx_t = std::uint64_t;

// Inserts a zero bit at each of the ascending positions `pos[0..k)` of `i`.
struct BitInserter {
    int k = 0;
    idx_t low_mask[64];

    BitInserter() = default;
    template <class It>
    BitInserter(It first, It last) {
        int pos[64];
        for (It it = first; it != last; ++it) pos[k++] = *it;
        std::sort(pos, pos + k);
        for (int j = 0; j < k; ++j) low_mask[j] = (idx_t(1) << pos[j]) - 1;
    }
    inline idx_t operator()(idx_t i) const {
        for (int j = 0; j < k; ++j) i = ((i & ~low_mask[j]) << 1) | (i & low_mask[j]);
        return i;
    }
};

// Iterations are handed out in blocks, several per thread and on demand, so
// that a thread the system deschedules (a busy machine) delays the others
// by at most a block.
template <class F>
inline void parallel_for(idx_t count, int threads, F&& f) {
#ifdef TARVEX_HAVE_OPENMP
    if (threads > 1 && count > 1) {
        const idx_t grain = std::max<idx_t>(1, count / (idx_t(threads) * 8));
        const std::int64_t blocks = static_cast<std::int64_t>((count + grain - 1) / grain);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
        for (std::int64_t b = 0; b < blocks; ++b) {
            const idx_t i1 = std::min(count, idx_t(b + 1) * grain);
            for (idx_t i = idx_t(b) * grain; i < i1; ++i) f(i);
        }
        return;
    }
#else
    (void)threads;
#endif
    for (idx_t i = 0; i < count; ++i) f(i);
}

// Runs a kernel over groups that repeat along contiguous runs: group starts
// are `ins(o << low_free) | cm` for o < outer, each followed by a run of
// 2^low_free neighbours. Work items are cut (from whole runs, several runs, or
// pieces of one run) so that every thread gets several of them.
// `run(start, length)` handles `length` consecutive group starts.
template <class Run>
inline void for_runs(idx_t outer, int low_free, const BitInserter& ins, idx_t cm, int threads, Run&& run) {
    const idx_t runlen = idx_t(1) << low_free;
    const idx_t total = outer * runlen;
    idx_t chunk = std::max<idx_t>(1, total / (idx_t(std::max(threads, 1)) * 8));
    chunk = std::min<idx_t>(chunk, 4096);
    idx_t p2 = 2;
    while (p2 * 2 <= chunk) p2 *= 2;
    chunk = std::min(p2, total);
    if (chunk <= runlen) {
        const idx_t per = runlen / chunk;
        parallel_for(outer * per, threads, [&](idx_t item) {
            const idx_t o = item / per;
            run((ins(o << low_free) | cm) + (item % per) * chunk, chunk);
        });
    } else {
        const idx_t runs = std::min(outer, chunk / runlen);
        parallel_for(outer / runs, threads, [&](idx_t item) {
            for (idx_t o = item * runs; o < (item + 1) * runs; ++o) run(ins(o << low_free) | cm, runlen);
        });
    }
}

struct DenseTask {
    cplx* amp = nullptr;
    int n = 0;
    int k = 0;                 // targets
    const cplx* m = nullptr;   // row-major 2^k x 2^k, already inverted if needed
    idx_t offs[64];            // offset of local basis state l (targets[j] = bit j of l)
    idx_t cm = 0;              // control mask
    BitInserter ins;           // inserts every fixed (target or control) bit
    int low_free = 0;          // free bits below the lowest fixed bit: runs of 2^low_free
    idx_t groups = 0;          // 2^(n - fixed)
    int threads = 1;
};

struct ProductTask {
    cplx* amp = nullptr;
    int k = 0;                           // targets, ascending
    const std::array<cplx, 4>* f = nullptr;  // f[j]: row-major 2x2 on target j
    idx_t offs[64];
    BitInserter ins;
    int low_free = 0;
    idx_t groups = 0;
    int threads = 1;
};

bool have_avx2();
bool product_avx2(const ProductTask& t);
// Runs the task with AVX2/FMA; returns false when it has no such kernel for it.
bool dense_avx2(const DenseTask& t);

}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

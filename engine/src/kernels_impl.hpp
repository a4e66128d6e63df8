// tarvex3 engine (private): pieces shared by the portable kernels and the AVX2 ones.
//
// A dense operation on k targets (with controls) is described once as a
// `DenseTask`; the AVX2 translation unit and the portable code both run it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "index.hpp"
#include "parallel.hpp"
#include "tarvex3/types.hpp"

namespace tarvex3 {
namespace kernels {
namespace detail {

using tarvex3::detail::BitInserter;
using tarvex3::detail::idx_t;
using tarvex3::detail::parallel_for;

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

// The AVX2/FMA kernels (kernels_avx2.cpp). Each returns false when it has no
// kernel for the task; the caller then runs the portable one.
bool have_avx2();
bool product_avx2(const ProductTask& t);
bool dense_avx2(const DenseTask& t);

}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

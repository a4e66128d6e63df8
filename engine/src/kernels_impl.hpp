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

template <class F>
inline void parallel_for(idx_t count, int threads, F&& f) {
#ifdef TARVEX_HAVE_OPENMP
    if (threads > 1 && count > 1) {
        const std::int64_t cnt = static_cast<std::int64_t>(count);
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::int64_t i = 0; i < cnt; ++i) f(static_cast<idx_t>(i));
        return;
    }
#else
    (void)threads;
#endif
    for (idx_t i = 0; i < count; ++i) f(i);
}

// Work items for a kernel whose groups start at `ins(o << run_bits) | cm` and
// repeat along a contiguous run of 2^run_bits amplitudes: the run is cut into
// chunks so that a few long runs still spread over every thread.
struct RunSplit {
    idx_t outer, run, chunk, per_run;
    RunSplit(idx_t outer_, int run_bits, idx_t max_chunk) : outer(outer_), run(idx_t(1) << run_bits) {
        chunk = std::min(run, max_chunk);
        per_run = run / chunk;
    }
    idx_t items() const { return outer * per_run; }
};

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

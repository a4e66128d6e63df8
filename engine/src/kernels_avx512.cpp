// tarvex3 engine: kernels for processors with AVX-512 (F and DQ).
//
// This is the only file built with -mavx512f -mavx512dq -mavx512vl -mfma; the
// engine calls in here only when the processor has them and the AVX-512 set
// is selected (kernels::select). A 512-bit register holds the same entry of
// four neighbouring groups, so every kernel here needs groups that repeat
// along contiguous runs of at least four amplitudes (no target or control on
// qubits 0 and 1). Each entry point returns false for any other task, and the
// caller runs the AVX2 kernel instead (the mixer always runs there: it is
// bound by loads and stores, which the AVX2 kernel already blocks).
//
// Rounding follows the AVX2 set: one-target gates and the cost-layer phases
// round every product on its own (the same digits as the portable and AVX2
// kernels); dense blocks and tensor products use fused multiply-adds
// and agree with the other sets to rounding.
#include "kernels_impl.hpp"

#if defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512VL__) && defined(__FMA__)
#include <immintrin.h>

#include <type_traits>

#include "kernels_simd.hpp"

// GCC 12's AVX-512 headers start several intrinsics (shuffles, masked loads)
// from an undefined register, which its uninitialised-value analysis reports
// once they are inlined here: false alarms, silenced for this file only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace tarvex3 {
namespace kernels {
namespace detail {

bool have_avx512() {
    static const bool ok = [] {
        __builtin_cpu_init();
        return have_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    }();
    return ok;
}

namespace {

// for_runs hands out runs of at least two amplitudes: a run of two (small
// states on many threads) is the low half of a register, loaded and stored
// under a mask. Every step of a kernel is written once, for both widths.
template <bool Half>
inline __m512d load(const double* p) {
    if constexpr (Half)
        return _mm512_maskz_loadu_pd(0x0F, p);
    else
        return _mm512_loadu_pd(p);
}

template <bool Half>
inline void store(double* p, __m512d v) {
    if constexpr (Half)
        _mm512_mask_storeu_pd(p, 0x0F, v);
    else
        _mm512_storeu_pd(p, v);
}

// Runs step<Half>(j) for the group starts j of [0, len), four at a time.
template <class Step>
inline void in_fours(idx_t len, Step&& step) {
    idx_t j = 0;
    for (; j + 4 <= len; j += 4) step(j, std::false_type{});
    if (j < len) step(j, std::true_type{});
}

// Real and imaginary parts swapped in every amplitude.
inline __m512d swap_parts(__m512d v) { return _mm512_shuffle_pd(v, v, 0x55); }

// (-x, x, -x, x, ...): the imaginary part of a matrix entry against swap_parts.
inline __m512d alternate(double x) { return _mm512_setr_pd(-x, x, -x, x, -x, x, -x, x); }

// The operations of the steps in kernels_simd.hpp on 512-bit registers: four
// amplitudes, or eight phases, per register.
struct Avx512 {
    using reg = __m512d;
    static constexpr int lanes = 8;
    static reg load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, reg v) { _mm512_storeu_pd(p, v); }
    static reg set1(double x) { return _mm512_set1_pd(x); }
    static reg pairs(double x, double y) { return _mm512_setr_pd(x, y, x, y, x, y, x, y); }
    static reg alternate(double x) { return detail::alternate(x); }
    static reg zero() { return _mm512_setzero_pd(); }
    static reg add(reg x, reg y) { return _mm512_add_pd(x, y); }
    static reg sub(reg x, reg y) { return _mm512_sub_pd(x, y); }
    static reg mul(reg x, reg y) { return _mm512_mul_pd(x, y); }
    static reg fmadd(reg x, reg y, reg z) { return _mm512_fmadd_pd(x, y, z); }
    static reg xor_(reg x, reg y) { return _mm512_xor_pd(x, y); }
    static reg swap_parts(reg v) { return detail::swap_parts(v); }
    static reg round(reg v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    // Set where the integer k (|k| < 2^51) has `bit` set: 1.5 * 2^52 added
    // puts k's low bits in the mantissa.
    static __mmask8 quadrant_bit(reg k, long long bit) {
        const __m512i q = _mm512_castpd_si512(_mm512_add_pd(k, _mm512_set1_pd(6755399441055744.0)));
        return _mm512_test_epi64_mask(q, _mm512_set1_epi64(bit));
    }
    // x where m is clear, y where it is set.
    static reg select(__mmask8 m, reg x, reg y) { return _mm512_mask_blend_pd(m, x, y); }
    // (v0, v0, v1, v1, v2, v2, v3, v3) and (v4, v4, ..., v7, v7)
    static reg spread_low(reg v) { return _mm512_permutexvar_pd(_mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3), v); }
    static reg spread_high(reg v) { return _mm512_permutexvar_pd(_mm512_setr_epi64(4, 4, 5, 5, 6, 6, 7, 7), v); }
};

// Dense blocks: row r of the product is sum_c v_c * m_rc, the real parts of
// the entries against v and the imaginary ones against w = swap_parts(v).
// Entries are broadcast from two scalar tables, which the multiply takes
// straight from memory: 16 KB for five targets, where tables of whole
// registers would outgrow the first-level cache. Up to three targets, w has
// its real lanes negated and each row is one chain of multiply-adds; from four
// targets the chains are long, and each row runs two independent ones (v and
// w) joined by one subtract-add (real lanes subtract, imaginary lanes add):
// about 10% faster either way, measured in cache. With five targets the 32
// inputs and their swapped copies outgrow the registers: rows are computed
// four at a time, every reloaded input serving four rows (twice the speed of
// one row at a time; eight rows at a time spill the sums).
template <int K, bool Half>
inline void dense_step(double* __restrict amp, const double* __restrict mr, const double* __restrict mi,
                       const idx_t* __restrict offs, idx_t at) {
    constexpr int D = 1 << K;
    constexpr int R = K == 5 ? 4 : 1;
    constexpr bool split = K >= 4;
    const __m512d sign = _mm512_setr_pd(-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0);
    __m512d v[D], w[D];
    for (int c = 0; c < D; ++c) {
        v[c] = load<Half>(amp + 2 * (at + offs[c]));
        w[c] = split ? swap_parts(v[c]) : _mm512_xor_pd(swap_parts(v[c]), sign);
    }
    for (int r0 = 0; r0 < D; r0 += R) {
        __m512d re[R], im[R];
        for (int i = 0; i < R; ++i) {
            re[i] = _mm512_mul_pd(v[0], _mm512_set1_pd(mr[(r0 + i) * D]));
            if (split)
                im[i] = _mm512_mul_pd(w[0], _mm512_set1_pd(mi[(r0 + i) * D]));
            else
                re[i] = _mm512_fmadd_pd(w[0], _mm512_set1_pd(mi[(r0 + i) * D]), re[i]);
        }
        for (int c = 1; c < D; ++c)
            for (int i = 0; i < R; ++i) {
                re[i] = _mm512_fmadd_pd(v[c], _mm512_set1_pd(mr[(r0 + i) * D + c]), re[i]);
                __m512d& other = split ? im[i] : re[i];
                other = _mm512_fmadd_pd(w[c], _mm512_set1_pd(mi[(r0 + i) * D + c]), other);
            }
        for (int i = 0; i < R; ++i)
            store<Half>(amp + 2 * (at + offs[r0 + i]),
                        split ? _mm512_fmaddsub_pd(re[i], _mm512_set1_pd(1.0), im[i]) : re[i]);
    }
}

template <int K>
void dense_run(double* __restrict amp, const double* __restrict mr, const double* __restrict mi,
               const idx_t* __restrict offs, idx_t base, idx_t len) {
    in_fours(len, [&](idx_t j, auto half) { dense_step<K, decltype(half)::value>(amp, mr, mi, offs, base + j); });
}

template <int K>
void dense_wide(const DenseTask& t) {
    constexpr int D = 1 << K;
    alignas(64) double mr[D * D], mi[D * D];
    for (int i = 0; i < D * D; ++i) mr[i] = t.m[i].real(), mi[i] = t.m[i].imag();
    idx_t offs[D];
    for (int l = 0; l < D; ++l) offs[l] = t.offs[l];
    double* const amp = reinterpret_cast<double*>(t.amp);
    auto run = [&](idx_t base, idx_t len) { dense_run<K>(amp, mr, mi, offs, base, len); };
    for_runs(t.groups >> t.low_free, t.low_free, t.ins, t.cm, t.threads, run);
}

struct Gate2 {
    __m512d p00, q00, p01, q01, p10, q10, p11, q11;
    explicit Gate2(const cplx* m)
        : p00(_mm512_set1_pd(m[0].real())), q00(alternate(m[0].imag())),
          p01(_mm512_set1_pd(m[1].real())), q01(alternate(m[1].imag())),
          p10(_mm512_set1_pd(m[2].real())), q10(alternate(m[2].imag())),
          p11(_mm512_set1_pd(m[3].real())), q11(alternate(m[3].imag())) {}
};

template <bool Half>
inline void pair_step(const Gate2& g, double* x, double* y) {
    const __m512d a0 = load<Half>(x), a1 = load<Half>(y);
    const __m512d s0 = swap_parts(a0), s1 = swap_parts(a1);
    store<Half>(x, simd::row2<Avx512>(a0, s0, a1, s1, g.p00, g.q00, g.p01, g.q01));
    store<Half>(y, simd::row2<Avx512>(a0, s0, a1, s1, g.p10, g.q10, g.p11, g.q11));
}

// One target on qubit 2 or above, no controls: pairs (i0, i0 + 2^t)
// enumerated flat, four neighbouring pairs per register.
void single_flat(const DenseTask& t) {
    const Gate2 gate(t.m);
    double* const amp = reinterpret_cast<double*>(t.amp);
    const idx_t tb = t.offs[1];
    const idx_t low = tb - 1;
    const idx_t half = t.groups;
    constexpr idx_t kChunk = 4096;  // pairs per work item
    const idx_t items = (half + kChunk - 1) / kChunk;
    parallel_for(items, t.threads, [&](idx_t item) {
        // Locals, not captures: stores through `a` could alias the closure,
        // which would reload every constant on every iteration.
        const Gate2 g = gate;
        double* const a = amp;
        const idx_t lw = low, tbit = tb;
        const idx_t i1 = std::min(half, (item + 1) * kChunk);
        for (idx_t i = item * kChunk; i < i1; i += 4) {
            const idx_t i0 = ((i & ~lw) << 1) | (i & lw);
            pair_step<false>(g, a + 2 * i0, a + 2 * (i0 | tbit));
        }
    });
}

// One target with controls, none of them on qubits 0 and 1.
void single_wide_run(double* __restrict amp, const Gate2* __restrict gate, idx_t tb, idx_t base, idx_t len) {
    const Gate2 g = *gate;
    in_fours(len, [&](idx_t j, auto half) {
        pair_step<decltype(half)::value>(g, amp + 2 * (base + j), amp + 2 * (base + tb + j));
    });
}

void single_wide(const DenseTask& t) {
    const Gate2 gate(t.m);
    double* const amp = reinterpret_cast<double*>(t.amp);
    const idx_t tb = t.offs[1];
    auto run = [&](idx_t base, idx_t len) { single_wide_run(amp, &gate, tb, base, len); };
    for_runs(t.groups >> t.low_free, t.low_free, t.ins, t.cm, t.threads, run);
}

// Tensor product of K one-qubit matrices (simd::product_stages), four
// neighbouring groups per register.
template <int K, bool Half>
inline void product_step(double* __restrict amp, const __m512d (*__restrict P)[4], const __m512d (*__restrict Q)[4],
                         const bool* __restrict real, const idx_t* __restrict offs, idx_t at) {
    constexpr int D = 1 << K;
    __m512d v[D];
    for (int c = 0; c < D; ++c) v[c] = load<Half>(amp + 2 * (at + offs[c]));
    simd::product_stages<Avx512, K>(v, P, Q, real);
    for (int c = 0; c < D; ++c) store<Half>(amp + 2 * (at + offs[c]), v[c]);
}

template <int K>
void product_run(double* __restrict amp, const __m512d (*__restrict P)[4], const __m512d (*__restrict Q)[4],
                 const bool* __restrict real, const idx_t* __restrict offs, idx_t base, idx_t len) {
    in_fours(len, [&](idx_t j, auto half) {
        product_step<K, decltype(half)::value>(amp, P, Q, real, offs, base + j);
    });
}

template <int K>
void product_wide(const ProductTask& t) {
    constexpr int D = 1 << K;
    const simd::ProductFactors<Avx512, K> f(t);
    idx_t offs[D];
    for (int l = 0; l < D; ++l) offs[l] = t.offs[l];
    double* const amp = reinterpret_cast<double*>(t.amp);
    auto run = [&](idx_t base, idx_t len) { product_run<K>(amp, f.P, f.Q, f.real, offs, base, len); };
    for_runs(t.groups >> t.low_free, t.low_free, t.ins, 0, t.threads, run);
}

}  // namespace

bool dense_avx512(const DenseTask& t) {
    if (t.low_free < 2) return false;
    switch (t.k) {
        case 1:
            if (t.cm == 0)
                single_flat(t);
            else
                single_wide(t);
            return true;
        case 2: dense_wide<2>(t); return true;
        case 3: dense_wide<3>(t); return true;
        case 4: dense_wide<4>(t); return true;
        case 5: dense_wide<5>(t); return true;
        default: return false;
    }
}

// Two factors stay with the AVX2 kernel: the butterflies are bound by
// multiply-adds and shuffles, which this processor family runs at the same
// rate on either width, and runs of four amplitudes cost the wide kernel
// about 10% more (0.93 against 0.84 ns per amplitude in cache). Three
// factors gain about 15% (1.10 against 1.30), four break even.
bool product_avx512(const ProductTask& t) {
    if (t.low_free < 2) return false;
    switch (t.k) {
        case 3: product_wide<3>(t); return true;
        case 4: product_wide<4>(t); return true;
        case 5: product_wide<5>(t); return true;
        case 6: product_wide<6>(t); return true;
        default: return false;
    }
}

void phases_avx512(cplx* a, cplx* b, const double* w, double gamma, idx_t begin, idx_t end) {
    simd::phases<Avx512>(a, b, w, gamma, begin, end);
}

}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

#else  // built without AVX-512: the AVX2 (or portable) kernels run

namespace tarvex3 {
namespace kernels {
namespace detail {
bool have_avx512() { return false; }
bool dense_avx512(const DenseTask&) { return false; }
bool product_avx512(const ProductTask&) { return false; }
void phases_avx512(cplx*, cplx*, const double*, double, idx_t, idx_t) {}
}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

#endif

// tarvex3 engine: dense kernels for processors with AVX2 and FMA.
//
// This is the only file built with -mavx2 -mfma; the rest of the engine stays
// portable and calls in here only when the processor has AVX2 and FMA and the
// AVX2 set is selected (kernels::select).
//
// Complex product a*m with a = (ar, ai): (ar, ar)*(mr, mi) + (ai, ai)*(-mi, mr),
// two FMAs in dense blocks of two or more targets. One-target gates round every
// product on its own instead (row2), as the portable kernels do. When the
// amplitudes of a group repeat along a contiguous run (no target or control on
// qubit 0), one 256-bit register holds the same entry of two neighbouring
// groups; otherwise a 128-bit register holds one amplitude.
#include "kernels_impl.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include <type_traits>

#include "kernels_simd.hpp"

namespace tarvex3 {
namespace kernels {
namespace detail {

bool have_avx2() {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return ok;
}

namespace {

// The operations of the steps in kernels_simd.hpp on 256-bit registers: two
// amplitudes, or four phases, per register.
struct Avx2 {
    using reg = __m256d;
    static constexpr int lanes = 4;
    static reg load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, reg v) { _mm256_storeu_pd(p, v); }
    static reg set1(double x) { return _mm256_set1_pd(x); }
    static reg pairs(double x, double y) { return _mm256_setr_pd(x, y, x, y); }
    static reg alternate(double x) { return pairs(-x, x); }
    static reg zero() { return _mm256_setzero_pd(); }
    static reg add(reg x, reg y) { return _mm256_add_pd(x, y); }
    static reg sub(reg x, reg y) { return _mm256_sub_pd(x, y); }
    static reg mul(reg x, reg y) { return _mm256_mul_pd(x, y); }
    static reg fmadd(reg x, reg y, reg z) { return _mm256_fmadd_pd(x, y, z); }
    static reg xor_(reg x, reg y) { return _mm256_xor_pd(x, y); }
    static reg swap_parts(reg v) { return _mm256_permute_pd(v, 0x5); }
    static reg round(reg v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    // All ones where the integer k (|k| < 2^51) has `bit` set: 1.5 * 2^52
    // added puts k's low bits in the mantissa.
    static reg quadrant_bit(reg k, long long bit) {
        const __m256i q = _mm256_castpd_si256(_mm256_add_pd(k, _mm256_set1_pd(6755399441055744.0)));
        const __m256i b = _mm256_set1_epi64x(bit);
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(q, b), b));
    }
    // x where m is clear, y where it is set.
    static reg select(reg m, reg x, reg y) { return _mm256_blendv_pd(x, y, m); }
    // (v0, v0, v1, v1) and (v2, v2, v3, v3)
    static reg spread_low(reg v) { return _mm256_permute4x64_pd(v, 0x50); }
    static reg spread_high(reg v) { return _mm256_permute4x64_pd(v, 0xFA); }
};

// Complex products with one shuffle per input: for v = (ar, ai),
// v*m = v*(mr, mr) + swap(v)*(-mi, mi). The loops live in functions of their
// own with a restrict-qualified state pointer: otherwise every store into the
// state could alias the constants, and the compiler reloads them each time.
template <int K>
void dense_wide_run(double* __restrict amp, const double (*__restrict P)[4], const double (*__restrict Q)[4],
                    const idx_t* __restrict offs, idx_t base, idx_t len) {
    constexpr int D = 1 << K;
    for (idx_t j = 0; j < len; j += 2) {
        __m256d v[D], w[D];
        for (int c = 0; c < D; ++c) {
            v[c] = _mm256_loadu_pd(amp + 2 * (base + offs[c] + j));
            w[c] = _mm256_permute_pd(v[c], 0x5);
        }
        for (int r = 0; r < D; ++r) {
            __m256d acc = _mm256_mul_pd(v[0], _mm256_load_pd(P[r * D]));
            acc = _mm256_fmadd_pd(w[0], _mm256_load_pd(Q[r * D]), acc);
            for (int c = 1; c < D; ++c) {
                acc = _mm256_fmadd_pd(v[c], _mm256_load_pd(P[r * D + c]), acc);
                acc = _mm256_fmadd_pd(w[c], _mm256_load_pd(Q[r * D + c]), acc);
            }
            _mm256_storeu_pd(amp + 2 * (base + offs[r] + j), acc);
        }
    }
}

template <int K>
void dense_wide(const DenseTask& t) {
    constexpr int D = 1 << K;
    alignas(32) double P[D * D][4], Q[D * D][4];
    for (int i = 0; i < D * D; ++i) {
        const double mr = t.m[i].real(), mi = t.m[i].imag();
        P[i][0] = mr, P[i][1] = mr, P[i][2] = mr, P[i][3] = mr;
        Q[i][0] = -mi, Q[i][1] = mi, Q[i][2] = -mi, Q[i][3] = mi;
    }
    idx_t offs[D];
    for (int l = 0; l < D; ++l) offs[l] = t.offs[l];
    double* const amp = reinterpret_cast<double*>(t.amp);
    auto run = [&](idx_t base, idx_t len) { dense_wide_run<K>(amp, P, Q, offs, base, len); };
    for_runs(t.groups >> t.low_free, t.low_free, t.ins, t.cm, t.threads, run);
}

// One target, on qubit 0: both amplitudes of a pair share a register.
// Two neighbouring pairs are regrouped into (a0, b0) and (a1, b1) lanes.
void pair_q0(const DenseTask& t) {
    const cplx* m = t.m;
    auto bc = [](double x) { return _mm256_set1_pd(x); };
    auto alt = [](double x) { return _mm256_setr_pd(-x, x, -x, x); };
    const __m256d p00 = bc(m[0].real()), q00 = alt(m[0].imag()), p01 = bc(m[1].real()), q01 = alt(m[1].imag());
    const __m256d p10 = bc(m[2].real()), q10 = alt(m[2].imag()), p11 = bc(m[3].real()), q11 = alt(m[3].imag());
    double* const amp = reinterpret_cast<double*>(t.amp);
    auto pair2 = [=](double* x, double* y) {
        const __m256d va = _mm256_loadu_pd(x), vb = _mm256_loadu_pd(y);
        const __m256d a0 = _mm256_permute2f128_pd(va, vb, 0x20), a1 = _mm256_permute2f128_pd(va, vb, 0x31);
        const __m256d s0 = _mm256_permute_pd(a0, 0x5), s1 = _mm256_permute_pd(a1, 0x5);
        const __m256d o0 = simd::row2<Avx2>(a0, s0, a1, s1, p00, q00, p01, q01);
        const __m256d o1 = simd::row2<Avx2>(a0, s0, a1, s1, p10, q10, p11, q11);
        _mm256_storeu_pd(x, _mm256_permute2f128_pd(o0, o1, 0x20));
        _mm256_storeu_pd(y, _mm256_permute2f128_pd(o0, o1, 0x31));
    };
    if (t.cm == 0) {
        // Pairs are consecutive: 2g and 2g + 1.
        constexpr idx_t kChunk = 1024;  // pairs per work item
        const idx_t pairs = t.groups;
        const idx_t items = (pairs + kChunk - 1) / kChunk;
        parallel_for(items, t.threads, [&](idx_t item) {
            const auto local = pair2;  // a local copy keeps the constants in registers
            double* const a = amp;
            const idx_t g1 = std::min(pairs, (item + 1) * kChunk);
            for (idx_t g = item * kChunk; g < g1; g += 2) local(a + 4 * g, a + 4 * g + 4);
        });
        return;
    }
    // Controlled: two groups at a time, in group order.
    parallel_for(t.groups / 2, t.threads, [&](idx_t h) {
        pair2(amp + 2 * (t.ins(2 * h) | t.cm), amp + 2 * (t.ins(2 * h + 1) | t.cm));
    });
}

template <int K>
void dense_narrow(const DenseTask& t) {
    constexpr int D = 1 << K;
    alignas(16) double P[D * D][2], Q[D * D][2];
    for (int i = 0; i < D * D; ++i) {
        const double mr = t.m[i].real(), mi = t.m[i].imag();
        P[i][0] = mr, P[i][1] = mr;
        Q[i][0] = -mi, Q[i][1] = mi;
    }
    idx_t offs[D];
    for (int l = 0; l < D; ++l) offs[l] = t.offs[l];
    double* const amp = reinterpret_cast<double*>(t.amp);
    parallel_for(t.groups, t.threads, [&](idx_t g) {
        const idx_t base = t.ins(g) | t.cm;
        __m128d re[D], im[D];
        for (int c = 0; c < D; ++c) {
            re[c] = _mm_loadu_pd(amp + 2 * (base + offs[c]));
            im[c] = _mm_shuffle_pd(re[c], re[c], 0x1);
        }
        for (int r = 0; r < D; ++r) {
            __m128d acc = _mm_mul_pd(re[0], _mm_load_pd(P[r * D]));
            acc = _mm_fmadd_pd(im[0], _mm_load_pd(Q[r * D]), acc);
            for (int c = 1; c < D; ++c) {
                acc = _mm_fmadd_pd(re[c], _mm_load_pd(P[r * D + c]), acc);
                acc = _mm_fmadd_pd(im[c], _mm_load_pd(Q[r * D + c]), acc);
            }
            _mm_storeu_pd(amp + 2 * (base + offs[r]), acc);
        }
    });
}

// One target above qubit 0, no controls: the most common gate. Pairs
// (i0, i0 + 2^t) enumerated flat, two neighbouring pairs per register.
void single_flat(const DenseTask& t) {
    const cplx* m = t.m;
    auto bc = [](double x) { return _mm256_set1_pd(x); };
    auto alt = [](double x) { return _mm256_setr_pd(-x, x, -x, x); };
    const __m256d P00 = bc(m[0].real()), Q00 = alt(m[0].imag()), P01 = bc(m[1].real()), Q01 = alt(m[1].imag());
    const __m256d P10 = bc(m[2].real()), Q10 = alt(m[2].imag()), P11 = bc(m[3].real()), Q11 = alt(m[3].imag());
    double* const amp = reinterpret_cast<double*>(t.amp);
    const idx_t tb = t.offs[1];
    const idx_t low = tb - 1;
    const idx_t half = t.groups;
    constexpr idx_t kChunk = 4096;  // pairs per work item
    const idx_t items = (half + kChunk - 1) / kChunk;
    parallel_for(items, t.threads, [&](idx_t item) {
        // Locals, not captures: stores through `a` could alias the closure,
        // which would reload every constant on every iteration.
        const __m256d p00 = P00, q00 = Q00, p01 = P01, q01 = Q01, p10 = P10, q10 = Q10, p11 = P11, q11 = Q11;
        double* const a = amp;
        const idx_t lw = low, tbit = tb;
        const idx_t i1 = std::min(half, (item + 1) * kChunk);
        for (idx_t i = item * kChunk; i < i1; i += 2) {
            const idx_t i0 = ((i & ~lw) << 1) | (i & lw);
            double* x = a + 2 * i0;
            double* y = a + 2 * (i0 | tbit);
            const __m256d a0 = _mm256_loadu_pd(x), a1 = _mm256_loadu_pd(y);
            const __m256d s0 = _mm256_permute_pd(a0, 0x5), s1 = _mm256_permute_pd(a1, 0x5);
            _mm256_storeu_pd(x, simd::row2<Avx2>(a0, s0, a1, s1, p00, q00, p01, q01));
            _mm256_storeu_pd(y, simd::row2<Avx2>(a0, s0, a1, s1, p10, q10, p11, q11));
        }
    });
}

// One target with controls, no fixed bit on qubit 0: two neighbouring groups
// per register, rounded as row2.
void single_wide_run(double* __restrict amp, const __m256d* __restrict c, idx_t tb, idx_t base, idx_t len) {
    const __m256d p00 = c[0], q00 = c[1], p01 = c[2], q01 = c[3], p10 = c[4], q10 = c[5], p11 = c[6], q11 = c[7];
    for (idx_t j = 0; j < len; j += 2) {
        double* x = amp + 2 * (base + j);
        double* y = amp + 2 * (base + tb + j);
        const __m256d a0 = _mm256_loadu_pd(x), a1 = _mm256_loadu_pd(y);
        const __m256d s0 = _mm256_permute_pd(a0, 0x5), s1 = _mm256_permute_pd(a1, 0x5);
        _mm256_storeu_pd(x, simd::row2<Avx2>(a0, s0, a1, s1, p00, q00, p01, q01));
        _mm256_storeu_pd(y, simd::row2<Avx2>(a0, s0, a1, s1, p10, q10, p11, q11));
    }
}

void single_wide(const DenseTask& t) {
    const cplx* m = t.m;
    alignas(32) __m256d c[8];
    for (int e = 0; e < 4; ++e) {
        c[2 * e] = _mm256_set1_pd(m[e].real());
        c[2 * e + 1] = _mm256_setr_pd(-m[e].imag(), m[e].imag(), -m[e].imag(), m[e].imag());
    }
    double* const amp = reinterpret_cast<double*>(t.amp);
    const idx_t tb = t.offs[1];
    auto run = [&](idx_t base, idx_t len) { single_wide_run(amp, c, tb, base, len); };
    for_runs(t.groups >> t.low_free, t.low_free, t.ins, t.cm, t.threads, run);
}

// One target, one amplitude per 128-bit register (a control on qubit 0, or a
// single group), rounded as row2.
void single_narrow(const DenseTask& t) {
    const cplx* m = t.m;
    __m128d p[4], q[4];
    for (int e = 0; e < 4; ++e) {
        p[e] = _mm_set1_pd(m[e].real());
        q[e] = _mm_setr_pd(-m[e].imag(), m[e].imag());
    }
    double* const amp = reinterpret_cast<double*>(t.amp);
    const idx_t tb = t.offs[1];
    auto row = [](__m128d a0, __m128d s0, __m128d a1, __m128d s1, __m128d p0, __m128d q0, __m128d p1,
                  __m128d q1) {
        const __m128d x0 = _mm_add_pd(_mm_mul_pd(a0, p0), _mm_mul_pd(s0, q0));
        const __m128d x1 = _mm_add_pd(_mm_mul_pd(a1, p1), _mm_mul_pd(s1, q1));
        return _mm_add_pd(x0, x1);
    };
    parallel_for(t.groups, t.threads, [&](idx_t g) {
        const idx_t i0 = t.ins(g) | t.cm;
        double* x = amp + 2 * i0;
        double* y = amp + 2 * (i0 | tb);
        const __m128d a0 = _mm_loadu_pd(x), a1 = _mm_loadu_pd(y);
        const __m128d s0 = _mm_shuffle_pd(a0, a0, 0x1), s1 = _mm_shuffle_pd(a1, a1, 0x1);
        _mm_storeu_pd(x, row(a0, s0, a1, s1, p[0], q[0], p[1], q[1]));
        _mm_storeu_pd(y, row(a0, s0, a1, s1, p[2], q[2], p[3], q[3]));
    });
}

// One-target gates: the same digits as the portable kernel on every path.
void single(const DenseTask& t) {
    if (t.cm == 0 && t.low_free >= 1)
        single_flat(t);
    else if (t.low_free >= 1)
        single_wide(t);
    else if (t.offs[1] == 1 && t.groups >= 2)
        pair_q0(t);
    else
        single_narrow(t);
}

// Tensor product of K one-qubit matrices (simd::product_stages), two
// neighbouring groups per register.
template <int K>
void product_wide_run(double* __restrict amp, const __m256d (*__restrict P)[4], const __m256d (*__restrict Q)[4],
                      const bool* __restrict real, const idx_t* __restrict offs, idx_t base, idx_t len) {
    constexpr int D = 1 << K;
    for (idx_t j = 0; j < len; j += 2) {
        __m256d v[D];
        for (int c = 0; c < D; ++c) v[c] = _mm256_loadu_pd(amp + 2 * (base + offs[c] + j));
        simd::product_stages<Avx2, K>(v, P, Q, real);
        for (int c = 0; c < D; ++c) _mm256_storeu_pd(amp + 2 * (base + offs[c] + j), v[c]);
    }
}

template <int K>
void product_wide(const ProductTask& t) {
    constexpr int D = 1 << K;
    const simd::ProductFactors<Avx2, K> f(t);
    idx_t offs[D];
    for (int l = 0; l < D; ++l) offs[l] = t.offs[l];
    double* const amp = reinterpret_cast<double*>(t.amp);
    auto run = [&](idx_t base, idx_t len) { product_wide_run<K>(amp, f.P, f.Q, f.real, offs, base, len); };
    for_runs(t.groups >> t.low_free, t.low_free, t.ins, 0, t.threads, run);
}

template <int K>
void product_narrow(const ProductTask& t) {
    constexpr int D = 1 << K;
    __m128d P[K][4], Q[K][4];
    for (int j = 0; j < K; ++j)
        for (int e = 0; e < 4; ++e) {
            const double mr = t.f[j][e].real(), mi = t.f[j][e].imag();
            P[j][e] = _mm_set1_pd(mr);
            Q[j][e] = _mm_setr_pd(-mi, mi);
        }
    idx_t offs[D];
    for (int l = 0; l < D; ++l) offs[l] = t.offs[l];
    double* const amp = reinterpret_cast<double*>(t.amp);
    auto cm = [](__m128d v, __m128d p, __m128d q, __m128d acc) {
        return _mm_fmadd_pd(_mm_shuffle_pd(v, v, 0x1), q, _mm_fmadd_pd(v, p, acc));
    };
    parallel_for(t.groups, t.threads, [&](idx_t g) {
        const idx_t base = t.ins(g);
        __m128d v[D];
        for (int c = 0; c < D; ++c) v[c] = _mm_loadu_pd(amp + 2 * (base + offs[c]));
        for (int s = 0; s < K; ++s) {
            for (int l = 0; l < D; ++l) {
                if (l >> s & 1) continue;
                const int h = l | (1 << s);
                const __m128d a = v[l], b = v[h];
                v[l] = cm(b, P[s][1], Q[s][1], cm(a, P[s][0], Q[s][0], _mm_setzero_pd()));
                v[h] = cm(b, P[s][3], Q[s][3], cm(a, P[s][2], Q[s][2], _mm_setzero_pd()));
            }
        }
        for (int c = 0; c < D; ++c) _mm_storeu_pd(amp + 2 * (base + offs[c]), v[c]);
    });
}

template <int K>
void product(const ProductTask& t) {
    if (t.low_free >= 1)
        product_wide<K>(t);
    else
        product_narrow<K>(t);
}

template <int K>
void dense(const DenseTask& t) {
    if (t.low_free >= 1)
        dense_wide<K>(t);
    else
        dense_narrow<K>(t);
}

}  // namespace

// rx_window with the pairs in registers, one fused multiply-add per
// component. Above qubit 0, three qubits at a time: eight vectors loaded,
// rotated on each of the three in turn, and stored once.
namespace {

// T = (t, -t, t, -t) in the tan form, (t, t, t, t) otherwise;
// N = (0, -0, 0, -0) flips the signs of the imaginary parts.
template <bool Tan>
inline void rx_pair(__m256d& x, __m256d& y, __m256d T, __m256d N) {
    const __m256d px = _mm256_permute_pd(x, 0x5), py = _mm256_permute_pd(y, 0x5);
    if (Tan) {  // x + t (yi, -yr)
        x = _mm256_fmadd_pd(T, py, x);
        y = _mm256_fmadd_pd(T, px, y);
    } else {  // t x + (yi, -yr)
        x = _mm256_fmadd_pd(T, x, _mm256_xor_pd(py, N));
        y = _mm256_fmadd_pd(T, y, _mm256_xor_pd(px, N));
    }
}

// The rotation on qubits q .. q + K - 1 (q >= 1), on the window [j0, j1) below `low`.
template <int K, bool Tan>
void rx_block(double* __restrict a, int m, int low, int q, idx_t j0, idx_t j1, __m256d T, __m256d N) {
    constexpr int D = 1 << K;
    const idx_t h = idx_t(1) << q, dim = idx_t(1) << m, step = idx_t(1) << low;
    for (idx_t base = 0; base < dim; base += D * h)
        for (idx_t mid = 0; mid < h; mid += step) {
            double* const p = a + 2 * (base + mid);
            for (idx_t j = j0; j < j1; j += 2) {
                __m256d v[D];
#pragma GCC unroll 8
                for (int l = 0; l < D; ++l) v[l] = _mm256_loadu_pd(p + 2 * (l * h + j));
#pragma GCC unroll 3
                for (int st = 0; st < K; ++st)
#pragma GCC unroll 8
                    for (int l = 0; l < D; ++l)
                        if (!(l >> st & 1)) rx_pair<Tan>(v[l], v[l | 1 << st], T, N);
#pragma GCC unroll 8
                for (int l = 0; l < D; ++l) _mm256_storeu_pd(p + 2 * (l * h + j), v[l]);
            }
        }
}

template <bool Tan>
void mixer_form(double* a, int m, int low, int q0, int q1, idx_t j0, idx_t j1, double t) {
    const __m256d T = Tan ? _mm256_setr_pd(t, -t, t, -t) : _mm256_set1_pd(t);
    const __m256d N = _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
    // A window that holds every index below `low` holds every index below q too.
    const bool every = j0 == 0 && j1 == idx_t(1) << low;
    int q = q0;
    if (q == 0 && q < q1) {
        // (xr, xi, yr, yi) against w = (yi, yr, xi, xr)
        const idx_t dim = idx_t(1) << m;
        for (idx_t i = 0; i < dim; i += 2) {
            const __m256d v = _mm256_loadu_pd(a + 2 * i);
            const __m256d w = _mm256_permute4x64_pd(v, 0x1B);
            _mm256_storeu_pd(a + 2 * i, Tan ? _mm256_fmadd_pd(T, w, v) : _mm256_fmadd_pd(T, v, _mm256_xor_pd(w, N)));
        }
        ++q;
    }
    auto block = [&](auto k, int at) {
        constexpr int K = decltype(k)::value;
        if (every)
            rx_block<K, Tan>(a, m, at, at, 0, idx_t(1) << at, T, N);
        else
            rx_block<K, Tan>(a, m, low, at, j0, j1, T, N);
    };
    for (; q + 3 <= q1; q += 3) block(std::integral_constant<int, 3>(), q);
    if (q + 2 <= q1) block(std::integral_constant<int, 2>(), q), q += 2;
    if (q < q1) block(std::integral_constant<int, 1>(), q);
}

}  // namespace

void mixer_avx2(double* a, int m, int low, int q0, int q1, idx_t j0, idx_t j1, Rotation rot) {
    if (rot.tan_form)
        mixer_form<true>(a, m, low, q0, q1, j0, j1, rot.t);
    else
        mixer_form<false>(a, m, low, q0, q1, j0, j1, rot.t);
}

void phases_avx2(cplx* a, cplx* b, const double* w, double gamma, idx_t begin, idx_t end) {
    simd::phases<Avx2>(a, b, w, gamma, begin, end);
}

void scale_avx2(cplx* a, const cplx* p, idx_t len) {
    double* x = reinterpret_cast<double*>(a);
    const double* y = reinterpret_cast<const double*>(p);
    for (idx_t j = 0; j < 2 * len; j += 4) {
        // (ar pr - ai pi, ai pr + ar pi): products rounded apart, then the sums.
        const __m256d v = _mm256_loadu_pd(x + j), w = _mm256_loadu_pd(y + j);
        const __m256d re = _mm256_movedup_pd(w), im = _mm256_permute_pd(w, 0xF);
        const __m256d sw = _mm256_permute_pd(v, 0x5);
        _mm256_storeu_pd(x + j, _mm256_addsub_pd(_mm256_mul_pd(v, re), _mm256_mul_pd(sw, im)));
    }
}

double max_abs_avx2(const double* w, idx_t len) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d m = _mm256_setzero_pd(), nan = _mm256_setzero_pd();
    idx_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m256d v = _mm256_loadu_pd(w + i);
        m = _mm256_max_pd(m, _mm256_andnot_pd(sign, v));
        nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, m);
    double largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    bool any_nan = _mm256_movemask_pd(nan) != 0;
    for (; i < len; ++i) {
        any_nan = any_nan || std::isnan(w[i]);
        largest = std::max(largest, std::abs(w[i]));
    }
    return any_nan ? std::nan("") : largest;
}

bool product_avx2(const ProductTask& t) {
    switch (t.k) {
        case 2: product<2>(t); return true;
        case 3: product<3>(t); return true;
        case 4: product<4>(t); return true;
        case 5: product<5>(t); return true;
        case 6: product<6>(t); return true;
        default: return false;
    }
}

bool dense_avx2(const DenseTask& t) {
    switch (t.k) {
        case 1: single(t); return true;
        case 2: dense<2>(t); return true;
        case 3: dense<3>(t); return true;
        case 4: dense<4>(t); return true;
        case 5: dense<5>(t); return true;
        default: return false;
    }
}

}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

#else  // built without AVX2 (another architecture): the portable kernels run

namespace tarvex3 {
namespace kernels {
namespace detail {
bool have_avx2() { return false; }
bool dense_avx2(const DenseTask&) { return false; }
bool product_avx2(const ProductTask&) { return false; }
void phases_avx2(cplx*, cplx*, const double*, double, idx_t, idx_t) {}
void mixer_avx2(double*, int, int, int, int, idx_t, idx_t, Rotation) {}
void scale_avx2(cplx*, const cplx*, idx_t) {}
double max_abs_avx2(const double*, idx_t) { return 0; }
}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

#endif

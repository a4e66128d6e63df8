// tarvex3 engine: dense kernels for processors with AVX2 and FMA.
//
// This is the only file built with -mavx2 -mfma; the rest of the engine stays
// portable and calls in here only after a cached runtime check.
//
// Complex product a*m with a = (ar, ai): (ar, ar)*(mr, mi) + (ai, ai)*(-mi, mr),
// two FMAs. When the amplitudes of a group repeat along a contiguous run (no
// target or control on qubit 0), one 256-bit register holds the same entry of
// two neighbouring groups; otherwise a 128-bit register holds one amplitude.
#include "kernels_impl.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

namespace tarvex3 {
namespace kernels {
namespace detail {

bool have_avx2() {
    static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return ok;
}

namespace {

template <int K>
void dense_wide(const DenseTask& t) {
    constexpr int D = 1 << K;
    alignas(32) double P[D * D][4], Q[D * D][4];
    for (int i = 0; i < D * D; ++i) {
        const double mr = t.m[i].real(), mi = t.m[i].imag();
        P[i][0] = mr, P[i][1] = mi, P[i][2] = mr, P[i][3] = mi;
        Q[i][0] = -mi, Q[i][1] = mr, Q[i][2] = -mi, Q[i][3] = mr;
    }
    const RunSplit split(t.groups >> t.low_free, t.low_free, 2048);
    idx_t offs[D];
    for (int l = 0; l < D; ++l) offs[l] = t.offs[l];
    double* const amp = reinterpret_cast<double*>(t.amp);
    parallel_for(split.items(), t.threads, [&](idx_t item) {
        const idx_t o = item / split.per_run;
        const idx_t j0 = (item % split.per_run) * split.chunk;
        const idx_t base = (t.ins(o << t.low_free) | t.cm) + j0;
        for (idx_t j = 0; j < split.chunk; j += 2) {
            __m256d re[D], im[D];
            for (int c = 0; c < D; ++c) {
                const __m256d v = _mm256_loadu_pd(amp + 2 * (base + offs[c] + j));
                re[c] = _mm256_movedup_pd(v);
                im[c] = _mm256_permute_pd(v, 0xF);
            }
            for (int r = 0; r < D; ++r) {
                __m256d acc = _mm256_mul_pd(re[0], _mm256_load_pd(P[r * D]));
                acc = _mm256_fmadd_pd(im[0], _mm256_load_pd(Q[r * D]), acc);
                for (int c = 1; c < D; ++c) {
                    acc = _mm256_fmadd_pd(re[c], _mm256_load_pd(P[r * D + c]), acc);
                    acc = _mm256_fmadd_pd(im[c], _mm256_load_pd(Q[r * D + c]), acc);
                }
                _mm256_storeu_pd(amp + 2 * (base + offs[r] + j), acc);
            }
        }
    });
}

template <int K>
void dense_narrow(const DenseTask& t) {
    constexpr int D = 1 << K;
    alignas(16) double P[D * D][2], Q[D * D][2];
    for (int i = 0; i < D * D; ++i) {
        const double mr = t.m[i].real(), mi = t.m[i].imag();
        P[i][0] = mr, P[i][1] = mi;
        Q[i][0] = -mi, Q[i][1] = mr;
    }
    idx_t offs[D];
    for (int l = 0; l < D; ++l) offs[l] = t.offs[l];
    double* const amp = reinterpret_cast<double*>(t.amp);
    parallel_for(t.groups, t.threads, [&](idx_t g) {
        const idx_t base = t.ins(g) | t.cm;
        __m128d re[D], im[D];
        for (int c = 0; c < D; ++c) {
            const __m128d v = _mm_loadu_pd(amp + 2 * (base + offs[c]));
            re[c] = _mm_movedup_pd(v);
            im[c] = _mm_unpackhi_pd(v, v);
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

template <int K>
void dense(const DenseTask& t) {
    if (t.low_free >= 1)
        dense_wide<K>(t);
    else
        dense_narrow<K>(t);
}

}  // namespace

bool dense_avx2(const DenseTask& t) {
    switch (t.k) {
        case 1: dense<1>(t); return true;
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
}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

#endif

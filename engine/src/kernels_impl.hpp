// tarvex3 engine (private): pieces shared by the portable kernels and the vector ones.
//
// A dense operation on k targets (with controls) is described once as a
// `DenseTask`; the AVX2 and AVX-512 translation units and the portable code all run it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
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
// Phases of apply_phases on [begin, end) (end - begin a multiple of 4, every
// |gamma * w| within kFastPhaseLimit).
void phases_avx2(cplx* a, cplx* b, const double* w, double gamma, idx_t begin, idx_t end);

// Exchanges x[0..len) and y[0..len) (disjoint runs), as doubles so that
// the compiler moves whole registers.
inline void swap_run(cplx* x, cplx* y, idx_t len) {
    double* __restrict a = reinterpret_cast<double*>(x);
    double* __restrict b = reinterpret_cast<double*>(y);
    for (idx_t j = 0; j < 2 * len; ++j) {
        const double t = a[j];
        a[j] = b[j];
        b[j] = t;
    }
}

// a[j] *= p[j] for j < len, each product as complex arithmetic written out
// (both kernel sets give the same digits).
inline void scale_run(cplx* a, const cplx* p, idx_t len) {
    double* __restrict x = reinterpret_cast<double*>(a);
    const double* __restrict y = reinterpret_cast<const double*>(p);
    for (idx_t j = 0; j < len; ++j) {
        const double ar = x[2 * j], ai = x[2 * j + 1], pr = y[2 * j], pi = y[2 * j + 1];
        x[2 * j] = ar * pr - ai * pi;
        x[2 * j + 1] = ar * pi + ai * pr;
    }
}
void scale_avx2(cplx* a, const cplx* p, idx_t len);  // len even
// The largest |w[i]| for i < len, NaN when one is NaN.
double max_abs_avx2(const double* w, idx_t len);

// exp(-i*x) for |x| <= kFastPhaseLimit without a library call: x reduced
// modulo pi/2 in three parts (Cody and Waite), then the minimax polynomials of
// fdlibm's sine and cosine kernels on [-pi/4, pi/4]. Both kernel sets compute
// exactly these operations, so they give the same digits.
inline constexpr double kFastPhaseLimit = 1e5;
namespace phase_consts {
inline constexpr double two_over_pi = 6.36619772367581382433e-01;
inline constexpr double p1 = 1.57079632673412561417e+00, p2 = 6.07710050630396597660e-11,
                        p3 = 2.02226624871116645580e-21;
inline constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                        S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                        S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
inline constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                        C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                        C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
}  // namespace phase_consts

// RX(2*beta) = c I - i s X (c = cos(beta), s = sin(beta)) up to a factor:
// with |c| >= |s| it is c (I - i t X), t = s / c ("tan form"), otherwise
// s (t I - i X), t = c / s. Each pair then takes one multiply-add per
// component (x' = x - i t y, or x' = t x - i y), and the caller multiplies
// the state by the factors of all the qubits at once.
struct Rotation {
    double t = 0;
    bool tan_form = true;
};

// The rotation above on qubit q of the 2^m amplitudes at `a`, only on the
// pairs whose index bits below `low` (low <= q) lie in [j0, j1): all of them
// for low = q, j0 = 0, j1 = 2^q. Plain loops the compiler vectorises (built
// in every kernel file).
inline void rx_window(double* __restrict a, int m, int low, int q, idx_t j0, idx_t j1, Rotation rot) {
    const idx_t half = idx_t(1) << q, dim = idx_t(1) << m, step = idx_t(1) << low;
    const double t = rot.t;
    for (idx_t base = 0; base < dim; base += 2 * half)
        for (idx_t mid = 0; mid < half; mid += step) {
            double* __restrict x = a + 2 * (base + mid);
            double* __restrict y = x + 2 * half;
            for (idx_t j = j0; j < j1; ++j) {
                const double xr = x[2 * j], xi = x[2 * j + 1], yr = y[2 * j], yi = y[2 * j + 1];
                if (rot.tan_form) {
                    x[2 * j] = xr + t * yi;
                    x[2 * j + 1] = xi - t * yr;
                    y[2 * j] = yr + t * xi;
                    y[2 * j + 1] = yi - t * xr;
                } else {
                    x[2 * j] = t * xr + yi;
                    x[2 * j + 1] = t * xi - yr;
                    y[2 * j] = t * yr + xi;
                    y[2 * j + 1] = t * yi - xr;
                }
            }
        }
}
// The rotation on qubits q0 .. q1 - 1 in turn, as rx_window does on each (q0
// = 0 only with the whole window, low = 0, j0 = 0, j1 = 1; otherwise q0 >=
// low >= 1 and j0, j1 even), with fused multiply-adds.
void mixer_avx2(double* a, int m, int low, int q0, int q1, idx_t j0, idx_t j1, Rotation rot);

// The AVX-512 kernels (kernels_avx512.cpp): the same contracts as the AVX2
// ones. dense_avx512 and product_avx512 return false for a task they have no
// kernel for (groups that do not repeat along runs of four amplitudes, or
// more targets); the caller then runs the AVX2 one. phases_avx512 takes a
// range whose length is a multiple of 8.
bool have_avx512();
bool dense_avx512(const DenseTask& t);
bool product_avx512(const ProductTask& t);
void phases_avx512(cplx* a, cplx* b, const double* w, double gamma, idx_t begin, idx_t end);

inline cplx phase_of(double x) {
    using namespace phase_consts;
    const double k = std::nearbyint(x * two_over_pi);
    const double r = ((x - k * p1) - k * p2) - k * p3;
    const double z = r * r;
    const double sp = S1 + z * (S2 + z * (S3 + z * (S4 + z * (S5 + z * S6))));
    const double cp = C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6))));
    const double sn = r + r * z * sp;
    const double cs = (1.0 - 0.5 * z) + z * z * cp;
    const long q = static_cast<long>(k) & 3;
    const double sin_x = q == 0 ? sn : q == 1 ? cs : q == 2 ? -sn : -cs;
    const double cos_x = q == 0 ? cs : q == 1 ? -sn : q == 2 ? -cs : sn;
    return {cos_x, -sin_x};
}

}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

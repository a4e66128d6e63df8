// tarvex3 engine (private): kernel steps written once for every vector width.
//
// Each template takes a traits type V that names the register (V::reg), its
// number of doubles (V::lanes) and the handful of operations the steps need,
// each one intrinsic. The AVX2 and the AVX-512 files define their own traits
// in an anonymous namespace: every instance is then local to the file built
// with that file's flags, so the linker never hands an AVX-512 instruction to
// a caller on the AVX2 or portable path. Include this header only from such
// a file, and instantiate the templates only with traits local to it.
#pragma once

#include "kernels_impl.hpp"

namespace tarvex3 {
namespace kernels {
namespace detail {
namespace simd {

// One row of a one-target gate, m0*a0 + m1*a1, with every product rounded on
// its own and no fused multiply-add, the sum of the two products last: the
// same digits as complex arithmetic written out (the portable kernel), so a
// gate-by-gate run cancels amplitudes to exact zeros where a textbook
// simulation does. s = a with its parts swapped; p = the real part of an
// entry broadcast, q = V::alternate(its imaginary part).
template <class V>
inline typename V::reg row2(typename V::reg a0, typename V::reg s0, typename V::reg a1, typename V::reg s1,
                            typename V::reg p0, typename V::reg q0, typename V::reg p1, typename V::reg q1) {
    const typename V::reg x0 = V::add(V::mul(a0, p0), V::mul(s0, q0));
    const typename V::reg x1 = V::add(V::mul(a1, p1), V::mul(s1, q1));
    return V::add(x0, x1);
}

// Tensor product of K one-qubit matrices on a group held in registers: K
// butterfly stages, 2K complex products per amplitude instead of 2^K. Factor s
// is P[s][e] = real part of entry e broadcast, Q[s][e] = V::alternate(its
// imaginary part); real factors (H, X, RY and their products) need half the
// products. v*m = v*(mr, mr) + swap(v)*(-mi, mi), fused.
template <class V, int K>
inline void product_stages(typename V::reg (&v)[1 << K], const typename V::reg (*__restrict P)[4],
                           const typename V::reg (*__restrict Q)[4], const bool* __restrict real) {
    using reg = typename V::reg;
    constexpr int D = 1 << K;
    auto cmul_acc = [](reg x, reg p, reg q, reg acc) {
        return V::fmadd(V::swap_parts(x), q, V::fmadd(x, p, acc));
    };
    for (int s = 0; s < K; ++s) {
        if (real[s]) {
            for (int l = 0; l < D; ++l) {
                if (l >> s & 1) continue;
                const int h = l | (1 << s);
                const reg a = v[l], b = v[h];
                v[l] = V::fmadd(b, P[s][1], V::mul(a, P[s][0]));
                v[h] = V::fmadd(b, P[s][3], V::mul(a, P[s][2]));
            }
            continue;
        }
        for (int l = 0; l < D; ++l) {
            if (l >> s & 1) continue;
            const int h = l | (1 << s);
            const reg a = v[l], b = v[h];
            v[l] = cmul_acc(b, P[s][1], Q[s][1], cmul_acc(a, P[s][0], Q[s][0], V::zero()));
            v[h] = cmul_acc(b, P[s][3], Q[s][3], cmul_acc(a, P[s][2], Q[s][2], V::zero()));
        }
    }
}

// The factor tables of product_stages for the K factors of t.
template <class V, int K>
struct ProductFactors {
    typename V::reg P[K][4], Q[K][4];
    bool real[K];
    explicit ProductFactors(const ProductTask& t) {
        for (int j = 0; j < K; ++j) {
            real[j] = true;
            for (int e = 0; e < 4; ++e) {
                P[j][e] = V::set1(t.f[j][e].real());
                Q[j][e] = V::alternate(t.f[j][e].imag());
                real[j] = real[j] && t.f[j][e].imag() == 0;
            }
        }
    }
};

// The cost-layer phases on [begin, end) (a multiple of V::lanes long): a and
// (when not null) b times exp(-i gamma w). Every width runs exactly these
// operations in this order, and the portable kernel the same ones on scalars,
// so all sets give the same digits: no fused multiply-add here.
template <class V>
inline void phases(cplx* a, cplx* b, const double* w, double gamma, idx_t begin, idx_t end) {
    using namespace phase_consts;
    using reg = typename V::reg;
    const reg g = V::set1(gamma), tp = V::set1(two_over_pi);
    const reg P1 = V::set1(p1), P2 = V::set1(p2), P3 = V::set1(p3);
    const reg half = V::set1(0.5), unit = V::set1(1.0);
    const reg conj_sign = V::pairs(1.0, -1.0);
    const reg neg = V::set1(-0.0);
    auto c = [](double x) { return V::set1(x); };
    double* pa = reinterpret_cast<double*>(a);
    double* pb = reinterpret_cast<double*>(b);
    // (re, im) * (cos, -sin) = (re cos + im sin, im cos - re sin)
    auto rotate = [&](double* p, reg cc, reg ss) {
        const reg v = V::load(p);
        V::store(p, V::add(V::mul(v, cc), V::mul(V::swap_parts(v), V::mul(ss, conj_sign))));
    };
    for (idx_t i = begin; i < end; i += V::lanes) {
        const reg x = V::mul(g, V::load(w + i));
        const reg k = V::round(V::mul(x, tp));
        const reg r = V::sub(V::sub(V::sub(x, V::mul(k, P1)), V::mul(k, P2)), V::mul(k, P3));
        const reg z = V::mul(r, r);
        auto horner = [&](double k0, double k1, double k2, double k3, double k4, double k5) {
            reg h = V::add(c(k4), V::mul(z, c(k5)));
            h = V::add(c(k3), V::mul(z, h));
            h = V::add(c(k2), V::mul(z, h));
            h = V::add(c(k1), V::mul(z, h));
            return V::add(c(k0), V::mul(z, h));
        };
        const reg sp = horner(S1, S2, S3, S4, S5, S6), cp = horner(C1, C2, C3, C4, C5, C6);
        const reg sn = V::add(r, V::mul(V::mul(r, z), sp));
        const reg cs = V::add(V::sub(unit, V::mul(half, z)), V::mul(V::mul(z, z), cp));
        // The quadrant k mod 4: odd quadrants swap the roles (sin = cs,
        // cos = -sn); quadrants 2 and 3 negate both.
        const auto odd = V::quadrant_bit(k, 1), upper = V::quadrant_bit(k, 2);
        const reg flip = V::select(upper, V::zero(), neg);
        const reg sin_x = V::xor_(V::select(odd, sn, cs), flip);
        const reg cos_x = V::xor_(V::select(odd, cs, V::xor_(sn, neg)), flip);
        // Lanes 0 .. lanes/2 - 1 of cos_x and sin_x against the first
        // register of amplitudes, the others against the second.
        const reg c_lo = V::spread_low(cos_x), c_hi = V::spread_high(cos_x);
        const reg s_lo = V::spread_low(sin_x), s_hi = V::spread_high(sin_x);
        rotate(pa + 2 * i, c_lo, s_lo);
        rotate(pa + 2 * i + V::lanes, c_hi, s_hi);
        if (pb) {
            rotate(pb + 2 * i, c_lo, s_lo);
            rotate(pb + 2 * i + V::lanes, c_hi, s_hi);
        }
    }
}

}  // namespace simd
}  // namespace detail
}  // namespace kernels
}  // namespace tarvex3

// Dense references for the engine tests: gate matrices written from their
// closed forms, operators as full 2^n x 2^n matrices, states as plain vectors.
// Nothing here calls an engine kernel.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "tarvex3/pauli.hpp"
#include "tarvex3/statevector.hpp"

namespace ref {

using cplx = std::complex<double>;
using Vec = std::vector<cplx>;
using M2 = std::array<cplx, 4>;

// Square matrix stored row-major in a, with entry (r, c) at a[r*dim + c]; a new matrix is all
// zeros.
struct Mat {
    std::size_t dim = 0;
    std::vector<cplx> a;
    explicit Mat(std::size_t d = 0) : dim(d), a(d * d, 0.0) {}
    cplx& operator()(std::size_t r, std::size_t c) { return a[r * dim + c]; }
    cplx operator()(std::size_t r, std::size_t c) const { return a[r * dim + c]; }
};

inline Mat identity(std::size_t dim) {
    Mat m(dim);
    for (std::size_t i = 0; i < dim; ++i) m(i, i) = 1;
    return m;
}

// Plain O(dim^3) product; both operands must share one dim, which also sets the result's.
inline Mat mul(const Mat& x, const Mat& y) {
    Mat m(x.dim);
    for (std::size_t r = 0; r < x.dim; ++r)
        for (std::size_t k = 0; k < x.dim; ++k)
            for (std::size_t c = 0; c < x.dim; ++c) m(r, c) += x(r, k) * y(k, c);
    return m;
}

inline Vec mul(const Mat& x, const Vec& v) {
    Vec out(x.dim, 0.0);
    for (std::size_t r = 0; r < x.dim; ++r)
        for (std::size_t c = 0; c < x.dim; ++c) out[r] += x(r, c) * v[c];
    return out;
}

// Returns x + s*y entry by entry, which lets dense_of accumulate weighted terms.
inline Mat add(const Mat& x, const Mat& y, cplx s = 1.0) {
    Mat m = x;
    for (std::size_t i = 0; i < m.a.size(); ++i) m.a[i] += s * y.a[i];
    return m;
}

inline cplx dot(const Vec& a, const Vec& b) {
    cplx s = 0;
    // Conjugates the first argument, so dot(a, a) is the squared norm.
    for (std::size_t i = 0; i < a.size(); ++i) s += std::conj(a[i]) * b[i];
    return s;
}

// M2 holds a 2x2 matrix row-major as {m00, m01, m10, m11}; the conjugate transpose conjugates all
// four and swaps the off-diagonal pair.
inline M2 adjoint(const M2& m) { return {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])}; }

inline M2 u3(double t, double p, double l) {
    const cplx i(0, 1);
    return {std::cos(t / 2), -std::exp(i * l) * std::sin(t / 2), std::exp(i * p) * std::sin(t / 2),
            std::exp(i * (p + l)) * std::cos(t / 2)};
}

// exp(-i a P / 2) = cos(a/2) I - i sin(a/2) P
inline M2 rotation(char pauli, double a) {
    // s carries the -i factor. X gives {c, -i sin, -i sin, c}, Y turns s into {-sin, sin} to give
    // {c, -sin, sin, c}, and any other letter gives diag(exp(-ia/2), exp(ia/2)).
    const cplx c = std::cos(a / 2), s = cplx(0, -1) * std::sin(a / 2);
    switch (pauli) {
        case 'X': return {c, s, s, c};
        case 'Y': return {c, s * cplx(0, -1), s * cplx(0, 1), c};
        default: return {c + s, 0, 0, c - s};
    }
}

inline M2 pauli(char p) {
    switch (p) {
        case 'X': return {0, 1, 1, 0};
        case 'Y': return {0, cplx(0, -1), cplx(0, 1), 0};
        case 'Z': return {1, 0, 0, -1};
        // Any letter other than X, Y or Z yields the identity, which pauli_string and gate() use
        // for I.
        default: return {1, 0, 0, 1};
    }
}

// The 2x2 matrix of a one-target kind, from its textbook form.
inline M2 gate(tarvex3::GateKind k, const std::array<double, 3>& p) {
    using K = tarvex3::GateKind;
    const double r = 1 / std::sqrt(2.0);
    const cplx i(0, 1);
    switch (k) {
        case K::H: return {r, r, r, -r};
        case K::X: return pauli('X');
        case K::Y: return pauli('Y');
        case K::Z: return pauli('Z');
        case K::S: return {1, 0, 0, i};
        case K::T: return {1, 0, 0, std::exp(i * (M_PI / 4))};
        case K::U1: return {1, 0, 0, std::exp(i * p[0])};
        // U2 is U3 with theta fixed at pi/2.
        case K::U2: return u3(M_PI / 2, p[0], p[1]);
        case K::U3: return u3(p[0], p[1], p[2]);
        case K::RX: return rotation('X', p[0]);
        case K::RY: return rotation('Y', p[0]);
        case K::RZ: return rotation('Z', p[0]);
        default: return pauli('I');
    }
}

// The full matrix of an operation (one-target gate or SWAP, with controls) on n qubits.
inline Mat op_matrix(const tarvex3::Op& op, int n) {
    const std::size_t dim = std::size_t(1) << n;
    // cm has one bit set for each control qubit; the gate acts only on column indices with all of
    // them set.
    std::uint64_t cm = 0;
    for (tarvex3::Qubit c : op.controls) cm |= std::uint64_t(1) << c;
    Mat u(dim);
    const M2 m = op.dagger ? adjoint(gate(op.kind, op.params)) : gate(op.kind, op.params);
    for (std::size_t col = 0; col < dim; ++col) {
        // Columns whose controls are not all 1 keep their basis state, and a barrier is the
        // identity on every column.
        if ((col & cm) != cm || op.kind == tarvex3::GateKind::BARRIER) {
            u(col, col) = 1;
            continue;
        }
        if (op.kind == tarvex3::GateKind::SWAP) {
            const std::uint64_t a = std::uint64_t(1) << op.targets[0], b = std::uint64_t(1) << op.targets[1];
            const bool differ = ((col & a) != 0) != ((col & b) != 0);
            // Swapping the two target bits changes the index only when they differ; with targets 0
            // and 2, column 0b001 maps to row 0b100.
            u(differ ? col ^ (a | b) : col, col) = 1;
            continue;
        }
        const std::uint64_t t = std::uint64_t(1) << op.targets[0];
        const int bit = (col & t) ? 1 : 0;
        // Column col is the basis state whose target bit is `bit`, so its image takes column `bit`
        // of m in the two rows with the target 0 and 1. With target 0 and col 0b11: u(0b10, 0b11)
        // = m[1] and u(0b11, 0b11) = m[3].
        u(col & ~t, col) = m[0 * 2 + bit];
        u(col | t, col) = m[1 * 2 + bit];
    }
    return u;
}

// The matrix of the Pauli string with masks (x, z) (Y where both are set).
inline Mat pauli_string(std::uint64_t x, std::uint64_t z, int n) {
    Mat m = identity(1);
    for (int q = n - 1; q >= 0; --q) {
        const bool bx = x >> q & 1, bz = z >> q & 1;
        const M2 p = pauli(bx ? (bz ? 'Y' : 'X') : (bz ? 'Z' : 'I'));
        Mat k(m.dim * 2);
        for (std::size_t r = 0; r < m.dim; ++r)
            for (std::size_t c = 0; c < m.dim; ++c)
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b) k(2 * r + a, 2 * c + b) = m(r, c) * p[a * 2 + b];
        m = k;
    }
    return m;
}

inline Vec random_state(int n, std::mt19937_64& rng) {
    std::normal_distribution<double> g;
    Vec v(std::size_t(1) << n);
    double norm = 0;
    for (cplx& a : v) {
        // Independent Gaussian real and imaginary parts; dividing by the square root of the summed
        // |a|^2 then gives a unit vector.
        a = cplx(g(rng), g(rng));
        norm += std::norm(a);
    }
    for (cplx& a : v) a /= std::sqrt(norm);
    return v;
}

// An engine state holding the amplitudes `v`, run on `threads` threads.
inline tarvex3::StateVector to_state(const Vec& v, int n, int threads = 1) {
    tarvex3::ExecPolicy policy;
    policy.threads = threads;
    tarvex3::StateVector s(n, tarvex3::kDefaultMemoryLimit, policy);
    // Writes v.size() amplitudes from the start of the state's buffer, so v is expected to hold
    // 2^n of them.
    std::copy(v.begin(), v.end(), s.data());
    return s;
}

// The matrix of a Pauli sum on qubits 0..n-1.
inline Mat dense_of(const tarvex3::PauliOperator& h, int n) {
    Mat m(std::size_t(1) << n);
    // Each term's coefficient scales its Pauli string matrix and the sum starts from the zero
    // matrix, so an operator with no terms gives all zeros.
    for (const auto& [s, c] : h.terms()) m = add(m, pauli_string(s.x_mask(), s.z_mask(), n), c);
    return m;
}

}  // namespace ref

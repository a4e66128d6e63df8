// tarvex3 engine: the gate table and the exact gate matrices.
#include "tarvex3/gates.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tarvex3 {

namespace {

constexpr double kInvSqrt2 = 0.70710678118654752440;

// Row-major entries, first row then second: [[cos(t/2), -e^{il} sin(t/2)], [e^{ip} sin(t/2),
// e^{i(p+l)} cos(t/2)]].
Mat2 u3(double t, double p, double l) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    return {cplx(c, 0), -std::polar(s, l), std::polar(s, p), std::polar(c, p + l)};
}

// Conjugate transpose: the off-diagonal entries m[1] and m[2] trade places while every entry is
// conjugated.
Mat2 adjoint(const Mat2& m) { return {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])}; }

Mat2 m_i(const GateParams&) { return {1, 0, 0, 1}; }
Mat2 m_h(const GateParams&) { return {kInvSqrt2, kInvSqrt2, kInvSqrt2, -kInvSqrt2}; }
Mat2 m_x(const GateParams&) { return {0, 1, 1, 0}; }
Mat2 m_y(const GateParams&) { return {0, cplx(0, -1), cplx(0, 1), 0}; }
Mat2 m_z(const GateParams&) { return {1, 0, 0, -1}; }
Mat2 m_s(const GateParams&) { return {1, 0, 0, cplx(0, 1)}; }
Mat2 m_t(const GateParams&) { return {1, 0, 0, cplx(kInvSqrt2, kInvSqrt2)}; }
Mat2 m_u1(const GateParams& p) { return {1, 0, 0, std::polar(1.0, p[0])}; }
// U2 is U3 with its first angle fixed at pi/2, so p[0] and p[1] become the two phases.
Mat2 m_u2(const GateParams& p) { return u3(M_PI / 2, p[0], p[1]); }
Mat2 m_u3(const GateParams& p) { return u3(p[0], p[1], p[2]); }
Mat2 m_rx(const GateParams& p) {
    const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
    return {c, cplx(0, -s), cplx(0, -s), c};
}
Mat2 m_ry(const GateParams& p) {
    const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
    return {c, -s, s, c};
}
// The phases e^{-iθ/2} and e^{iθ/2} make RZ equal to U1 of the same angle times the global phase
// e^{-iθ/2}.
Mat2 m_rz(const GateParams& p) { return {std::polar(1.0, -p[0] / 2), 0, 0, std::polar(1.0, p[0] / 2)}; }

using C = GateClass;
using K = GateKind;

// Indexed by GateKind. Y is a permutation with phases but runs on the dense
// kernel: one kernel for every non-diagonal one-target gate except X keeps
// their rounding alike.
constexpr GateInfo kGates[] = {
    {K::I, "I", 1, 0, C::Diagonal, m_i},
    {K::H, "H", 1, 0, C::Dense, m_h},
    {K::X, "X", 1, 0, C::Permutation, m_x},
    {K::Y, "Y", 1, 0, C::Dense, m_y},
    {K::Z, "Z", 1, 0, C::Diagonal, m_z},
    {K::S, "S", 1, 0, C::Diagonal, m_s},
    {K::T, "T", 1, 0, C::Diagonal, m_t},
    {K::U1, "U1", 1, 1, C::Diagonal, m_u1},
    {K::U2, "U2", 1, 2, C::Dense, m_u2},
    {K::U3, "U3", 1, 3, C::Dense, m_u3},
    {K::RX, "RX", 1, 1, C::Dense, m_rx},
    {K::RY, "RY", 1, 1, C::Dense, m_ry},
    {K::RZ, "RZ", 1, 1, C::Diagonal, m_rz},
    {K::SWAP, "SWAP", 2, 0, C::Permutation, nullptr},
    {K::MATRIX, "MATRIX", 0, 0, C::Matrix, nullptr},
    {K::BARRIER, "BARRIER", 0, 0, C::Barrier, nullptr},
    {K::MEASURE, "MEASURE", 1, 0, C::Measure, nullptr},
};

// Checks at compile time that each entry's kind equals its index, since gate_info reads the table
// by index.
constexpr bool table_in_kind_order() {
    for (std::size_t i = 0; i < sizeof kGates / sizeof kGates[0]; ++i)
        if (static_cast<std::size_t>(kGates[i].kind) != i) return false;
    return true;
}
static_assert(table_in_kind_order(), "kGates must list the kinds in GateKind order");
// With the order check above, this makes every kind through MEASURE have exactly one entry, so
// gate_info never reads past the table.
static_assert(sizeof kGates / sizeof kGates[0] == static_cast<std::size_t>(K::MEASURE) + 1,
              "kGates must list every kind");

}  // namespace

const GateInfo& gate_info(GateKind k) { return kGates[static_cast<std::size_t>(k)]; }

Mat2 gate_matrix(GateKind k, const GateParams& params, bool dagger) {
    const GateInfo& g = gate_info(k);
    // Kinds with no 2x2 matrix (SWAP, MATRIX, BARRIER, MEASURE) throw std::logic_error naming the
    // gate instead of calling through a null pointer.
    if (g.matrix == nullptr) throw std::logic_error(std::string("not a single-qubit gate: ") + g.name);
    const Mat2 m = g.matrix(params);
    // With dagger set, the result is the conjugate transpose of the parameterised matrix rather
    // than a matrix built from negated angles.
    return dagger ? adjoint(m) : m;
}

}  // namespace tarvex3

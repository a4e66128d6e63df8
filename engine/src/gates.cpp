// tarvex3 engine: exact gate matrices.
#include "tarvex3/gates.hpp"

#include <cmath>
#include <stdexcept>

namespace tarvex3 {

namespace {

constexpr double kInvSqrt2 = 0.70710678118654752440;

Mat2 u3(double t, double p, double l) {
    const double c = std::cos(t / 2), s = std::sin(t / 2);
    return {cplx(c, 0), -std::polar(s, l), std::polar(s, p), std::polar(c, p + l)};
}

Mat2 adjoint(const Mat2& m) { return {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])}; }

}  // namespace

bool is_diagonal(GateKind k) {
    switch (k) {
        case GateKind::I:
        case GateKind::Z:
        case GateKind::S:
        case GateKind::T:
        case GateKind::U1:
        case GateKind::RZ: return true;
        default: return false;
    }
}

Mat2 single_qubit_matrix(const Op& op) {
    const auto& p = op.params;
    Mat2 m;
    switch (op.kind) {
        case GateKind::I: m = {1, 0, 0, 1}; break;
        case GateKind::H: m = {kInvSqrt2, kInvSqrt2, kInvSqrt2, -kInvSqrt2}; break;
        case GateKind::X: m = {0, 1, 1, 0}; break;
        case GateKind::Y: m = {0, cplx(0, -1), cplx(0, 1), 0}; break;
        case GateKind::Z: m = {1, 0, 0, -1}; break;
        case GateKind::S: m = {1, 0, 0, cplx(0, 1)}; break;
        case GateKind::T: m = {1, 0, 0, cplx(kInvSqrt2, kInvSqrt2)}; break;
        case GateKind::U1: m = {1, 0, 0, std::polar(1.0, p[0])}; break;
        case GateKind::U2: m = u3(M_PI / 2, p[0], p[1]); break;
        case GateKind::U3: m = u3(p[0], p[1], p[2]); break;
        case GateKind::RX: {
            const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
            m = {c, cplx(0, -s), cplx(0, -s), c};
            break;
        }
        case GateKind::RY: {
            const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
            m = {c, -s, s, c};
            break;
        }
        case GateKind::RZ: m = {std::polar(1.0, -p[0] / 2), 0, 0, std::polar(1.0, p[0] / 2)}; break;
        default: throw std::logic_error(std::string("not a single-qubit gate: ") + gate_name(op.kind));
    }
    return op.dagger ? adjoint(m) : m;
}

}  // namespace tarvex3

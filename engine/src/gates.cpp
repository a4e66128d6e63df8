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

std::vector<cplx> dense_matrix(const Op& op, const std::vector<Qubit>& qubits) {
    const std::size_t k = qubits.size();
    const std::size_t dim = std::size_t(1) << k;
    auto pos = [&](Qubit q) {
        for (std::size_t i = 0; i < k; ++i)
            if (qubits[i] == q) return i;
        throw std::logic_error("dense_matrix: qubit not listed");
    };
    std::size_t ctrl_mask = 0;
    for (Qubit c : op.controls) ctrl_mask |= std::size_t(1) << pos(c);

    std::vector<cplx> out(dim * dim, cplx(0, 0));
    auto set_identity_where_controls_fail = [&]() {
        for (std::size_t col = 0; col < dim; ++col)
            if ((col & ctrl_mask) != ctrl_mask) out[col * dim + col] = 1;
    };
    set_identity_where_controls_fail();

    if (op.kind == GateKind::BARRIER) {
        for (std::size_t i = 0; i < dim; ++i) out[i * dim + i] = 1;
        return out;
    }
    if (op.kind == GateKind::SWAP) {
        const std::size_t a = std::size_t(1) << pos(op.targets[0]), b = std::size_t(1) << pos(op.targets[1]);
        for (std::size_t col = 0; col < dim; ++col) {
            if ((col & ctrl_mask) != ctrl_mask) continue;
            std::size_t row = col;
            const bool ba = col & a, bb = col & b;
            if (ba != bb) row = col ^ a ^ b;
            out[row * dim + col] = 1;
        }
        return out;
    }
    if (op.kind == GateKind::MATRIX) {
        const std::size_t kt = op.targets.size();
        const std::size_t dt = std::size_t(1) << kt;
        std::vector<std::size_t> tbit(kt);
        for (std::size_t i = 0; i < kt; ++i) tbit[i] = std::size_t(1) << pos(op.targets[i]);
        std::size_t tmask = 0;
        for (auto b : tbit) tmask |= b;
        auto local = [&](std::size_t idx) {
            std::size_t r = 0;
            for (std::size_t i = 0; i < kt; ++i)
                if (idx & tbit[i]) r |= std::size_t(1) << i;
            return r;
        };
        auto spread = [&](std::size_t l) {
            std::size_t r = 0;
            for (std::size_t i = 0; i < kt; ++i)
                if (l & (std::size_t(1) << i)) r |= tbit[i];
            return r;
        };
        for (std::size_t col = 0; col < dim; ++col) {
            if ((col & ctrl_mask) != ctrl_mask) continue;
            const std::size_t lc = local(col), rest = col & ~tmask;
            for (std::size_t lr = 0; lr < dt; ++lr) {
                cplx v = op.dagger ? std::conj(op.matrix[lc * dt + lr]) : op.matrix[lr * dt + lc];
                out[(rest | spread(lr)) * dim + col] = v;
            }
        }
        return out;
    }
    const Mat2 m = single_qubit_matrix(op);
    const std::size_t t = std::size_t(1) << pos(op.targets[0]);
    for (std::size_t col = 0; col < dim; ++col) {
        if ((col & ctrl_mask) != ctrl_mask) continue;
        const std::size_t b = (col & t) ? 1 : 0;
        const std::size_t c0 = col & ~t, c1 = col | t;
        out[c0 * dim + col] = m[0 * 2 + b];
        out[c1 * dim + col] = m[1 * 2 + b];
    }
    return out;
}

}  // namespace tarvex3

// tarvex3 engine: amplitude encoding.
//
// A binary tree of controlled RY rotations sets the magnitudes, level by
// level from the last listed qubit; controlled U1 phases then set each
// amplitude's phase, one basis state at a time.
#include "tarvex3/encode.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "tarvex3/limits.hpp"

namespace tarvex3 {

namespace {

std::string digits17(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

Circuit amplitude_encode(const std::vector<Qubit>& qubits, const std::vector<cplx>& data) {
    const std::size_t n = qubits.size();
    if (n > static_cast<std::size_t>(kMaxEncodeQubits))
        throw ValueError("amplitude encoding supports at most " + std::to_string(kMaxEncodeQubits) + " qubits");
    for (std::size_t i = 0; i < n; ++i) {
        check_address(qubits[i]);
        for (std::size_t j = 0; j < i; ++j)
            if (qubits[j] == qubits[i]) throw ValueError("qubit " + std::to_string(qubits[i]) + " is listed twice");
    }
    const std::size_t dim = std::size_t(1) << n;
    if (data.size() != dim)
        throw ValueError("amplitude encoding of " + std::to_string(n) + " qubits needs " + std::to_string(dim) +
                         " values, got " + std::to_string(data.size()));
    double norm2 = 0;
    for (const cplx& d : data) {
        if (!std::isfinite(d.real()) || !std::isfinite(d.imag())) throw ValueError("data holds a non-finite value");
        norm2 += std::norm(d);
    }
    if (std::abs(norm2 - 1.0) > 1e-8)
        throw ValueError("data must be a unit vector, its squared norm is " + digits17(norm2));

    Circuit circ;
    if (n == 0) return circ;

    // Subtree weights: level l holds, for each value p of the top l qubits, the
    // squared norm of the amplitudes below p.
    std::vector<std::vector<double>> weight(n + 1);
    weight[n].resize(dim);
    for (std::size_t j = 0; j < dim; ++j) weight[n][j] = std::norm(data[j]);
    for (std::size_t l = n; l-- > 0;) {
        weight[l].resize(std::size_t(1) << l);
        for (std::size_t p = 0; p < weight[l].size(); ++p) weight[l][p] = weight[l + 1][2 * p] + weight[l + 1][2 * p + 1];
    }
    // `p` counts the top bits most-significant first; qubit of level l is qubits[n-1-l].
    auto flip_zeros = [&](std::size_t l, std::size_t p) {
        for (std::size_t b = 0; b < l; ++b)
            if (!(p >> b & 1)) circ.append(make_gate(GateKind::X, {qubits[n - l + b]}));
    };
    for (std::size_t l = 0; l < n; ++l) {
        const Qubit target = qubits[n - 1 - l];
        for (std::size_t p = 0; p < weight[l].size(); ++p) {
            const double w0 = weight[l + 1][2 * p], w1 = weight[l + 1][2 * p + 1];
            if (w1 <= 0) continue;  // all weight on |0>: nothing to rotate
            const double theta = 2.0 * std::atan2(std::sqrt(w1), std::sqrt(w0));
            Op ry = make_gate(GateKind::RY, {target}, {theta});
            for (std::size_t b = 0; b < l; ++b) ry.controls.push_back(qubits[n - l + b]);
            flip_zeros(l, p);
            circ.append(std::move(ry));
            flip_zeros(l, p);
        }
    }
    // Phases, one basis state at a time (amplitudes of zero magnitude need none).
    for (std::size_t j = 0; j < dim; ++j) {
        if (std::norm(data[j]) == 0) continue;
        const double phi = std::arg(data[j]);
        if (phi == 0) continue;
        auto flip = [&]() {
            for (std::size_t b = 0; b < n; ++b)
                if (!(j >> b & 1)) circ.append(make_gate(GateKind::X, {qubits[b]}));
        };
        Op u1 = make_gate(GateKind::U1, {qubits[0]}, {phi});
        for (std::size_t b = 1; b < n; ++b) u1.controls.push_back(qubits[b]);
        flip();
        circ.append(std::move(u1));
        flip();
    }
    return circ;
}

}  // namespace tarvex3

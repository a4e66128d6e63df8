// tarvex3 engine: amplitudes, marginal probabilities and overlaps of states.
#include "tarvex3/readout.hpp"

#include <string>

#include "marginal.hpp"
#include "parallel.hpp"
#include "tarvex3/overlap.hpp"

namespace tarvex3 {

namespace {

using detail::idx_t;

void check_listed(const StateVector& psi, const std::vector<Qubit>& qubits) {
    if (qubits.size() > static_cast<std::size_t>(kMaxMarginalQubits))
        throw ValueError("too many qubits to list their distribution");
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        check_address(qubits[i]);
        check_fits(qubits[i], psi.n_qubits());
        for (std::size_t j = 0; j < i; ++j)
            if (qubits[j] == qubits[i]) throw ValueError("qubit " + std::to_string(qubits[i]) + " is listed twice");
    }
}

}  // namespace

std::vector<double> marginal_probabilities(const StateVector& psi, const std::vector<Qubit>& qubits) {
    check_listed(psi, qubits);
    const cplx* a = psi.data();
    return detail::marginal(psi.n_qubits(), qubits, psi.threads(), [a](idx_t i) { return std::norm(a[i]); });
}

std::vector<cplx> amplitudes(const StateVector& psi, const std::vector<Qubit>& qubits, std::uint64_t rest) {
    check_listed(psi, qubits);
    if (rest >= psi.dim())
        throw ValueError("index " + std::to_string(rest) + " is outside a state of " + std::to_string(psi.n_qubits()) +
                         " qubits");
    idx_t listed = 0;
    for (Qubit q : qubits) listed |= idx_t(1) << q;
    const idx_t base = rest & ~listed;
    std::vector<cplx> out(idx_t(1) << qubits.size());
    const cplx* a = psi.data();
    cplx* o = out.data();
    detail::parallel_for(out.size(), out.size() >= psi.dim() / 2 ? psi.threads() : 1, [&](idx_t j) {
        o[j] = a[base | detail::spread_bits(j, qubits.begin(), qubits.end())];
    });
    return out;
}

cplx overlap(const StateVector& a, const StateVector& b) {
    check_same_size(a, b);
    const cplx* pa = a.data();
    const cplx* pb = b.data();
    return detail::parallel_sum<cplx>(a.dim(), a.threads(), [&](idx_t begin, idx_t end) {
        cplx s = 0;
        for (idx_t i = begin; i < end; ++i) s += std::conj(pa[i]) * pb[i];
        return s;
    });
}

double fidelity(const StateVector& a, const StateVector& b) { return std::norm(overlap(a, b)); }

}  // namespace tarvex3

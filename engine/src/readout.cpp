// tarvex3 engine: marginal probabilities of qubit subsets.
#include "tarvex3/readout.hpp"

#include <string>

#include "marginal.hpp"

namespace tarvex3 {

namespace {

using detail::idx_t;

// Rejects lists longer than kMaxMarginalQubits, addresses that are invalid or beyond the state,
// and repeats; the pairwise scan is quadratic but bounded by that length limit.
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
    // Each basis index i weighs |a[i]|^2, read through a raw pointer into the state's amplitudes.
    return detail::marginal(psi.n_qubits(), qubits, psi.threads(), [a](idx_t i) { return std::norm(a[i]); });
}

}  // namespace tarvex3

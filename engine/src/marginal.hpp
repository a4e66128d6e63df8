// tarvex3 engine (private): marginal distributions.
//
// Shared by the readout service (from amplitudes) and by run results (from
// stored probabilities), so both sum alike.
#pragma once

#include <vector>

#include "index.hpp"
#include "parallel.hpp"
#include "tarvex3/types.hpp"

namespace tarvex3 {
namespace detail {

// out[j - j0] for j in [j0, j1): entries of marginal() over distinct qubits,
// summed alike, for a caller that reads the distribution a part at a time.
template <class Value>
void marginal_range(int n, const std::vector<Qubit>& qubits, int threads, Value&& value, idx_t j0, idx_t j1,
                    double* out) {
    const BitInserter ins(qubits.begin(), qubits.end());
    const idx_t free = idx_t(1) << (n - static_cast<int>(qubits.size()));
    parallel_for(j1 - j0, threads, [&](idx_t i) {
        const idx_t base = spread_bits(j0 + i, qubits.begin(), qubits.end());
        double s = 0;
        for (idx_t f = 0; f < free; ++f) s += value(ins(f) | base);
        out[i] = s;
    });
}

// out[j] = sum of value(i) over the indices i of an n-qubit state whose bits
// on `qubits` spell j (qubits[0] least significant). Each entry is summed on
// its own in ascending i, so threads split the entries and never change the
// digits. Callers check that the qubits are below n. A qubit listed twice
// gives both its bits the same value (the other entries stay zero).
template <class Value>
std::vector<double> marginal(int n, const std::vector<Qubit>& qubits, int threads, Value&& value) {
    const int k = static_cast<int>(qubits.size());
    std::vector<double> out(idx_t(1) << k);
    idx_t listed = 0;
    for (Qubit q : qubits) listed |= idx_t(1) << q;
    if (__builtin_popcountll(listed) != k) {
        for (idx_t i = 0; i < (idx_t(1) << n); ++i) {
            idx_t v = 0;
            for (int j = 0; j < k; ++j) v |= (i >> qubits[static_cast<std::size_t>(j)] & 1) << j;
            out[v] += value(i);
        }
        return out;
    }
    marginal_range(n, qubits, threads, value, 0, out.size(), out.data());
    return out;
}

}  // namespace detail
}  // namespace tarvex3

// Overlaps, fidelities, marginal probabilities and amplitudes of qubit subsets.
#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/overlap.hpp"
#include "tarvex3/readout.hpp"

using namespace tarvex3;

TEST(overlaps_and_fidelities) {
    // <0|+> = 1/sqrt(2); |<0|+>|^2 = 1/2.
    StateVector zero(1), plus(1);
    plus.data()[0] = plus.data()[1] = 1 / std::sqrt(2.0);
    CHECK_NEAR(overlap(zero, plus), cplx(1 / std::sqrt(2.0), 0), 1e-15);
    CHECK_NEAR(fidelity(zero, plus), 0.5, 1e-15);
    std::mt19937_64 rng(31);
    for (int n : {3, 15}) {
        const ref::Vec a = ref::random_state(n, rng), b = ref::random_state(n, rng);
        const StateVector sa = ref::to_state(a, n, 4), sb = ref::to_state(b, n);
        CHECK_NEAR(overlap(sa, sb), ref::dot(a, b), 1e-12);
        CHECK_NEAR(overlap(sb, sa), std::conj(ref::dot(a, b)), 1e-12);
        CHECK_NEAR(fidelity(sa, sa), 1.0, 1e-12);
        CHECK(overlap(sa, sb) == overlap(ref::to_state(a, n, 1), sb));  // threads keep the digits
    }
    CHECK_THROWS(overlap(StateVector(2), StateVector(3)), ValueError);
}

TEST(marginals_of_qubit_subsets) {
    std::mt19937_64 rng(32);
    for (int n : {4, 15}) {
        const ref::Vec v = ref::random_state(n, rng);
        const StateVector one = ref::to_state(v, n, 1), many = ref::to_state(v, n, 4);
        const std::vector<std::vector<Qubit>> lists = {{}, {0}, {n - 1}, {2, 0}, {1, 3, 0}, {0, 1, 2, 3}};
        for (const auto& qs : lists) {
            std::vector<double> want(std::size_t(1) << qs.size(), 0.0);
            for (std::size_t i = 0; i < v.size(); ++i) {
                std::size_t j = 0;
                for (std::size_t b = 0; b < qs.size(); ++b) j |= (i >> qs[b] & 1) << b;
                want[j] += std::norm(v[i]);
            }
            const std::vector<double> got = marginal_probabilities(one, qs);
            CHECK(got.size() == want.size());
            for (std::size_t j = 0; j < want.size(); ++j) CHECK_NEAR(got[j], want[j], 1e-14);
            CHECK(marginal_probabilities(many, qs) == got);
        }
    }
    const StateVector s(3);
    CHECK_THROWS(marginal_probabilities(s, {0, 0}), ValueError);
    CHECK_THROWS(marginal_probabilities(s, {3}), ValueError);
    CHECK_THROWS(marginal_probabilities(s, {-1}), ValueError);
}

TEST(amplitudes_of_qubit_subsets) {
    std::mt19937_64 rng(33);
    const int n = 4;
    const ref::Vec v = ref::random_state(n, rng);
    const StateVector s = ref::to_state(v, n);
    // Qubits 2 and 0 listed (2 least significant), qubit 1 set and qubit 3 clear in `rest`.
    const std::vector<cplx> got = amplitudes(s, {2, 0}, 0b0010 | 0b0101);
    const std::size_t idx[] = {0b0010, 0b0110, 0b0011, 0b0111};
    for (std::size_t j = 0; j < 4; ++j) CHECK(got[j] == v[idx[j]]);
    const std::vector<cplx> all = amplitudes(s, {0, 1, 2, 3});
    for (std::size_t i = 0; i < v.size(); ++i) CHECK(all[i] == v[i]);
    CHECK_THROWS(amplitudes(s, {0}, 16), ValueError);
    CHECK_THROWS(amplitudes(s, {1, 1}), ValueError);
}

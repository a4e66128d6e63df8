// Marginal probabilities of qubit subsets.
#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/readout.hpp"

using namespace tarvex3;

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

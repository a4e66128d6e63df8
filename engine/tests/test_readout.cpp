// The marginal distributions a run's result reads out of its probabilities.
#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/simulator.hpp"

using namespace tarvex3;

namespace {

// The result of an unmeasured run whose state was `v`, read on `threads` threads.
RunResult unmeasured_result(const ref::Vec& v, int n, int threads) {
    RunResult r;
    r.n_qubits = n;
    r.threads = threads;
    r.probs = Buffer<double>(v.size());
    // Each probability is |v_i|^2, just as an unmeasured run would hold it.
    for (std::size_t i = 0; i < v.size(); ++i) r.probs[i] = std::norm(v[i]);
    return r;
}

}  // namespace

TEST(marginals_of_qubit_subsets) {
    std::mt19937_64 rng(32);
    for (int n : {4, 15}) {
        const ref::Vec v = ref::random_state(n, rng);
        const RunResult one = unmeasured_result(v, n, 1), many = unmeasured_result(v, n, 4);
        // Covers the empty list, the last qubit and reordered lists. Bit b of the marginal index
        // is qubit qs[b], so {2, 0} gives j = bit2(i) + 2 * bit0(i). The empty list gives a single
        // entry holding the total probability.
        const std::vector<std::vector<Qubit>> lists = {{}, {0}, {n - 1}, {2, 0}, {1, 3, 0}, {0, 1, 2, 3}};
        for (const auto& qs : lists) {
            std::vector<double> want(std::size_t(1) << qs.size(), 0.0);
            for (std::size_t i = 0; i < v.size(); ++i) {
                std::size_t j = 0;
                for (std::size_t b = 0; b < qs.size(); ++b) j |= (i >> qs[b] & 1) << b;
                want[j] += std::norm(v[i]);
            }
            const std::vector<double> got = one.marginal(qs);
            CHECK(got.size() == want.size());
            for (std::size_t j = 0; j < want.size(); ++j) CHECK_NEAR(got[j], want[j], 1e-14);
            // Exact equality: reading the result on four threads must not change any bit.
            CHECK(many.marginal(qs) == got);
        }
    }
    const RunResult r = unmeasured_result(ref::Vec(8, 0.0), 3, 1);
    // Qubit 3 is out of range on 3 qubits, and a negative qubit is rejected as well.
    CHECK_THROWS(r.marginal(std::vector<Qubit>{3}), ValueError);
    CHECK_THROWS(r.marginal(std::vector<Qubit>{-1}), ValueError);
}

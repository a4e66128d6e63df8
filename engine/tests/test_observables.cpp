// Expectation values and H|psi> of diagonal and dense observables.
#include <cstring>

#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/observables.hpp"

using namespace tarvex3;

// Compares bit for bit, using == for the expectation and memcmp over all amplitudes for apply, so
// any thread-dependent summation order would fail.
TEST(threads_do_not_change_the_digits) {
    std::mt19937_64 rng(22);
    const int n = 15;
    const ref::Vec v = ref::random_state(n, rng);
    // Loads the same amplitudes with one thread and with four.
    const StateVector one = ref::to_state(v, n, 1), many = ref::to_state(v, n, 4);
    std::vector<double> d(one.dim());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::sin(static_cast<double>(i));
    CHECK(expectation_diagonal(one, d) == expectation_diagonal(many, d));
    const Observable h = Observable::diagonal(std::make_shared<const std::vector<double>>(d));
    // o4 takes the policy of many, so its result is produced under the four-thread setting.
    StateVector o1(n), o4(n, kDefaultMemoryLimit, many.policy());
    h.apply(one, o1);
    h.apply(many, o4);
    CHECK(std::memcmp(o1.data(), o4.data(), o1.dim() * sizeof(cplx)) == 0);
}

TEST(observables_act_as_their_matrices) {
    std::mt19937_64 rng(23);
    const int n = 3;
    // A Hermitian matrix: a real Pauli sum written out densely.
    const ref::Mat m = ref::dense_of(PauliOperator({{"Z0 X1", 0.7}, {"Y0 Y2", -0.4}, {"X2", 0.3}, {"", 0.25}}), n);
    const ref::Vec v = ref::random_state(n, rng);
    const StateVector s = ref::to_state(v, n);
    const Observable dense = Observable::dense(m.a);
    // The reference value is Re<v|M v> from the dense product.
    CHECK_NEAR(dense.expectation(s), ref::dot(v, ref::mul(m, v)).real(), 1e-12);
    StateVector out(n);
    dense.apply(s, out);
    const ref::Vec want = ref::mul(m, v);
    for (std::size_t i = 0; i < s.dim(); ++i) CHECK_NEAR(out.data()[i], want[i], 1e-12);

    // Eight entries for 3 qubits, including zeros and negative values.
    auto diag = std::make_shared<std::vector<double>>(std::vector<double>{1, -2, 0.5, 3, 0, 0, -1, 4});
    double want_d = 0;
    for (std::size_t i = 0; i < 8; ++i) want_d += std::norm(v[i]) * (*diag)[i];
    const Observable diagonal = Observable::diagonal(diag);
    CHECK_NEAR(diagonal.expectation(s), want_d, 1e-14);
    diagonal.apply(s, out);
    // Exact comparison: each output amplitude is a single real-times-complex product, the same
    // operation the reference performs.
    for (std::size_t i = 0; i < s.dim(); ++i) CHECK(out.data()[i] == (*diag)[i] * v[i]);
}

TEST(observables_check_their_inputs) {
    const StateVector s(3);
    ref::Mat not_hermitian = ref::identity(8);
    not_hermitian(0, 1) += 0.5;
    CHECK_THROWS(Observable::dense(not_hermitian.a), ValueError);
    // 12 entries is not the square of a power of two, so no matrix size fits.
    CHECK_THROWS(Observable::dense(std::vector<cplx>(12)), ValueError);
    // A 4x4 matrix acts on 2 qubits, which does not match a 3-qubit state.
    CHECK_THROWS(Observable::dense(ref::identity(4).a).expectation(s), ValueError);  // 2 qubits, state has 3
    auto diag = std::make_shared<std::vector<double>>(8, 1.0);
    CHECK_THROWS(Observable::diagonal(diag).expectation(StateVector(2)), ValueError);
    StateVector same(3), small(2);
    CHECK_THROWS(Observable::diagonal(diag).apply(same, same), ValueError);  // the result needs a state of its own
    CHECK_THROWS(Observable::diagonal(diag).apply(s, small), ValueError);
    // Four diagonal entries cannot cover the 8 amplitudes of a 3-qubit state.
    CHECK_THROWS(expectation_diagonal(s, std::vector<double>(4)), ValueError);
}

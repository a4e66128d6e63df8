// Expectation values and H|psi> of Pauli sums, diagonals and dense matrices.
#include <cstring>

#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/observables.hpp"

using namespace tarvex3;

namespace {

// A random Pauli sum on n qubits with complex coefficients, every letter represented.
PauliOperator random_sum(int n, int terms, std::mt19937_64& rng) {
    std::vector<std::pair<std::string, cplx>> t;
    std::uniform_real_distribution<double> u(-1, 1);
    for (int j = 0; j < terms; ++j) {
        std::string key;
        for (int q = 0; q < n; ++q)
            if (rng() % 2) key += std::string(1, "XYZ"[rng() % 3]) + std::to_string(q) + " ";
        t.emplace_back(key, cplx(u(rng), u(rng)));
    }
    return PauliOperator(t);
}

PauliOperator real_part(const PauliOperator& h) {
    std::vector<std::pair<std::string, cplx>> t;
    for (const auto& [k, c] : h.text_terms()) t.emplace_back(k, c.real());
    return PauliOperator(t);
}

}  // namespace

TEST(pauli_sums_act_as_their_dense_matrices) {
    std::mt19937_64 rng(21);
    const int n = 4;
    for (int trial = 0; trial < 5; ++trial) {
        const PauliOperator h = random_sum(n, 12, rng);
        const ref::Mat m = ref::dense_of(h, n);
        const ref::Vec a = ref::random_state(n, rng), b = ref::random_state(n, rng);
        const StateVector sa = ref::to_state(a, n), sb = ref::to_state(b, n);
        CHECK_NEAR(matrix_element(sa, h, sb), ref::dot(a, ref::mul(m, b)), 1e-12);
        CHECK_NEAR(expectation(sa, h), ref::dot(a, ref::mul(m, a)), 1e-12);
        StateVector out(n);
        apply_pauli(h, sb, out);
        const ref::Vec want = ref::mul(m, b);
        for (std::size_t i = 0; i < want.size(); ++i) CHECK_NEAR(out.data()[i], want[i], 1e-12);
    }
}

TEST(pauli_services_check_their_inputs) {
    const PauliOperator h({{"Z3", 1}});
    StateVector s(3), t(2);
    CHECK_THROWS(expectation(s, h), ValueError);  // acts on qubit 3
    CHECK_THROWS(matrix_element(s, PauliOperator({{"Z0", 1}}), t), ValueError);
    CHECK_THROWS(apply_pauli(PauliOperator({{"Z0", 1}}), s, s), ValueError);
    CHECK_THROWS(expectation_diagonal(s, std::vector<double>(4)), ValueError);
}

TEST(threads_do_not_change_the_digits) {
    std::mt19937_64 rng(22);
    const int n = 15;
    const ref::Vec v = ref::random_state(n, rng);
    const PauliOperator h = random_sum(n, 6, rng);
    const StateVector one = ref::to_state(v, n, 1), many = ref::to_state(v, n, 4);
    CHECK(expectation(one, h) == expectation(many, h));
    std::vector<double> d(one.dim());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::sin(static_cast<double>(i));
    CHECK(expectation_diagonal(one, d) == expectation_diagonal(many, d));
    StateVector o1(n), o4(n, kDefaultMemoryLimit, many.policy());
    apply_pauli(h, one, o1);
    apply_pauli(h, many, o4);
    CHECK(std::memcmp(o1.data(), o4.data(), o1.dim() * sizeof(cplx)) == 0);
}

TEST(observable_kinds_agree) {
    std::mt19937_64 rng(23);
    const int n = 3;
    const PauliOperator h = real_part(random_sum(n, 8, rng));
    const ref::Mat m = ref::dense_of(h, n);
    const ref::Vec v = ref::random_state(n, rng);
    const StateVector s = ref::to_state(v, n);
    const double want = ref::dot(v, ref::mul(m, v)).real();
    const Observable as_pauli = Observable::pauli(h), as_dense = Observable::dense(m.a);
    CHECK_NEAR(as_pauli.expectation(s), want, 1e-12);
    CHECK_NEAR(as_dense.expectation(s), want, 1e-12);
    StateVector o1(n), o2(n);
    as_pauli.apply(s, o1);
    as_dense.apply(s, o2);
    for (std::size_t i = 0; i < s.dim(); ++i) CHECK_NEAR(o1.data()[i], o2.data()[i], 1e-12);

    auto diag = std::make_shared<std::vector<double>>(std::vector<double>{1, -2, 0.5, 3, 0, 0, -1, 4});
    double want_d = 0;
    for (std::size_t i = 0; i < 8; ++i) want_d += std::norm(v[i]) * (*diag)[i];
    CHECK_NEAR(Observable::diagonal(diag).expectation(s), want_d, 1e-14);

    CHECK_THROWS(Observable::pauli(PauliOperator({{"X0", cplx(1, 0.5)}})), ValueError);
    ref::Mat not_hermitian = m;
    not_hermitian(0, 1) += 0.5;
    CHECK_THROWS(Observable::dense(not_hermitian.a), ValueError);
    CHECK_THROWS(Observable::dense(std::vector<cplx>(12)), ValueError);
    CHECK_THROWS(Observable::dense(ref::identity(4).a).expectation(s), ValueError);  // 2 qubits, state has 3
    CHECK_THROWS(Observable::diagonal(diag).expectation(StateVector(2)), ValueError);
}

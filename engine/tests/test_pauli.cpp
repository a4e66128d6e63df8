// Pauli operators on masks: parsing, canonical order, products, diagonals.
#include <algorithm>

#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/pauli.hpp"

using namespace tarvex3;

namespace {

// Shuffles the pool first, so the up to four qubits taken are distinct (parse rejects repeats). k
// = rng() % 5 allows 0..4 factors; k = 0 yields the empty key. The pool includes indices on both
// sides of 63/64 and 127/128.
std::string random_key(std::mt19937_64& rng) {
    const Qubit pool[] = {0, 1, 2, 3, 9, 10, 11, 19, 63, 64, 100, 101, 127, 128, 999, 1000, 123456789};
    std::vector<Qubit> qs(std::begin(pool), std::end(pool));
    std::shuffle(qs.begin(), qs.end(), rng);
    std::string key;
    const int k = static_cast<int>(rng() % 5);
    for (int j = 0; j < k; ++j) {
        // The key has a trailing space after each factor.
        key += "XYZ"[rng() % 3];
        key += std::to_string(qs[static_cast<std::size_t>(j)]);
        key += ' ';
    }
    return key;
}

}  // namespace

TEST(pauli_keys_parse_to_canonical_text) {
    const struct {
        const char* key;
        const char* canonical;
    } rows[] = {{"Z1 Z0", "Z0 Z1"}, {"z0x2", "Z0 X2"}, {"", ""}, {"I3", ""}, {"Y10,X2*Z64", "X2 Y10 Z64"},
                {"I0 Z0", "Z0"}, {"X999999999", "X999999999"}};
    for (const auto& r : rows) CHECK(PauliString::parse(r.key).to_string() == r.canonical);
    // Rejected keys: an unknown letter, a letter without an index, a repeated qubit, an identity
    // after a Pauli on the same qubit, and an index larger than the 999999999 that passes.
    for (const char* bad : {"Q1", "Z", "Z0 Z0", "Z0 I0", "X1234567890"})
        CHECK_THROWS(PauliString::parse(bad), ValueError);
    const PauliString big = PauliString::parse("X999999999 Z3");
    CHECK(big.max_qubit() == 999999999);
    // words() has two entries for this two-qubit string even though its highest index is
    // 999999999.
    CHECK(big.words().size() == 2);
}

TEST(pauli_terms_sort_as_their_text) {
    std::mt19937_64 rng(2);
    std::vector<PauliString> strings;
    for (int i = 0; i < 300; ++i) strings.push_back(PauliString::parse(random_key(rng)));
    std::vector<PauliString> by_mask = strings;
    // CanonicalOrder on the masks must give the same sequence as sorting the canonical texts.
    // Equal strings compare equal either way, so duplicates do not disturb the comparison.
    std::sort(by_mask.begin(), by_mask.end(), CanonicalOrder());
    std::vector<std::string> texts;
    for (const PauliString& s : strings) texts.push_back(s.to_string());
    std::sort(texts.begin(), texts.end());
    for (std::size_t i = 0; i < texts.size(); ++i) CHECK(by_mask[i].to_string() == texts[i]);
}

TEST(pauli_products_match_dense_matrices) {
    std::mt19937_64 rng(3);
    const char* letters = "IXYZ";
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::pair<std::string, cplx>> ta, tb;
        for (int t = 0; t < 3; ++t) {
            std::string ka, kb;
            for (int q = 0; q < 3; ++q) {
                ka += std::string(1, letters[rng() % 4]) + std::to_string(q) + " ";
                kb += std::string(1, letters[rng() % 4]) + std::to_string(q) + " ";
            }
            // Coefficients of a are small complex integers; those of b have imaginary part 0.5.
            ta.emplace_back(ka, cplx(static_cast<double>(rng() % 5) - 2, static_cast<double>(rng() % 3) - 1));
            tb.emplace_back(kb, cplx(static_cast<double>(rng() % 5) - 2, 0.5));
        }
        const PauliOperator a(ta), b(tb);
        const ref::Mat want = ref::mul(ref::dense_of(a, 3), ref::dense_of(b, 3));
        const ref::Mat got = ref::dense_of(a * b, 3);
        for (std::size_t i = 0; i < want.a.size(); ++i) CHECK_NEAR(got.a[i], want.a[i], 1e-12);
        const ref::Mat sum = ref::dense_of(a - b, 3);
        // A scale of -1.0 turns the reference sum into A - B.
        const ref::Mat want_sum = ref::add(ref::dense_of(a, 3), ref::dense_of(b, 3), -1.0);
        for (std::size_t i = 0; i < want.a.size(); ++i) CHECK_NEAR(sum.a[i], want_sum.a[i], 1e-12);
    }
    // Beyond one mask word: Z100 X100 = iY100, and qubits far apart stay apart.
    const PauliOperator z({{"Z100", 1}}), x({{"X100 Z5", 1}});
    const auto terms = (z * x).text_terms();
    // The result lists Z5 before Y100 because canonical text orders factors by qubit; the single
    // term has coefficient i.
    CHECK(terms.size() == 1 && terms[0].first == "Z5 Y100" && terms[0].second == cplx(0, 1));
    CHECK((z * x).max_qubit() == 100);
}

TEST(pauli_real_diagonal) {
    // The Z1 coefficient has imaginary part 3.0, yet only its real part 0.25 appears in the
    // expected diagonal.
    const PauliOperator h({{"", 0.5}, {"Z0", -1.5}, {"Z0 Z2", 2.0}, {"Z1", cplx(0.25, 3.0)}});
    const std::vector<double> d = h.real_diagonal(3);
    for (std::size_t i = 0; i < 8; ++i) {
        // A set bit q in i means Z_q has eigenvalue -1; for example, i = 5 gives z0 = z2 = -1 and
        // z1 = 1.
        const int z0 = (i & 1) ? -1 : 1, z1 = (i & 2) ? -1 : 1, z2 = (i & 4) ? -1 : 1;
        CHECK_NEAR(d[i], 0.5 - 1.5 * z0 + 2.0 * z0 * z2 + 0.25 * z1, 1e-15);
    }
    // A qubit count larger than the operator needs is accepted and gives 2^4 = 16 entries.
    CHECK(h.real_diagonal(4, kDefaultMemoryLimit, 3).size() == 16);
    CHECK_THROWS(h.real_diagonal(2), ValueError);                               // acts on qubit 2
    CHECK_THROWS(PauliOperator({{"X0", 1}}).real_diagonal(1), ValueError);      // not diagonal
    CHECK_THROWS(h.real_diagonal(20, std::uint64_t(1) << 20), MemoryLimitError);  // 16 MiB > 1 MiB
    // Even with the default limit, 2^101 doubles exceed the memory limit.
    CHECK_THROWS(PauliOperator({{"Z100", 1}}).real_diagonal(101), MemoryLimitError);
}

// tarvex3 engine: sums of Pauli strings with complex coefficients.
//
// A Pauli string is held as bit masks: bit q of `x` is set where qubit q
// carries X or Y, bit q of `z` where it carries Z or Y. Strings on qubits
// 0..63 take one 64-bit word each; higher qubits (an operator may name any
// address a key can write) take further words, stored sparsely. Products
// follow the Pauli algebra (XY = iZ, ...) on the masks.
//
// Canonical text ("X0 Z3": qubits ascending, one letter each, separated by
// blanks; "" is the identity) is parsed once on the way in and made only to
// print the operator or to list its terms. Terms are kept, printed and listed
// in ascending order of their canonical text, as sorting that text would
// order them. A term whose coefficient cancels to zero is kept on purpose: it
// still names its qubits, and the QAOA driver counts a problem's qubits from
// its terms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarvex3/limits.hpp"
#include "tarvex3/types.hpp"

namespace tarvex3 {

// Qubits 64*index .. 64*index + 63 of a Pauli string.
struct PauliWord {
    std::uint32_t index = 0;
    std::uint64_t x = 0, z = 0;
    bool operator==(const PauliWord& o) const { return index == o.index && x == o.x && z == o.z; }
};

class PauliString {
public:
    PauliString() = default;  // the identity

    // Parses a key ("Z0 Z1", "Z0Z1", "z0 x2", "" ...); throws ValueError when malformed.
    static PauliString parse(const std::string& key);

    // Canonical text.
    std::string to_string() const;
    // Highest qubit with a factor, -1 for the identity.
    Qubit max_qubit() const;
    // No X or Y factor.
    bool is_diagonal() const;
    // Masks of a string whose qubits are all below 64 (callers check max_qubit()).
    std::uint64_t x_mask() const { return words_.empty() ? 0 : words_[0].x; }
    std::uint64_t z_mask() const { return words_.empty() ? 0 : words_[0].z; }
    // Ascending by index, no word without a factor.
    const std::vector<PauliWord>& words() const { return words_; }

    // The product a*b: its string, and `coeff` multiplied by the phase of the
    // product, one factor (1, i or -i) per qubit where both carry a Pauli
    // matrix, in ascending order of those qubits.
    static PauliString product(const PauliString& a, const PauliString& b, cplx& coeff);

    bool operator==(const PauliString& o) const { return words_ == o.words_; }

private:
    void set(Qubit q, char pauli);
    std::vector<PauliWord> words_;
};

// Ascending order of the canonical text, computed on the masks.
struct CanonicalOrder {
    bool operator()(const PauliString& a, const PauliString& b) const;
};

class PauliOperator {
public:
    using Terms = std::map<PauliString, cplx, CanonicalOrder>;

    PauliOperator() = default;
    // Parses every key into canonical form, adding coefficients of equal keys;
    // throws ValueError for a malformed key.
    explicit PauliOperator(const std::vector<std::pair<std::string, cplx>>& terms);

    const Terms& terms() const { return terms_; }
    // (canonical text, coefficient) of every term, in canonical order.
    std::vector<std::pair<std::string, cplx>> text_terms() const;
    // Highest qubit named by any term, -1 for none.
    Qubit max_qubit() const;
    // Throws ValueError when a term acts outside qubits 0..n-1.
    void check_within(int n_qubits) const;

    PauliOperator& operator+=(const PauliOperator& o);
    PauliOperator& operator-=(const PauliOperator& o);
    PauliOperator& operator*=(cplx s);
    friend PauliOperator operator+(PauliOperator a, const PauliOperator& b) { return a += b; }
    friend PauliOperator operator-(PauliOperator a, const PauliOperator& b) { return a -= b; }
    friend PauliOperator operator*(PauliOperator a, cplx s) { return a *= s; }
    friend PauliOperator operator*(const PauliOperator& a, const PauliOperator& b);

    bool is_diagonal() const;
    // Real part of the diagonal over n qubits (only I and Z factors allowed):
    // entry i is the sum over terms of Re(c) * (-1)^(parity of the term's Z
    // qubits set in i). Checks the memory as a state of n qubits would.
    std::vector<double> real_diagonal(int n_qubits, std::uint64_t memory_limit = kDefaultMemoryLimit,
                                      int threads = 1) const;

    std::string to_string() const;

private:
    Terms terms_;
};

}  // namespace tarvex3

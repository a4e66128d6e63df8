// tarvex3 engine: sums of Pauli strings with complex coefficients.
//
// Keys are canonical strings such as "X0 Z3" (qubits ascending, one letter
// each, separated by blanks); "" is the identity. Products follow the Pauli
// algebra (XY = iZ, ...).
#pragma once

#include <complex>
#include <map>
#include <string>
#include <vector>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {

class PauliOperator {
public:
    using Terms = std::map<std::string, cplx>;

    PauliOperator() = default;
    // Parses every key ("Z0 Z1", "Z0Z1", "z0 x2", "" ...) into canonical form;
    // throws ValueError for a malformed key.
    explicit PauliOperator(const std::vector<std::pair<std::string, cplx>>& terms);

    const Terms& terms() const { return terms_; }
    // Highest qubit named by any term, -1 for none.
    Qubit max_qubit() const;

    PauliOperator& operator+=(const PauliOperator& o);
    PauliOperator& operator-=(const PauliOperator& o);
    PauliOperator& operator*=(cplx s);
    friend PauliOperator operator+(PauliOperator a, const PauliOperator& b) { return a += b; }
    friend PauliOperator operator-(PauliOperator a, const PauliOperator& b) { return a -= b; }
    friend PauliOperator operator*(PauliOperator a, cplx s) { return a *= s; }
    friend PauliOperator operator*(const PauliOperator& a, const PauliOperator& b);

    // Diagonal of the operator over n qubits (requires only I and Z factors).
    std::vector<cplx> diagonal(int n_qubits) const;
    bool is_diagonal() const;

    std::string to_string() const;

    // Canonical form of one key; throws ValueError when malformed.
    static std::string canonical_key(const std::string& key);

private:
    Terms terms_;
};

}  // namespace tarvex3

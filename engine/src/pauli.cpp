// tarvex3 engine: Pauli operators.
#include "tarvex3/pauli.hpp"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace tarvex3 {

namespace {

using Factors = std::map<Qubit, char>;

Factors parse_key(const std::string& key) {
    Factors f;
    std::size_t i = 0;
    while (i < key.size()) {
        const char c = key[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '*') {
            ++i;
            continue;
        }
        const char p = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (p != 'X' && p != 'Y' && p != 'Z' && p != 'I')
            throw ValueError("malformed Pauli term '" + key + "': expected X, Y, Z or I followed by a qubit index");
        ++i;
        std::size_t j = i;
        while (j < key.size() && std::isdigit(static_cast<unsigned char>(key[j]))) ++j;
        if (j == i || j - i > 9)
            throw ValueError("malformed Pauli term '" + key + "': expected a qubit index after '" + std::string(1, c) +
                             "'");
        const Qubit q = static_cast<Qubit>(std::stol(key.substr(i, j - i)));
        i = j;
        if (f.count(q)) throw ValueError("malformed Pauli term '" + key + "': qubit " + std::to_string(q) + " appears twice");
        if (p != 'I') f[q] = p;
    }
    return f;
}

std::string format_key(const Factors& f) {
    std::string s;
    for (const auto& [q, p] : f) {
        if (!s.empty()) s += ' ';
        s += p;
        s += std::to_string(q);
    }
    return s;
}

// Product of two single-qubit Paulis: (phase, result letter; 'I' for identity).
std::pair<cplx, char> mul(char a, char b) {
    if (a == b) return {1, 'I'};
    const cplx i(0, 1);
    if (a == 'X' && b == 'Y') return {i, 'Z'};
    if (a == 'Y' && b == 'X') return {-i, 'Z'};
    if (a == 'Y' && b == 'Z') return {i, 'X'};
    if (a == 'Z' && b == 'Y') return {-i, 'X'};
    if (a == 'Z' && b == 'X') return {i, 'Y'};
    return {-i, 'Y'};  // X*Z
}

}  // namespace

std::string PauliOperator::canonical_key(const std::string& key) { return format_key(parse_key(key)); }

PauliOperator::PauliOperator(const std::vector<std::pair<std::string, cplx>>& terms) {
    for (const auto& [k, v] : terms) terms_[canonical_key(k)] += v;
}

Qubit PauliOperator::max_qubit() const {
    Qubit m = -1;
    for (const auto& [k, v] : terms_) {
        (void)v;
        const Factors f = parse_key(k);
        if (!f.empty()) m = std::max(m, f.rbegin()->first);
    }
    return m;
}

PauliOperator& PauliOperator::operator+=(const PauliOperator& o) {
    for (const auto& [k, v] : o.terms_) terms_[k] += v;
    return *this;
}

PauliOperator& PauliOperator::operator-=(const PauliOperator& o) {
    for (const auto& [k, v] : o.terms_) terms_[k] -= v;
    return *this;
}

PauliOperator& PauliOperator::operator*=(cplx s) {
    for (auto& [k, v] : terms_) v *= s;
    return *this;
}

PauliOperator operator*(const PauliOperator& a, const PauliOperator& b) {
    PauliOperator out;
    for (const auto& [ka, va] : a.terms_) {
        const Factors fa = parse_key(ka);
        for (const auto& [kb, vb] : b.terms_) {
            Factors f = fa;
            cplx phase = va * vb;
            for (const auto& [q, p] : parse_key(kb)) {
                auto it = f.find(q);
                if (it == f.end()) {
                    f[q] = p;
                } else {
                    const auto [ph, r] = mul(it->second, p);
                    phase *= ph;
                    if (r == 'I') f.erase(it);
                    else it->second = r;
                }
            }
            out.terms_[format_key(f)] += phase;
        }
    }
    return out;
}

bool PauliOperator::is_diagonal() const {
    for (const auto& [k, v] : terms_) {
        (void)v;
        for (const auto& [q, p] : parse_key(k)) {
            (void)q;
            if (p != 'Z') return false;
        }
    }
    return true;
}

std::vector<cplx> PauliOperator::diagonal(int n_qubits) const {
    if (!is_diagonal()) throw ValueError("the operator is not diagonal: it holds X or Y factors");
    if (max_qubit() >= n_qubits)
        throw ValueError("the operator acts on qubit " + std::to_string(max_qubit()) + ", outside " +
                         std::to_string(n_qubits) + " qubits");
    check_memory(n_qubits, kDefaultMemoryLimit);
    const std::size_t dim = std::size_t(1) << n_qubits;
    std::vector<cplx> d(dim, 0);
    for (const auto& [k, v] : terms_) {
        std::size_t mask = 0;
        for (const auto& [q, p] : parse_key(k)) {
            (void)p;
            mask |= std::size_t(1) << q;
        }
        for (std::size_t i = 0; i < dim; ++i) d[i] += (__builtin_popcountll(i & mask) & 1) ? -v : v;
    }
    return d;
}

std::string PauliOperator::to_string() const {
    std::ostringstream out;
    out << "{";
    bool first = true;
    for (const auto& [k, v] : terms_) {
        if (!first) out << ", ";
        first = false;
        char buf[96];
        if (v.imag() == 0)
            std::snprintf(buf, sizeof buf, "%.12g", v.real());
        else
            std::snprintf(buf, sizeof buf, "(%.12g%+.12gj)", v.real(), v.imag());
        out << "'" << k << "': " << buf;
    }
    out << "}";
    return out.str();
}

}  // namespace tarvex3

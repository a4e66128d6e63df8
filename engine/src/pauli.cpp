// tarvex3 engine: Pauli operators.
#include "tarvex3/pauli.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "parallel.hpp"

namespace tarvex3 {

namespace {

// Maps a factor's x and z bits to its letter: x alone gives X, both give Y, z alone gives Z. With
// neither bit set it still returns 'Z', so callers pass only qubits that carry a factor.
char letter(bool x, bool z) { return x ? (z ? 'Y' : 'X') : 'Z'; }

// Product of two single-qubit Paulis, both not the identity: its phase.
cplx phase_of(char a, char b) {
    // Equal factors square to the identity, with phase 1. Otherwise, cyclic order X→Y→Z gives +i
    // and the reverse order gives -i, for example Z*X = iY and Y*X = -iZ.
    if (a == b) return 1;
    const cplx i(0, 1);
    if (a == 'X' && b == 'Y') return i;
    if (a == 'Y' && b == 'X') return -i;
    if (a == 'Y' && b == 'Z') return i;
    if (a == 'Z' && b == 'Y') return -i;
    if (a == 'Z' && b == 'X') return i;
    // The only remaining pair is X then Z: XZ = -iY.
    return -i;  // X*Z
}

// Visits the factors of a string in ascending order of their qubits.
class FactorCursor {
public:
    // Settles on the first factor at once, so done() is immediately true for a string with no
    // factors. qubit() is 64 * word index + bit.
    explicit FactorCursor(const std::vector<PauliWord>& w) : w_(w) { settle(); }
    bool done() const { return word_ >= w_.size(); }
    Qubit qubit() const { return static_cast<Qubit>(64 * std::uint64_t(w_[word_].index) + bit_); }
    char letter_here() const {
        const PauliWord& w = w_[word_];
        return letter(w.x >> bit_ & 1, w.z >> bit_ & 1);
    }
    // Clears the lowest pending bit of the current word, then moves to the next factor, passing
    // into later words when this one is used up.
    void next() {
        rest_ &= rest_ - 1;
        settle();
    }

private:
    // On first entering a word, loads its x|z bits. Words with no factor are skipped. The cursor
    // stops at the lowest remaining bit, so qubits come out ascending only because words_ is kept
    // sorted by index.
    void settle() {
        while (word_ < w_.size()) {
            if (!started_) {
                rest_ = w_[word_].x | w_[word_].z;
                started_ = true;
            }
            if (rest_) {
                bit_ = __builtin_ctzll(rest_);
                return;
            }
            ++word_;
            started_ = false;
        }
    }
    const std::vector<PauliWord>& w_;
    std::size_t word_ = 0;
    std::uint64_t rest_ = 0;
    int bit_ = 0;
    bool started_ = false;
};

// Counts decimal digits; 0 counts as one digit.
int decimal_digits(std::uint64_t v) {
    int d = 1;
    while (v >= 10) v /= 10, ++d;
    return d;
}

// The exponent passed here is a digit-count difference of at most 19, and 10^19 still fits in 64
// bits.
std::uint64_t pow10(int e) {
    std::uint64_t p = 1;
    while (e-- > 0) p *= 10;
    return p;
}

// a < b comparing their decimal texts as strings ("10" < "3"; a prefix sorts first).
bool decimal_text_less(std::uint64_t a, std::uint64_t b) {
    // With equal digit counts, numeric order is text order. Otherwise the longer number is cut to
    // the shorter one's length. For a=2, b=25: 25/10 = 2 and 2 <= 2, so "2" sorts first as a
    // prefix. For a=10, b=3: 10/10 = 1 < 3, so "10" sorts before "3".
    const int da = decimal_digits(a), db = decimal_digits(b);
    if (da == db) return a < b;
    if (da < db) return a <= b / pow10(db - da);
    return a / pow10(da - db) < b;
}

}  // namespace

// Finds or inserts the word for q / 64 with lower_bound, keeping words_ sorted by index, then ORs
// in the bits. Setting X and then Z on one qubit therefore leaves Y.
void PauliString::set(Qubit q, char pauli) {
    const std::uint32_t index = static_cast<std::uint32_t>(q) / 64;
    const std::uint64_t bit = std::uint64_t(1) << (static_cast<std::uint32_t>(q) % 64);
    auto it = std::lower_bound(words_.begin(), words_.end(), index,
                               [](const PauliWord& w, std::uint32_t i) { return w.index < i; });
    if (it == words_.end() || it->index != index) it = words_.insert(it, PauliWord{index, 0, 0});
    if (pauli == 'X' || pauli == 'Y') it->x |= bit;
    if (pauli == 'Z' || pauli == 'Y') it->z |= bit;
}

PauliString PauliString::parse(const std::string& key) {
    PauliString s;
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
        // Only X, Y and Z factors are remembered, so "I0 Z0" passes as Z0 while
        // "Z0 I0" names qubit 0 twice: keys have always been read this way.
        bool named = false;
        for (const PauliWord& w : s.words_)
            if (w.index == static_cast<std::uint32_t>(q) / 64) named = (w.x | w.z) >> (q % 64) & 1;
        if (named)
            throw ValueError("malformed Pauli term '" + key + "': qubit " + std::to_string(q) + " appears twice");
        if (p != 'I') s.set(q, p);
    }
    return s;
}

// Lists factors in ascending qubit order, separated by spaces, for example "X0 Z12". A string with
// no factors gives "".
std::string PauliString::to_string() const {
    std::string s;
    for (FactorCursor f(words_); !f.done(); f.next()) {
        if (!s.empty()) s += ' ';
        s += f.letter_here();
        s += std::to_string(f.qubit());
    }
    return s;
}

Qubit PauliString::max_qubit() const {
    if (words_.empty()) return -1;
    const PauliWord& w = words_.back();
    // words_ is sorted by index, so the last word holds the highest qubit: its highest set bit,
    // offset by 64 * index.
    return static_cast<Qubit>(64 * std::uint64_t(w.index) + 63 - __builtin_clzll(w.x | w.z));
}

// A Pauli string is diagonal exactly when it has no X or Y factor, that is, no x bit in any word.
bool PauliString::is_diagonal() const {
    for (const PauliWord& w : words_)
        if (w.x) return false;
    return true;
}

// Merges both sorted word lists by index. Words present in only one string are copied over. For
// shared words, letters multiply by XOR of the x and z bits, and coeff (read and multiplied, not
// overwritten) picks up the phase of each qubit both strings touch. For example, X0 * Y0 gives Z0
// with coeff *= i. Words that cancel completely are dropped.
PauliString PauliString::product(const PauliString& a, const PauliString& b, cplx& coeff) {
    PauliString out;
    out.words_.reserve(a.words_.size() + b.words_.size());
    std::size_t i = 0, j = 0;
    while (i < a.words_.size() || j < b.words_.size()) {
        if (j == b.words_.size() || (i < a.words_.size() && a.words_[i].index < b.words_[j].index)) {
            out.words_.push_back(a.words_[i++]);
            continue;
        }
        if (i == a.words_.size() || b.words_[j].index < a.words_[i].index) {
            out.words_.push_back(b.words_[j++]);
            continue;
        }
        const PauliWord& wa = a.words_[i++];
        const PauliWord& wb = b.words_[j++];
        for (std::uint64_t shared = (wa.x | wa.z) & (wb.x | wb.z); shared; shared &= shared - 1) {
            const int q = __builtin_ctzll(shared);
            coeff *= phase_of(letter(wa.x >> q & 1, wa.z >> q & 1), letter(wb.x >> q & 1, wb.z >> q & 1));
        }
        const PauliWord w{wa.index, wa.x ^ wb.x, wa.z ^ wb.z};
        if (w.x | w.z) out.words_.push_back(w);
    }
    return out;
}

// Compares factor by factor in ascending qubit order: first by letter (X < Y < Z), then by the
// qubit's decimal text. For example, X10 sorts before X3. The string that runs out first sorts
// first, and equal strings compare false both ways.
bool CanonicalOrder::operator()(const PauliString& a, const PauliString& b) const {
    FactorCursor fa(a.words()), fb(b.words());
    for (;; fa.next(), fb.next()) {
        if (fa.done() || fb.done()) return fa.done() && !fb.done();
        const char la = fa.letter_here(), lb = fb.letter_here();
        if (la != lb) return la < lb;
        const Qubit qa = fa.qubit(), qb = fb.qubit();
        if (qa != qb) return decimal_text_less(static_cast<std::uint64_t>(qa), static_cast<std::uint64_t>(qb));
    }
}

PauliOperator::PauliOperator(const std::vector<std::pair<std::string, cplx>>& terms) {
    // Keys that parse to the same string, such as "Z0 X1" and "x1,z0", add into one term. Nothing
    // removes a term whose coefficients cancel.
    for (const auto& [k, v] : terms) terms_[PauliString::parse(k)] += v;
}

std::vector<std::pair<std::string, cplx>> PauliOperator::text_terms() const {
    std::vector<std::pair<std::string, cplx>> out;
    out.reserve(terms_.size());
    for (const auto& [s, v] : terms_) out.emplace_back(s.to_string(), v);
    return out;
}

// Returns the largest qubit across all terms, or -1 when no term has a factor.
Qubit PauliOperator::max_qubit() const {
    Qubit m = -1;
    for (const auto& [s, v] : terms_) {
        (void)v;
        m = std::max(m, s.max_qubit());
    }
    return m;
}

void PauliOperator::check_within(int n_qubits) const {
    if (max_qubit() >= n_qubits)
        throw ValueError("the operator acts on qubit " + std::to_string(max_qubit()) + ", outside " +
                         std::to_string(n_qubits) + " qubits");
}

// Terms missing here are created from the other operator's coefficients; subtraction at 648 works
// the same way with the sign flipped.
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

// Multiplies every pair of terms, |a| * |b| products in all. c starts as va * vb and product()
// multiplies in the phase. Pairs that land on the same string accumulate.
PauliOperator operator*(const PauliOperator& a, const PauliOperator& b) {
    PauliOperator out;
    for (const auto& [ka, va] : a.terms_) {
        for (const auto& [kb, vb] : b.terms_) {
            cplx c = va * vb;
            const PauliString s = PauliString::product(ka, kb, c);
            out.terms_[s] += c;
        }
    }
    return out;
}

bool PauliOperator::is_diagonal() const {
    for (const auto& [s, v] : terms_) {
        (void)v;
        if (!s.is_diagonal()) return false;
    }
    return true;
}

// Needs terms with only Z factors, all within n_qubits, and a state-sized memory budget, which
// check_memory prices at 16 bytes per entry. Only real parts of the coefficients are kept. Each
// term adds c where i has even parity on its mask and -c where the parity is odd. For Z0 Z1 with c
// = 1, i = 1 gets -1 and i = 3 gets +1.
std::vector<double> PauliOperator::real_diagonal(int n_qubits, std::uint64_t memory_limit, int threads) const {
    if (!is_diagonal()) throw ValueError("the operator is not diagonal: it holds X or Y factors");
    check_within(n_qubits);
    check_memory(n_qubits, memory_limit);
    std::vector<std::uint64_t> masks;
    std::vector<double> coeffs;
    for (const auto& [s, v] : terms_) {
        masks.push_back(s.z_mask());
        coeffs.push_back(v.real());
    }
    const std::size_t dim = std::size_t(1) << n_qubits;
    std::vector<double> d(dim, 0.0);
    double* out = d.data();
    // Term by term over blocks of the diagonal: the inner loop streams one
    // block per term, and every entry sums its terms in order.
    constexpr std::size_t kBlock = detail::kDiagonalBlock;
    // Each block of kDiagonalBlock entries belongs to one thread, with terms in the outer loop.
    // Every entry therefore adds its terms in terms_ order whatever the thread count.
    detail::parallel_for((dim + kBlock - 1) / kBlock, threads, [&](detail::idx_t b) {
        const std::size_t begin = b * kBlock, end = std::min(dim, begin + kBlock);
        for (std::size_t t = 0; t < masks.size(); ++t) {
            const std::uint64_t m = masks[t];
            const double c = coeffs[t];
            for (std::size_t i = begin; i < end; ++i) out[i] += (__builtin_popcountll(i & m) & 1) ? -c : c;
        }
    });
    return d;
}

// Writes a dict-like text with 12 significant digits, and complex coefficients as (re+imj), for
// example {'Z0': 0.5, 'X0 X1': (1+2j)}.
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
        out << "'" << k.to_string() << "': " << buf;
    }
    out << "}";
    return out.str();
}

}  // namespace tarvex3

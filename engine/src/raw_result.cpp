// tarvex3 engine: a run's outcome as plain parts, and back.
#include "tarvex3/raw_result.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "tarvex3/limits.hpp"

namespace tarvex3 {

namespace {

// Returns v unchanged when it lies in [0, max], both ends included, so callers can narrow it with
// a cast; otherwise throws, naming the field, e.g. a shots value of -1 gives "malformed result:
// 'shots' is out of range".
std::int64_t in_range(std::int64_t v, std::int64_t max, const char* field) {
    if (v < 0 || v > max) malformed_result(std::string("'") + field + "' is out of range");
    return v;
}

}  // namespace

void malformed_result(const std::string& what) { throw ValueError("malformed result: " + what); }

// Writes each double as its 8 bit-pattern bytes, lowest byte first, whatever the host's byte
// order, so 2^n probabilities take 8 * 2^n bytes; result_from_raw reads them back the same way.
std::string probs_to_bytes(const Buffer<double>& probs) {
    std::string bytes(probs.size() * sizeof(double), '\0');
    for (std::size_t i = 0; i < probs.size(); ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &probs[i], sizeof bits);
        for (std::size_t b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<char>(bits >> (8 * b));
    }
    return bytes;
}

// Checks every field before using it and throws ValueError at the first fault. An unmeasured
// result carries only probabilities; a measured one carries classical bits, the qubit-to-bit map
// and the counts, each checked against the earlier fields.
RunResult result_from_raw(const RawResult& raw) {
    RunResult r;
    // A result lists its qubits' distribution by default: no more qubits than a distribution can list.
    r.n_qubits = static_cast<int>(in_range(raw.n_qubits, kMaxMarginalQubits, "n_qubits"));
    r.shots = static_cast<int>(in_range(raw.shots, INT_MAX, "shots"));
    r.measured = raw.measured;
    if (!r.measured) {
        // 8 * 2^n bytes, compared without forming a size that does not fit in 64 bits.
        const int n = r.n_qubits;
        // For n = 3, exactly 64 bytes are required. n is capped at 60 so that the shift 8 << n
        // stays within 64 bits.
        if (n > 60 || raw.probs.size() != std::size_t(8) << n) malformed_result("the probabilities do not match the qubits");
        r.probs = Buffer<double>(std::size_t(1) << n);
        for (std::size_t i = 0; i < r.probs.size(); ++i) {
            std::uint64_t bits = 0;
            for (std::size_t b = 0; b < 8; ++b)
                bits |= std::uint64_t(static_cast<unsigned char>(raw.probs[8 * i + b])) << (8 * b);
            std::memcpy(&r.probs[i], &bits, sizeof bits);
            // The negated test also rejects NaN, which fails both comparisons.
            if (!(r.probs[i] >= 0.0 && r.probs[i] <= 1.0)) malformed_result("a probability outside [0, 1]");
        }
        return r;
    }

    for (std::int64_t c : raw.cbits) {
        const auto cbit = static_cast<std::int32_t>(in_range(c, kMaxQubitAddress, "cbits"));
        // Strictly ascending order rejects duplicates and lets the later binary_search and the
        // pattern widths rely on a sorted list.
        if (!r.cbits.empty() && cbit <= r.cbits.back()) malformed_result("the classical bits are not ascending");
        r.cbits.push_back(cbit);
    }
    if (r.cbits.size() > static_cast<std::size_t>(kMaxMeasuredBits)) malformed_result("too many classical bits");

    for (const auto& [qubit, c] : raw.qubit_cbit) {
        // With zero qubits the bound is -1, so any entry is rejected.
        const auto q = static_cast<Qubit>(in_range(qubit, r.n_qubits - 1LL, "qubit_cbit"));
        const auto cbit = static_cast<std::int32_t>(in_range(c, kMaxQubitAddress, "qubit_cbit"));
        if (!std::binary_search(r.cbits.begin(), r.cbits.end(), cbit))
            malformed_result("a qubit is measured into a classical bit that is not listed");
        r.qubit_cbit.emplace_back(q, cbit);
    }
    // Duplicates are found by sorting a copy, so qubit_cbit keeps its given order.
    std::vector<Qubit> measured_qubits;
    for (const auto& qc : r.qubit_cbit) measured_qubits.push_back(qc.first);
    std::sort(measured_qubits.begin(), measured_qubits.end());
    if (std::adjacent_find(measured_qubits.begin(), measured_qubits.end()) != measured_qubits.end())
        malformed_result("a qubit is listed twice in 'qubit_cbit'");

    // Patterns over at most kMaxMeasuredBits (< 64) bits: the largest fits in an int64.
    const auto largest = static_cast<std::int64_t>((std::uint64_t(1) << r.cbits.size()) - 1);
    // With 3 classical bits the largest pattern is 7; with none it is 0, so only pattern 0 can be
    // counted.
    std::int64_t total = 0;
    for (const auto& [p, k] : raw.counts) {
        const auto pattern = static_cast<std::uint64_t>(in_range(p, largest, "counts"));
        const std::int64_t shots = in_range(k, r.shots, "counts");
        if (!r.counts.empty() && pattern <= r.counts.back().first) malformed_result("the outcomes are not ascending");
        total += shots;  // each at most r.shots, stopped as soon as the total passes it: no overflow
        if (total > r.shots) break;
        r.counts.emplace_back(pattern, static_cast<std::uint64_t>(shots));
    }
    // This also catches the early break, whose total exceeds the shots, and an empty count list
    // when shots is nonzero.
    if (total != r.shots) malformed_result("the counts do not add up to the shots");
    return r;
}

}  // namespace tarvex3

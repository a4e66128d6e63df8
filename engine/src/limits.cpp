// tarvex3 engine: memory accounting.
#include "tarvex3/limits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvex3/types.hpp"

namespace tarvex3 {

namespace {

// factor * 2^exp in decimal: little-endian base-10^9 limbs, doubled exp times.
std::string decimal_times_power_of_two(std::uint64_t factor, int exp) {
    std::vector<std::uint64_t> limbs;
    do {
        limbs.push_back(factor % 1000000000u);
        factor /= 1000000000u;
    } while (factor);
    for (int i = 0; i < exp; ++i) {
        std::uint64_t carry = 0;
        for (std::uint64_t& limb : limbs) {
            const std::uint64_t v = limb * 2 + carry;
            limb = v % 1000000000u;
            carry = v / 1000000000u;
        }
        if (carry) limbs.push_back(carry);
    }
    std::string out = std::to_string(limbs.back());
    for (std::size_t j = limbs.size() - 1; j-- > 0;) {
        const std::string part = std::to_string(limbs[j]);
        out += std::string(9 - part.size(), '0') + part;
    }
    return out;
}

// Bytes of 2^exp entries of `entry_bytes` each: in decimal while it is short
// enough to read (up to 2^124 entries), as a power of two beyond (the decimal
// of 2^200000 says nothing more and took seconds to build).
std::string bytes_string(std::uint64_t entry_bytes, int exp) {
    if (exp < 0) return "0";
    if (exp <= 124) return decimal_times_power_of_two(entry_bytes, exp);
    return "2^" + std::to_string(exp) + " * " + std::to_string(entry_bytes);
}

// "<what> needs|need <bytes>, more than the limit of <limit> bytes (<units>) (raise ...)".
[[noreturn]] void over_limit(const std::string& what, const char* verb, const std::string& bytes,
                             std::uint64_t limit_bytes) {
    throw MemoryLimitError(what + " " + verb + " " + bytes + ", more than the limit of " + std::to_string(limit_bytes) +
                           " bytes (" + human_bytes(limit_bytes) + ") (raise `memory_limit` to allow it)");
}

// factor * 2^exp bytes, exactly and in binary units: "268435456 bytes (256.0 MiB)".
std::string bytes_with_units(std::uint64_t factor, int exp) {
    return bytes_string(factor, exp) + " bytes (" + human_bytes(factor, exp) + ")";
}

}  // namespace

std::string human_bytes(std::uint64_t factor, int exp) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    if (factor == 0) return "0 B";
    int top = exp;  // 2^top <= factor * 2^exp < 2^(top + 1)
    for (std::uint64_t f = factor; f > 1; f >>= 1) ++top;
    if (top < 10) return std::to_string(factor << exp) + " B";
    const int unit = std::min(top / 10, 8);
    if (top - 10 * unit >= 1000) {
        // Beyond what a double holds: the power of two itself.
        return (factor == 1 ? "" : std::to_string(factor) + " * ") + "2^" + std::to_string(exp - 10 * unit) + " " +
               units[unit];
    }
    char text[64];
    std::snprintf(text, sizeof text, top - 10 * unit < 20 ? "%.1f %s" : "%.3g %s",
                  std::ldexp(static_cast<double>(factor), exp - 10 * unit), units[unit]);
    return text;
}

std::string human_bytes(std::uint64_t bytes) { return human_bytes(bytes, 0); }


void check_memory(int n_qubits, std::uint64_t limit_bytes) {
    // From 59 qubits on, 16 * 2^n no longer fits 64 bits: always over.
    const bool over = n_qubits >= 59 || (std::uint64_t(16) << n_qubits) > limit_bytes;
    if (over)
        over_limit("a state of " + std::to_string(n_qubits) + " qubits", "needs", bytes_with_units(16, n_qubits),
                   limit_bytes);
}

void check_distribution(int bits, std::uint64_t entry_bytes, std::uint64_t limit_bytes) {
    // entry_bytes * 2^bits exceeds the limit exactly when entry_bytes exceeds
    // floor(limit / 2^bits): the product is a multiple of 2^bits.
    const bool over = bits >= 64 || entry_bytes > (limit_bytes >> bits);
    if (over)
        over_limit("a distribution over " + std::to_string(bits) + " bits (2^" + std::to_string(bits) + " entries)",
                   "needs", bytes_with_units(entry_bytes, bits), limit_bytes);
}

void check_bytes(const std::string& what, std::uint64_t bytes, std::uint64_t limit_bytes) {
    if (bytes > limit_bytes) over_limit(what, "need", bytes_with_units(bytes, 0), limit_bytes);
}

}  // namespace tarvex3

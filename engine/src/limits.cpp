// tarvex3 engine: memory accounting.
#include "tarvex3/limits.hpp"

#include "tarvex3/types.hpp"

namespace tarvex3 {

std::string state_bytes_string(int n_qubits) {
    // 16 * 2^n in decimal, by repeated doubling of a digit string.
    std::string digits = "61";  // little-endian "16"
    for (int i = 0; i < n_qubits; ++i) {
        int carry = 0;
        for (char& d : digits) {
            int v = (d - '0') * 2 + carry;
            d = static_cast<char>('0' + v % 10);
            carry = v / 10;
        }
        if (carry) digits.push_back(static_cast<char>('0' + carry));
    }
    return std::string(digits.rbegin(), digits.rend());
}

void check_memory(int n_qubits, std::uint64_t limit_bytes) {
    // From 59 qubits on, 16 * 2^n no longer fits 64 bits: always over.
    const bool over = n_qubits >= 59 || (std::uint64_t(16) << n_qubits) > limit_bytes;
    if (over)
        throw MemoryLimitError("a state of " + std::to_string(n_qubits) + " qubits needs " +
                               state_bytes_string(n_qubits) + " bytes, more than the limit of " +
                               std::to_string(limit_bytes) + " bytes (raise `memory_limit` to allow it)");
}

}  // namespace tarvex3

// tarvex3 engine: memory accounting.
#include "tarvex3/limits.hpp"

#include "tarvex3/types.hpp"

namespace tarvex3 {

std::string state_bytes_string(int n_qubits) {
    // 16 * 2^n = 2^(n+4): exact in decimal while it is short enough to read,
    // as a power of two beyond (the decimal of 2^200000 says nothing more and
    // took seconds to build).
    if (n_qubits < 0) return "0";
    if (n_qubits <= 124) {
        // Little-endian base-10^9 limbs, doubled n + 4 times: at most 5 limbs.
        std::uint64_t limbs[6] = {1, 0, 0, 0, 0, 0};
        int used = 1;
        for (int i = 0; i < n_qubits + 4; ++i) {
            std::uint64_t carry = 0;
            for (int j = 0; j < used; ++j) {
                const std::uint64_t v = limbs[j] * 2 + carry;
                limbs[j] = v % 1000000000u;
                carry = v / 1000000000u;
            }
            if (carry) limbs[used++] = carry;
        }
        std::string out = std::to_string(limbs[used - 1]);
        for (int j = used - 2; j >= 0; --j) {
            const std::string part = std::to_string(limbs[j]);
            out += std::string(9 - part.size(), '0') + part;
        }
        return out;
    }
    return "2^" + std::to_string(n_qubits) + " * 16";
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

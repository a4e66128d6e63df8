// tarvex3 engine (private): amplitude index arithmetic.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tarvex3 {
namespace detail {

using idx_t = std::uint64_t;

// Inserts a zero bit at each of the ascending positions `pos[0..k)` of `i`:
// enumerating i < 2^(n-k) and inserting gives every index whose bits at those
// positions are zero, in ascending order.
struct BitInserter {
    int k = 0;
    idx_t low_mask[64];

    BitInserter() = default;
    template <class It>
    BitInserter(It first, It last) {
        int pos[64];
        for (It it = first; it != last; ++it) pos[k++] = static_cast<int>(*it);
        std::sort(pos, pos + k);
        for (int j = 0; j < k; ++j) low_mask[j] = (idx_t(1) << pos[j]) - 1;
    }
    inline idx_t operator()(idx_t i) const {
        for (int j = 0; j < k; ++j) i = ((i & ~low_mask[j]) << 1) | (i & low_mask[j]);
        return i;
    }
};

// The bits of `value` spread onto the listed positions: bit j of value goes to positions[j].
template <class It>
inline idx_t spread_bits(idx_t value, It first, It last) {
    idx_t out = 0;
    int j = 0;
    for (It it = first; it != last; ++it, ++j) out |= (value >> j & 1) << *it;
    return out;
}

}  // namespace detail
}  // namespace tarvex3

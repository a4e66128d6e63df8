// tarvex3 engine: the scalar types and the errors every other header uses.
//
// Nothing here knows about Python: the bindings map ValueError to Python's
// ValueError and MemoryLimitError to MemoryError.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <stdexcept>

namespace tarvex3 {

using cplx = std::complex<double>;
using Qubit = std::int32_t;

// The probability of an amplitude of a normalised state: |a|^2, which rounding
// can carry just above 1 (re^2 + im^2 of a component of norm one), held at 1.
inline double probability(cplx a) { return std::min(std::norm(a), 1.0); }

// Bad input: a negative address, the same qubit twice, sizes that do not match.
struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// Long work stopped because the calling thread's cancellation hook asked for it
// (exec.hpp); the bindings report what the hook saw (a KeyboardInterrupt).
struct Cancelled : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A state that would need more memory than the limit allows.
struct MemoryLimitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tarvex3

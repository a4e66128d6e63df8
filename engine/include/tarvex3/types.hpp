// tarvex3 engine: the scalar types and the errors every other header uses.
//
// Nothing here knows about Python: the bindings map ValueError to Python's
// ValueError and MemoryLimitError to MemoryError.
#pragma once

#include <complex>
#include <cstdint>
#include <stdexcept>

namespace tarvex3 {

using cplx = std::complex<double>;
using Qubit = std::int32_t;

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

// tarvex3 engine: a run's outcome as plain parts, for carrying a result
// between processes (the job service ships results this way).
//
// An unmeasured run travels as its 2^n probabilities, little-endian doubles
// bit for bit; a measured one as its measured classical bits, each qubit's
// last classical bit and the observed outcomes. Parts that come back are
// checked in full: a result rebuilt from them reads out exactly as the run's
// own, or they are refused with ValueError "malformed result: ...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex3/simulator.hpp"

namespace tarvex3 {

// The parts of a result as a sender wrote them. Numbers are 64-bit so that
// any value can be checked; a caller that cannot represent a value passes a
// negative one, which every range refuses.
struct RawResult {
    std::int64_t n_qubits = 0;
    std::int64_t shots = 0;
    bool measured = false;
    std::string_view probs;  // unmeasured: 8 bytes per probability
    std::vector<std::int64_t> cbits;
    std::vector<std::pair<std::int64_t, std::int64_t>> qubit_cbit;
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;  // (pattern over cbits, shots)
};

// Throws ValueError "malformed result: <what>".
[[noreturn]] void malformed_result(const std::string& what);

// The probabilities of an unmeasured result as little-endian doubles.
std::string probs_to_bytes(const Buffer<double>& probs);

// The result the parts describe; ValueError "malformed result: ..." for parts
// no run could give (values out of range, sizes that do not match, lists out
// of order, counts that do not add up to the shots).
RunResult result_from_raw(const RawResult& raw);

}  // namespace tarvex3

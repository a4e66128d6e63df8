// tarvex3 engine: running programs.
//
// A program without measurements is simulated once and keeps its exact
// probabilities, computed in the state's own buffer. A program whose
// measurements all stand at the end (no gate touches a measured qubit
// afterwards) is simulated once and its shots are drawn from the final state
// without a table of its distribution. Only a program that measures in the
// middle is simulated shot by shot, from the state just before its first
// measurement, kept once.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarvex3/circuit.hpp"
#include "tarvex3/limits.hpp"
#include "tarvex3/statevector.hpp"

namespace tarvex3 {

class RunResult {
public:
    int n_qubits = 0;
    int shots = 0;
    bool measured = false;
    int threads = 1;  // for reading the distribution of a large state
    // The run's memory limit, which also bounds the distributions read from it.
    std::uint64_t memory_limit = kDefaultMemoryLimit;

    // Unmeasured programs: |a_i|^2 of all 2^n basis states.
    Buffer<double> probs;

    // Measured programs: classical bits measured (ascending), each qubit's
    // classical bit (its last measurement), and the observed outcomes as
    // (pattern over `cbits`, bit j = cbits[j]; shots), ascending by pattern.
    std::vector<std::int32_t> cbits;
    std::vector<std::pair<Qubit, std::int32_t>> qubit_cbit;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;

    // What a read-out covers: the listed addresses, or, without a list
    // (nullopt), the default: every qubit of an unmeasured program, every
    // measured classical bit of a measured one, each bit as itself, in the
    // ascending order the counts use. A listed address of a measured program
    // stands for the classical bit that qubit was last measured into, or for
    // the classical bit of that number when the qubit was not measured.
    using Addresses = std::optional<std::vector<Qubit>>;
    // The number of bits a read-out of the addresses spells.
    std::size_t width(const Addresses& addresses) const;

    // Marginal distribution over the addresses (first listed least
    // significant): exact for unmeasured programs, relative frequencies of the
    // observed outcomes for measured ones (as (value, frequency), ascending).
    // `marginal` lists all 2^k values: it first checks them against
    // `memory_limit`, with `extra_entry_bytes` more per entry for what the
    // caller builds from them (check_read_out alone checks without building).
    std::vector<double> marginal(const Addresses& addresses, std::uint64_t extra_entry_bytes = 0) const;
    void check_read_out(const Addresses& addresses, std::uint64_t extra_entry_bytes) const;
    std::vector<std::pair<std::uint64_t, double>> frequencies(const Addresses& addresses) const;

private:
    // Positions in `cbits` of the bits the addresses read.
    std::vector<int> cbit_positions(const Addresses& addresses) const;
    std::vector<std::pair<std::uint64_t, double>> frequencies_at(const std::vector<int>& positions) const;
};

// How a run of a program goes, known before it runs, and what it holds at
// its peak, besides buffers of a fixed small size: its state; a saved copy of
// the state when it measures in the middle and runs more than one shot; the
// counts of the outcomes it can see (at most min(shots, 2^bits)); and, when
// the shots are few against the outcomes, one sorted draw per shot.
struct RunPlan {
    enum class Kind { Unmeasured, MeasuredAtEnd, MeasuredMidway };
    Kind kind = Kind::Unmeasured;
    int n_qubits = 0;
    // MeasuredAtEnd: the distinct measured qubits, in the order of their first measurement.
    std::vector<Qubit> measured;
    int states = 1;
    std::uint64_t draws = 0;
    std::uint64_t outcomes = 0;
    std::uint64_t outcome_bytes = 0;

    // What the run holds at its peak, in bytes (the largest 64-bit value when
    // that does not fit).
    std::uint64_t peak_bytes() const;
    // Throws MemoryLimitError when the run would hold more than `limit_bytes`:
    // for a state alone "a state of N qubits needs ...", otherwise naming all
    // that the run holds.
    void check(std::uint64_t limit_bytes) const;
};

// Bytes the run keeps per outcome it counts: a pattern and its count at the
// end; in the middle also the node and bucket of the hash table that tallies
// the shots as they come.
inline constexpr std::uint64_t kCountBytes = 16;
inline constexpr std::uint64_t kTallyBytes = 64;

RunPlan plan_run(const Program& prog, int shots);

// Runs `prog` from |0...0> for `shots` shots. What the run will hold is
// checked against `memory_limit` (MemoryLimitError) before anything of the
// state's size is allocated.
RunResult run_program(const Program& prog, int shots, std::mt19937_64& rng, const ExecPolicy& policy,
                      std::uint64_t memory_limit);

// Bit string of `value` over `width` bits, bit 0 rightmost.
std::string bit_string(std::uint64_t value, int width);

}  // namespace tarvex3

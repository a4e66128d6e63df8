// tarvex3 engine: running programs.
//
// A program without measurements is simulated once and keeps its exact
// probabilities. A program whose measurements all stand at the end (no gate
// touches a measured qubit afterwards) is simulated once and its shots are
// drawn from the final distribution in one multinomial draw. Only a program
// that measures in the middle is simulated shot by shot, from a cached state
// taken just before its first measurement.
#pragma once

#include <cstdint>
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
    std::vector<double> probs;

    // Measured programs: classical bits measured (ascending), each qubit's
    // classical bit (its last measurement), and the observed outcomes as
    // (pattern over `cbits`, bit j = cbits[j]; shots), ascending by pattern.
    std::vector<std::int32_t> cbits;
    std::vector<std::pair<Qubit, std::int32_t>> qubit_cbit;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;

    // Marginal distribution over the listed qubits (first listed least
    // significant): exact for unmeasured programs, relative frequencies of the
    // observed outcomes for measured ones (as (value, frequency), ascending).
    // `marginal` lists all 2^k values: it first checks them against
    // `memory_limit`, with `extra_entry_bytes` more per entry for what the
    // caller builds from them (check_read_out alone checks without building).
    std::vector<double> marginal(const std::vector<Qubit>& qubits, std::uint64_t extra_entry_bytes = 0) const;
    void check_read_out(std::size_t k, std::uint64_t extra_entry_bytes) const;
    std::vector<std::pair<std::uint64_t, double>> frequencies(const std::vector<Qubit>& qubits) const;
    // All qubits of an unmeasured program, all measured bits of a measured one.
    std::vector<Qubit> default_addresses() const;

private:
    // Positions in `cbits` of the listed addresses (qubits mapped through their measurement).
    std::vector<int> cbit_positions(const std::vector<Qubit>& addresses) const;
};

// Draws `shots` samples from `probs` (normalised or not) as counts per index.
std::vector<std::uint64_t> sample_counts(const std::vector<double>& probs, std::uint64_t shots,
                                         std::mt19937_64& rng);

// Runs `prog` from |0...0> for `shots` shots. The memory is checked once, by
// the state as it is made (MemoryLimitError beyond `memory_limit`), before
// anything of the state's size is allocated.
RunResult run_program(const Program& prog, int shots, std::mt19937_64& rng, const ExecPolicy& policy,
                      std::uint64_t memory_limit);

// Bit string of `value` over `width` bits, bit 0 rightmost.
std::string bit_string(std::uint64_t value, int width);

}  // namespace tarvex3

// tarvex3 engine: the state vector.
//
// Amplitudes are complex doubles, index bit k being qubit k. A state checks
// its memory before allocating and carries the policy (threads, fusion) that
// every operation on it follows.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tarvex3/circuit.hpp"
#include "tarvex3/exec.hpp"

namespace tarvex3 {

// An aligned, uninitialised buffer of amplitudes (zeroing 2^n entries that are
// overwritten at once is wasted bandwidth).
class AmpBuffer {
public:
    AmpBuffer() = default;
    explicit AmpBuffer(std::size_t n);
    AmpBuffer(const AmpBuffer& o);
    AmpBuffer& operator=(const AmpBuffer& o);
    AmpBuffer(AmpBuffer&& o) noexcept;
    AmpBuffer& operator=(AmpBuffer&& o) noexcept;
    ~AmpBuffer();
    cplx* data() { return data_; }
    const cplx* data() const { return data_; }
    std::size_t size() const { return size_; }
    cplx& operator[](std::size_t i) { return data_[i]; }
    const cplx& operator[](std::size_t i) const { return data_[i]; }

private:
    cplx* data_ = nullptr;
    std::size_t size_ = 0;
};

class StateVector {
public:
    // |0...0> on n qubits; throws MemoryLimitError beyond `memory_limit` bytes.
    explicit StateVector(int n_qubits, std::uint64_t memory_limit = kDefaultMemoryLimit,
                         const ExecPolicy& policy = ExecPolicy());

    int n_qubits() const { return n_; }
    std::size_t dim() const { return amp_.size(); }
    const cplx* data() const { return amp_.data(); }
    // Writable amplitudes: what is known of the state is forgotten.
    cplx* data() {
        zero_qubits_ = 0;
        return amp_.data();
    }
    const ExecPolicy& policy() const { return policy_; }
    // Threads that operations on this state use.
    int threads() const { return threads_for(n_, policy_); }

    void reset();
    // Sets every amplitude to `value` (2^(-n/2): the equal superposition).
    void fill(cplx value);
    // Applies one gate (barriers are no-ops; measurements are not allowed here).
    void apply(const Op& op);
    // Applies every gate of the circuit in order (fused when the policy says so).
    void apply(const Circuit& c);
    // Applies the gates of `ops` in order, skipping measurements and barriers:
    // for programs whose measurements all come last.
    void apply_gates(const std::vector<Op>& ops);

    // Probabilities |a_i|^2 of all basis states.
    std::vector<double> probabilities() const;
    // Probability that qubit q reads 1.
    double prob_one(Qubit q) const;
    // Measures qubit q, collapses and renormalises; returns the outcome.
    int measure(Qubit q, std::mt19937_64& rng);

private:
    int n_;
    AmpBuffer amp_;
    ExecPolicy policy_;
    // Qubits known to read 0 in every amplitude (a bit each): all of them
    // after reset(), fewer as gates move them. Fused runs skip the parts of
    // the state where one of them is 1.
    std::uint64_t zero_qubits_ = 0;
};

// Throws ValueError when qubit `max_qubit` is outside a state of n qubits.
void check_fits(Qubit max_qubit, int n_qubits);
// Throws ValueError unless the states have as many qubits.
void check_same_size(const StateVector& a, const StateVector& b);

}  // namespace tarvex3

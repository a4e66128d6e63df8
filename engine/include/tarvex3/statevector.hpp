// tarvex3 engine: the state vector and its kernels.
//
// Amplitudes are complex doubles, index bit k being qubit k. Each kernel
// visits only the amplitudes whose controls are all 1: every control halves
// the work. Threads are a value passed in (`ExecPolicy`), used only above a
// size threshold, never a process-wide setting.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {

struct ExecPolicy {
    int threads = 0;              // 0: as many as the machine offers
    int parallel_threshold = 14;  // states of fewer qubits run on one thread
    bool fusion = true;           // merge runs of small gates before simulating
    int fusion_width = 4;         // largest number of qubits of a fused block
    int fusion_min_qubits = 9;    // smaller states apply gates as written (building blocks costs more)
};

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
    cplx* data() { return amp_.data(); }
    const ExecPolicy& policy() const { return policy_; }

    void reset();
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
    int threads_for_size() const;
    int n_;
    AmpBuffer amp_;
    ExecPolicy policy_;
};

// Kernels on a raw amplitude array of n qubits (used by StateVector and by passes).
namespace kernels {
void apply_op(cplx* amp, int n, const Op& op, int threads);
// The tensor product of one 2x2 matrix per target (factors[j] on targets[j], ascending, at most 6).
void apply_product(cplx* amp, int n, const QubitList& targets, const std::array<cplx, 4>* factors, int threads);
}

}  // namespace tarvex3

// tarvex3 engine: the state vector.
//
// Amplitudes are complex doubles, index bit k being qubit k. A state checks
// its memory before allocating and carries the policy (threads, fusion) that
// every operation on it follows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "tarvex3/circuit.hpp"
#include "tarvex3/exec.hpp"

namespace tarvex3 {

namespace detail {
// Allocates `bytes` aligned for the kernels (throws std::bad_alloc), and
// shrinks such an allocation to `bytes` in place where the system can.
void* buffer_alloc(std::size_t bytes);
void* buffer_shrink(void* p, std::size_t old_bytes, std::size_t bytes);
}  // namespace detail

// An aligned, uninitialised array (zeroing 2^n entries that are overwritten at
// once is wasted bandwidth), allocated with malloc's family so that its memory
// can be handed on as an array of another type (see reuse_as).
template <class T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t n) : data_(static_cast<T*>(detail::buffer_alloc(n * sizeof(T)))), size_(n) {}
    Buffer(const Buffer& o) : Buffer(o.size_) { std::copy(o.data_, o.data_ + size_, data_); }
    Buffer& operator=(const Buffer& o) {
        if (this != &o) *this = Buffer(o);
        return *this;
    }
    Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_;
            size_ = o.size_;
            o.data_ = nullptr;
            o.size_ = 0;
        }
        return *this;
    }
    ~Buffer() { std::free(data_); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    // This buffer's memory as an array of `n` entries of U, whose bytes the
    // caller has already written there: what lies beyond them goes back to
    // the system. This buffer is left empty.
    template <class U>
    Buffer<U> reuse_as(std::size_t n) && {
        Buffer<U> out;
        out.data_ = static_cast<U*>(detail::buffer_shrink(data_, size_ * sizeof(T), n * sizeof(U)));
        out.size_ = n;
        data_ = nullptr;
        size_ = 0;
        return out;
    }

private:
    template <class U>
    friend class Buffer;
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

using AmpBuffer = Buffer<cplx>;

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

    // The probabilities |a_i|^2 of all basis states, computed in the state's
    // own buffer, which then holds 8 bytes per probability: the other half
    // goes back to the system and the state is left empty (dim() == 0).
    Buffer<double> take_probabilities();
    // Takes on the amplitudes of `o`, a state of as many qubits, without allocating.
    void copy_from(const StateVector& o);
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

// tarvex3 engine: the circuit representation.
//
// A circuit is a flat list of operations. Every operation names its kind, its
// target qubits, its control qubits (it acts only where all of them are 1), up
// to three real parameters and an inverse flag. Composite circuits are flattened
// on append, so passes over a circuit (simulation, fusion, drawing, export)
// never recurse. Nothing here knows about Python.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex3 {

using cplx = std::complex<double>;
using Qubit = std::int32_t;

// Bad input: a negative address, the same qubit twice, sizes that do not match.
struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// A state that would need more memory than the limit allows.
struct MemoryLimitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class GateKind : std::uint8_t {
    I, H, X, Y, Z, S, T, U1, U2, U3, RX, RY, RZ,
    SWAP,     // two targets
    MATRIX,   // dense unitary on 1..kMaxMatrixQubits targets (made by passes, not by users)
    BARRIER,  // no effect; its qubits are the targets
    MEASURE,  // target qubit into classical bit `cbit`
};

inline constexpr int kMaxMatrixQubits = 6;

// A short list of qubit addresses stored inline up to N entries.
class QubitList {
public:
    QubitList() = default;
    QubitList(std::initializer_list<Qubit> qs) {
        for (Qubit q : qs) push_back(q);
    }
    void push_back(Qubit q) {
        if (size_ < kInline) {
            inline_[size_] = q;
        } else {
            if (size_ == kInline) heap_.assign(inline_.begin(), inline_.end());
            heap_.push_back(q);
        }
        ++size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Qubit operator[](std::size_t i) const { return size_ <= kInline ? inline_[i] : heap_[i]; }
    const Qubit* begin() const { return size_ <= kInline ? inline_.data() : heap_.data(); }
    const Qubit* end() const { return begin() + size_; }
    bool contains(Qubit q) const {
        for (Qubit x : *this)
            if (x == q) return true;
        return false;
    }
    void clear() {
        size_ = 0;
        heap_.clear();
    }
    bool operator==(const QubitList& o) const {
        if (size_ != o.size_) return false;
        for (std::size_t i = 0; i < size_; ++i)
            if ((*this)[i] != o[i]) return false;
        return true;
    }

private:
    static constexpr std::size_t kInline = 3;
    std::array<Qubit, kInline> inline_{};
    std::vector<Qubit> heap_;
    std::uint32_t size_ = 0;
};

struct Op {
    GateKind kind = GateKind::I;
    bool dagger = false;
    QubitList targets;
    QubitList controls;
    std::array<double, 3> params{0.0, 0.0, 0.0};
    std::int32_t cbit = -1;             // MEASURE only
    std::vector<cplx> matrix;           // MATRIX only: row-major 2^k x 2^k over `targets` (targets[0] least significant)

    // Highest qubit address the operation touches, -1 if none.
    Qubit max_qubit() const;
};

// Gate names as users write them, and the number of parameters they take.
const char* gate_name(GateKind k);
int gate_param_count(GateKind k);

// Validates addresses (non-negative, pairwise distinct across targets and controls).
void validate_op(const Op& op);

// Factories for the user-facing gates; they validate their addresses.
Op make_gate(GateKind kind, std::initializer_list<Qubit> targets, std::initializer_list<double> params = {});
Op make_barrier(const std::vector<Qubit>& qubits);
Op make_measure(Qubit q, std::int32_t cbit);

class Circuit {
public:
    const std::vector<Op>& ops() const { return ops_; }
    bool empty() const { return ops_.empty(); }
    std::size_t size() const { return ops_.size(); }
    void reserve(std::size_t n) { ops_.reserve(n); }

    void append(const Op& op);
    void append(Op&& op);
    void append(const Circuit& c);

    // Highest qubit address used, -1 for an empty circuit; same for classical bits.
    Qubit max_qubit() const { return max_qubit_; }
    std::int32_t max_cbit() const { return max_cbit_; }
    bool has_measure() const { return n_measure_ > 0; }

    // The inverse circuit: reversed order, every operation inverted.
    Circuit dagger() const;
    // Every operation additionally controlled on `controls` (all must be 1).
    // Barriers are kept unchanged. Throws ValueError when a control is also
    // used by an operation or listed twice.
    Circuit controlled(const std::vector<Qubit>& controls) const;

private:
    void note(const Op& op);
    std::vector<Op> ops_;
    Qubit max_qubit_ = -1;
    std::int32_t max_cbit_ = -1;
    std::size_t n_measure_ = 0;
};

// A program: a circuit that may hold measurements, with an optional declared
// size. A sized program rejects addresses outside 0..n-1.
class Program {
public:
    Program() = default;
    explicit Program(int n_qubits) : declared_(n_qubits) {}

    bool sized() const { return declared_ >= 0; }
    int declared_size() const { return declared_; }
    const Circuit& circuit() const { return circuit_; }

    void append(const Op& op);
    void append(const Circuit& c);
    void append(const Program& p);

    // Qubits and classical bits that a run needs.
    int n_qubits() const;
    int n_cbits() const;

private:
    void check_range(Qubit max_q, std::int32_t max_c) const;
    int declared_ = -1;
    Circuit circuit_;
};

// Bytes a state of n qubits takes, as a decimal string (exact for any n).
std::string state_bytes_string(int n_qubits);
// Throws MemoryLimitError when 16 * 2^n bytes exceed `limit_bytes`.
void check_memory(int n_qubits, std::uint64_t limit_bytes);

inline constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t(1) << 33;  // 8 GiB: 29 qubits

}  // namespace tarvex3

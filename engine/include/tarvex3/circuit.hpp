// tarvex3 engine: circuits and programs.
//
// A circuit is a flat list of operations. Composite circuits are flattened on
// append, so passes over a circuit (simulation, fusion, drawing, export) never
// recurse. Nothing here knows about Python.
#pragma once

#include <cstdint>
#include <vector>

#include "tarvex3/operation.hpp"

namespace tarvex3 {

class Circuit {
public:
    const std::vector<Op>& ops() const { return ops_; }
    std::size_t size() const { return ops_.size(); }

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

}  // namespace tarvex3

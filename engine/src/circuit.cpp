// tarvex3 engine: circuits and programs.
#include "tarvex3/circuit.hpp"

#include <algorithm>
#include <string>

namespace tarvex3 {

// Keeps the running maxima and the measurement count in step with each op as it arrives;
// append(const Circuit&) merges the other circuit's totals instead of calling this per op.
void Circuit::note(const Op& op) {
    max_qubit_ = std::max(max_qubit_, op.max_qubit());
    if (op.kind == GateKind::MEASURE) {
        ++n_measure_;
        max_cbit_ = std::max(max_cbit_, op.cbit);
    }
}

void Circuit::append(const Op& op) {
    note(op);
    ops_.push_back(op);
}

void Circuit::append(Op&& op) {
    note(op);
    ops_.push_back(std::move(op));
}

void Circuit::append(const Circuit& c) {
    // Inserting ops_ into itself from its own range would read from a vector that may reallocate
    // during the insert, so a copy is taken first and appended instead.
    if (&c == this) {
        Circuit copy = c;
        append(copy);
        return;
    }
    // Taking the maxima and adding the count gives the same totals note() would reach op by op,
    // without rescanning the appended ops.
    ops_.insert(ops_.end(), c.ops_.begin(), c.ops_.end());
    max_qubit_ = std::max(max_qubit_, c.max_qubit_);
    max_cbit_ = std::max(max_cbit_, c.max_cbit_);
    n_measure_ += c.n_measure_;
}

Circuit Circuit::dagger() const {
    if (has_measure()) throw ValueError("a circuit holding measurements has no inverse");
    Circuit out;
    out.ops_.reserve(ops_.size());
    // Walks the ops backwards and flips each dagger flag, so [A, B] becomes [B†, A†]; barriers
    // keep their flag.
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
        Op op = *it;
        if (op.kind != GateKind::BARRIER) op.dagger = !op.dagger;
        out.ops_.push_back(std::move(op));
    }
    // Only max_qubit_ is carried over, since has_measure() was just checked false.
    out.max_qubit_ = max_qubit_;
    return out;
}

Circuit Circuit::controlled(const std::vector<Qubit>& controls) const {
    if (has_measure()) throw ValueError("a circuit holding measurements cannot be controlled");
    // Each control must be a valid address and appear once; the pairwise scan is quadratic in the
    // number of controls.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        check_address(controls[i]);
        for (std::size_t j = 0; j < i; ++j)
            if (controls[j] == controls[i])
                throw ValueError("control qubit " + std::to_string(controls[i]) + " is listed twice");
    }
    Circuit out;
    out.ops_.reserve(ops_.size());
    for (const Op& src : ops_) {
        Op op = src;
        if (op.kind != GateKind::BARRIER) {
            for (Qubit c : controls) {
                // A control that an op already uses as target or control throws, naming the op's
                // gate; barriers get no controls.
                if (op.targets.contains(c) || op.controls.contains(c))
                    throw ValueError("qubit " + std::to_string(c) + " is used twice in one " + gate_name(op.kind) +
                                     " gate");
                op.controls.push_back(c);
            }
        }
        // out.append runs note() on each op, so out's totals are computed from the ops with their
        // added controls.
        out.append(std::move(op));
    }
    return out;
}

void Program::check_range(Qubit max_q, std::int32_t max_c) const {
    // An unsized program accepts any address; a sized one uses declared_ as the bound for both
    // qubits and classical bits, so with declared_ 3, qubit 3 or classical bit 3 throws, while -1
    // always passes.
    if (!sized()) return;
    if (max_q >= declared_)
        throw ValueError("qubit address " + std::to_string(max_q) + " is outside the program's " +
                         std::to_string(declared_) + " qubits");
    if (max_c >= declared_)
        throw ValueError("classical bit address " + std::to_string(max_c) + " is outside the program's " +
                         std::to_string(declared_) + " classical bits");
}

void Program::append(const Op& op) {
    // Non-measurement ops pass -1, so only measurements are checked against the classical bits.
    check_range(op.max_qubit(), op.kind == GateKind::MEASURE ? op.cbit : -1);
    circuit_.append(op);
}

void Program::append(const Circuit& c) {
    // The check comes before the append, so a failing append leaves the program unchanged.
    check_range(c.max_qubit(), c.max_cbit());
    circuit_.append(c);
}

// Goes through append(const Circuit&), so the other program's ops are checked against this
// program's size.
void Program::append(const Program& p) { append(p.circuit_); }

// Unsized: highest address plus one, so a highest qubit 4 gives 5.
int Program::n_qubits() const { return sized() ? declared_ : circuit_.max_qubit() + 1; }

int Program::n_cbits() const { return sized() ? declared_ : circuit_.max_cbit() + 1; }

}  // namespace tarvex3

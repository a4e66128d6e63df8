// tarvex3 engine: circuits and programs.
#include "tarvex3/circuit.hpp"

#include <algorithm>

namespace tarvex3 {

Qubit Op::max_qubit() const {
    Qubit m = -1;
    for (Qubit q : targets) m = std::max(m, q);
    for (Qubit q : controls) m = std::max(m, q);
    return m;
}

const char* gate_name(GateKind k) {
    switch (k) {
        case GateKind::I: return "I";
        case GateKind::H: return "H";
        case GateKind::X: return "X";
        case GateKind::Y: return "Y";
        case GateKind::Z: return "Z";
        case GateKind::S: return "S";
        case GateKind::T: return "T";
        case GateKind::U1: return "U1";
        case GateKind::U2: return "U2";
        case GateKind::U3: return "U3";
        case GateKind::RX: return "RX";
        case GateKind::RY: return "RY";
        case GateKind::RZ: return "RZ";
        case GateKind::SWAP: return "SWAP";
        case GateKind::MATRIX: return "MATRIX";
        case GateKind::BARRIER: return "BARRIER";
        case GateKind::MEASURE: return "MEASURE";
    }
    return "?";
}

int gate_param_count(GateKind k) {
    switch (k) {
        case GateKind::U1:
        case GateKind::RX:
        case GateKind::RY:
        case GateKind::RZ: return 1;
        case GateKind::U2: return 2;
        case GateKind::U3: return 3;
        default: return 0;
    }
}

namespace {

void check_address(Qubit q) {
    if (q < 0) throw ValueError("qubit address must be non-negative, got " + std::to_string(q));
}

}  // namespace

void validate_op(const Op& op) {
    const std::size_t n = op.targets.size() + op.controls.size();
    Qubit seen[64];
    std::size_t k = 0;
    std::vector<Qubit> big;
    auto visit = [&](Qubit q) {
        check_address(q);
        if (n <= 64) {
            for (std::size_t i = 0; i < k; ++i)
                if (seen[i] == q)
                    throw ValueError("qubit " + std::to_string(q) + " is used twice in one " +
                                     gate_name(op.kind) + " gate");
            seen[k++] = q;
        } else {
            big.push_back(q);
        }
    };
    if (op.kind == GateKind::BARRIER) {
        for (Qubit q : op.targets) check_address(q);
        return;
    }
    for (Qubit q : op.targets) visit(q);
    for (Qubit q : op.controls) visit(q);
    // Long control lists (read from text, say) are checked by sorting, not pairwise.
    std::sort(big.begin(), big.end());
    const auto twice = std::adjacent_find(big.begin(), big.end());
    if (twice != big.end())
        throw ValueError("qubit " + std::to_string(*twice) + " is used twice in one " + gate_name(op.kind) + " gate");
    if (op.kind == GateKind::MEASURE && op.cbit < 0)
        throw ValueError("classical bit address must be non-negative, got " + std::to_string(op.cbit));
}

Op make_gate(GateKind kind, std::initializer_list<Qubit> targets, std::initializer_list<double> params) {
    Op op;
    op.kind = kind;
    for (Qubit q : targets) op.targets.push_back(q);
    std::size_t i = 0;
    for (double p : params) op.params[i++] = p;
    validate_op(op);
    return op;
}

Op make_barrier(const std::vector<Qubit>& qubits) {
    Op op;
    op.kind = GateKind::BARRIER;
    for (Qubit q : qubits) op.targets.push_back(q);
    validate_op(op);
    return op;
}

Op make_measure(Qubit q, std::int32_t cbit) {
    Op op;
    op.kind = GateKind::MEASURE;
    op.targets.push_back(q);
    op.cbit = cbit;
    validate_op(op);
    return op;
}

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
    if (&c == this) {
        Circuit copy = c;
        append(copy);
        return;
    }
    ops_.insert(ops_.end(), c.ops_.begin(), c.ops_.end());
    max_qubit_ = std::max(max_qubit_, c.max_qubit_);
    max_cbit_ = std::max(max_cbit_, c.max_cbit_);
    n_measure_ += c.n_measure_;
}

Circuit Circuit::dagger() const {
    if (has_measure()) throw ValueError("a circuit holding measurements has no inverse");
    Circuit out;
    out.ops_.reserve(ops_.size());
    for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
        Op op = *it;
        if (op.kind != GateKind::BARRIER) op.dagger = !op.dagger;
        out.ops_.push_back(std::move(op));
    }
    out.max_qubit_ = max_qubit_;
    return out;
}

Circuit Circuit::controlled(const std::vector<Qubit>& controls) const {
    if (has_measure()) throw ValueError("a circuit holding measurements cannot be controlled");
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
                if (op.targets.contains(c) || op.controls.contains(c))
                    throw ValueError("qubit " + std::to_string(c) + " is used twice in one " + gate_name(op.kind) +
                                     " gate");
                op.controls.push_back(c);
            }
        }
        out.append(std::move(op));
    }
    return out;
}

void Program::check_range(Qubit max_q, std::int32_t max_c) const {
    if (!sized()) return;
    if (max_q >= declared_)
        throw ValueError("qubit address " + std::to_string(max_q) + " is outside the program's " +
                         std::to_string(declared_) + " qubits");
    if (max_c >= declared_)
        throw ValueError("classical bit address " + std::to_string(max_c) + " is outside the program's " +
                         std::to_string(declared_) + " classical bits");
}

void Program::append(const Op& op) {
    check_range(op.max_qubit(), op.kind == GateKind::MEASURE ? op.cbit : -1);
    circuit_.append(op);
}

void Program::append(const Circuit& c) {
    check_range(c.max_qubit(), c.max_cbit());
    circuit_.append(c);
}

void Program::append(const Program& p) { append(p.circuit_); }

int Program::n_qubits() const { return sized() ? declared_ : circuit_.max_qubit() + 1; }

int Program::n_cbits() const { return sized() ? declared_ : circuit_.max_cbit() + 1; }

std::string state_bytes_string(int n_qubits) {
    // 16 * 2^n in decimal, by repeated doubling of a digit string.
    std::string digits = "61";  // little-endian "16"
    for (int i = 0; i < n_qubits; ++i) {
        int carry = 0;
        for (char& d : digits) {
            int v = (d - '0') * 2 + carry;
            d = static_cast<char>('0' + v % 10);
            carry = v / 10;
        }
        if (carry) digits.push_back(static_cast<char>('0' + carry));
    }
    return std::string(digits.rbegin(), digits.rend());
}

void check_memory(int n_qubits, std::uint64_t limit_bytes) {
    const bool over = n_qubits >= 59 || (std::uint64_t(16) << n_qubits) > limit_bytes;
    if (over)
        throw MemoryLimitError("a state of " + std::to_string(n_qubits) + " qubits needs " +
                               state_bytes_string(n_qubits) + " bytes, more than the limit of " +
                               std::to_string(limit_bytes) + " bytes (raise `memory_limit` to allow it)");
}

}  // namespace tarvex3

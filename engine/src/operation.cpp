// tarvex3 engine: operations and their validation.
#include "tarvex3/operation.hpp"

#include <algorithm>
#include <string>

namespace tarvex3 {

// Returns the largest qubit among targets and controls, or -1 when both lists are empty.
Qubit Op::max_qubit() const {
    Qubit m = -1;
    for (Qubit q : targets) m = std::max(m, q);
    for (Qubit q : controls) m = std::max(m, q);
    return m;
}

void check_address(Qubit q) {
    if (q < 0) throw ValueError("qubit address must be non-negative, got " + std::to_string(q));
}

// Checks that every qubit is non-negative, that no qubit appears twice across targets and controls
// together, and that a measurement has a non-negative classical bit. When name is null it defaults
// to gate_name(op.kind), which is used only in error messages.
void validate_op(const Op& op, const char* name) {
    if (!name) name = gate_name(op.kind);
    const std::size_t n = op.targets.size() + op.controls.size();
    Qubit seen[64];
    std::size_t k = 0;
    std::vector<Qubit> big;
    auto visit = [&](Qubit q) {
        check_address(q);
        // With at most 64 qubits in total, duplicates are found pairwise in the fixed `seen`
        // array, which therefore never overflows. Larger operations collect their qubits in `big`
        // for sorting instead.
        if (n <= 64) {
            for (std::size_t i = 0; i < k; ++i)
                if (seen[i] == q)
                    throw ValueError("qubit " + std::to_string(q) + " is used twice in one " + name + " gate");
            seen[k++] = q;
        } else {
            big.push_back(q);
        }
    };
    // A barrier only needs valid addresses: it may list a qubit more than once, so it returns
    // before the duplicate checks.
    if (op.kind == GateKind::BARRIER) {
        for (Qubit q : op.targets) check_address(q);
        return;
    }
    for (Qubit q : op.targets) visit(q);
    for (Qubit q : op.controls) visit(q);
    // Long control lists (read from text, say) are checked by sorting, not pairwise.
    std::sort(big.begin(), big.end());
    // Once `big` is sorted, any duplicate sits next to its twin. When n <= 64, `big` stays empty
    // and this finds nothing.
    const auto twice = std::adjacent_find(big.begin(), big.end());
    if (twice != big.end())
        throw ValueError("qubit " + std::to_string(*twice) + " is used twice in one " + name + " gate");
    if (op.kind == GateKind::MEASURE && op.cbit < 0)
        throw ValueError("classical bit address must be non-negative, got " + std::to_string(op.cbit));
}

// Copies params into op.params in the order given, then validates, so a gate with a negative or
// repeated qubit throws here.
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

}  // namespace tarvex3

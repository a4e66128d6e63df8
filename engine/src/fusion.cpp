// tarvex3 engine: gate fusion.
//
// Operations are gathered into blocks. An operation joins the block that last
// touched its qubits when that block is the only one that did (so the move
// past every later block is a move past gates on other qubits) and the block
// stays narrow enough. Controls shared by every operation of a block, and
// targeted by none, stay controls of the fused operation instead of widening
// its matrix: a run of controlled gates with one common control (a controlled
// iterate repeated many times) becomes one controlled dense operation.
//
// A block of one operation is emitted unchanged, so lone diagonal and
// permutation gates keep their cheap kernels. A block of one-qubit gates
// without controls is a tensor product: it keeps one 2x2 factor per qubit
// (its kernel costs 2 products per qubit and amplitude, a dense one 2^k). A block of several becomes a
// MATRIX operation whose matrix is the product of its operations, built by
// applying each operation to the rows of the identity with the ordinary
// kernels (the rows are a small state of 2k qubits).
#include "tarvex3/fusion.hpp"

#include <algorithm>

#include "tarvex3/gates.hpp"
#include "tarvex3/statevector.hpp"

namespace tarvex3 {

namespace {

using Mask = std::uint64_t;

inline Mask bit(Qubit q) { return Mask(1) << q; }

Mask mask_of(const QubitList& qs) {
    Mask m = 0;
    for (Qubit q : qs) m |= bit(q);
    return m;
}

inline int popcount(Mask m) { return __builtin_popcountll(m); }

struct Block {
    std::uint32_t first = 0, last = 0;  // operations, chained through `next`
    std::uint32_t count = 0;
    Mask qubits = 0;                    // every qubit touched
    Mask targets = 0;                   // qubits some operation targets
    Mask shared_controls = ~Mask(0);    // controls of every operation so far
    bool product = true;                // one-qubit gates without controls only
    Mask common() const { return shared_controls & ~targets; }
    Mask matrix_qubits() const { return qubits & ~common(); }
};

// The matrix of a block over `mq` (ascending qubits, first least significant).
std::vector<cplx> block_matrix(const std::vector<Op>& in, const std::vector<std::uint32_t>& next, const Block& b,
                               Mask mq) {
    Qubit local[64];
    int k = 0;
    for (Mask r = mq; r; r &= r - 1) local[__builtin_ctzll(r)] = static_cast<Qubit>(k++);
    const std::size_t dt = std::size_t(1) << k;
    std::vector<cplx> m(dt * dt, cplx(0, 0));
    for (std::size_t i = 0; i < dt; ++i) m[i * dt + i] = 1;
    const Mask common = b.common();
    // Row-major: the row index occupies the high k bits of the 2k-bit index.
    for (std::uint32_t idx = b.first;; idx = next[idx]) {
        const Op& op = in[idx];
        Op r;
        r.kind = op.kind;
        r.dagger = op.dagger;
        r.params = op.params;
        for (Qubit q : op.targets) r.targets.push_back(local[q] + k);
        for (Qubit q : op.controls)
            if (!(common & bit(q))) r.controls.push_back(local[q] + k);
        if (op.kind == GateKind::MATRIX) r.matrix = op.matrix;
        kernels::apply_op(m.data(), 2 * k, r, 1);
        if (idx == b.last) break;
    }
    return m;
}

bool product_kind(const Op& op) {
    return op.controls.empty() && op.targets.size() == 1 && op.kind != GateKind::MATRIX &&
           op.kind != GateKind::SWAP;
}

Mat2 mul(const Mat2& a, const Mat2& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

void emit(const std::vector<Op>& in, const std::vector<std::uint32_t>& next, const Block& b,
          std::vector<FusedOp>& out) {
    if (b.count == 1) {
        out.push_back(FusedOp{in[b.first], {}});
        return;
    }
    const Mask mq = b.matrix_qubits();
    FusedOp f;
    f.op.kind = GateKind::MATRIX;
    for (Mask r = mq; r; r &= r - 1) f.op.targets.push_back(__builtin_ctzll(r));
    if (b.product && popcount(mq) > 1) {
        Qubit local[64];
        int k = 0;
        for (Mask r = mq; r; r &= r - 1) local[__builtin_ctzll(r)] = static_cast<Qubit>(k++);
        f.factors.assign(static_cast<std::size_t>(k), Mat2{1, 0, 0, 1});
        for (std::uint32_t idx = b.first;; idx = next[idx]) {
            const Op& op = in[idx];
            Mat2& m = f.factors[static_cast<std::size_t>(local[op.targets[0]])];
            m = mul(single_qubit_matrix(op), m);
            if (idx == b.last) break;
        }
        out.push_back(std::move(f));
        return;
    }
    for (Mask r = b.common(); r; r &= r - 1) f.op.controls.push_back(__builtin_ctzll(r));
    f.op.matrix = block_matrix(in, next, b, mq);
    out.push_back(std::move(f));
}

}  // namespace

std::vector<FusedOp> fuse(const std::vector<Op>& ops, int max_width) {
    std::vector<FusedOp> out;
    const int width = std::min(max_width, kMaxMatrixQubits);
    bool fusable = width >= 1;
    for (const Op& op : ops)
        if (op.max_qubit() >= 64 || op.kind == GateKind::MEASURE) fusable = false;
    if (!fusable) {
        out.reserve(ops.size());
        for (const Op& op : ops)
            if (op.kind != GateKind::BARRIER) out.push_back(FusedOp{op, {}});
        return out;
    }

    std::vector<Block> blocks;
    std::vector<std::uint32_t> next(ops.size(), 0);
    int latest[64];  // per qubit: the newest block touching it, -1 for none
    std::fill(std::begin(latest), std::end(latest), -1);
    // How many of the newest blocks an operation that touches none of their
    // qubits may join (moving it earlier past blocks on other qubits only).
    constexpr int kLookBack = 8;

    auto fits = [&](const Block& b, Mask q, Mask t, Mask c, bool product) {
        const Mask qubits = b.qubits | q, targets = b.targets | t, shared = b.shared_controls & c;
        const int limit = b.product && product ? std::max(width, kMaxProductQubits) : width;
        return popcount(qubits & ~(shared & ~targets)) <= limit;
    };
    auto join = [&](int id, std::uint32_t i, Mask q, Mask t, Mask c, bool product) {
        Block& b = blocks[static_cast<std::size_t>(id)];
        b.product = b.product && product;
        b.qubits |= q;
        b.targets |= t;
        b.shared_controls &= c;
        next[b.last] = i;
        b.last = i;
        ++b.count;
        for (Mask r = q; r; r &= r - 1) latest[__builtin_ctzll(r)] = id;
    };

    for (std::uint32_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        if (op.kind == GateKind::BARRIER) continue;
        if (op.kind == GateKind::I) continue;  // the identity, controlled or not
        const Mask t = mask_of(op.targets), c = mask_of(op.controls), q = t | c;
        const bool product = product_kind(op);

        // The operation must stay after the newest block touching its qubits;
        // it may join that block, or any newer one (those share no qubit with it).
        int newest = -1;
        for (Mask r = q; r; r &= r - 1) newest = std::max(newest, latest[__builtin_ctzll(r)]);
        int chosen = -1;
        const int nblocks = static_cast<int>(blocks.size());
        if (newest >= 0 && fits(blocks[static_cast<std::size_t>(newest)], q, t, c, product)) chosen = newest;
        for (int id = nblocks - 1; chosen < 0 && id > newest && id >= nblocks - kLookBack; --id) {
            if (fits(blocks[static_cast<std::size_t>(id)], q, t, c, product)) {
                chosen = id;
                break;
            }
        }
        if (chosen >= 0) {
            join(chosen, i, q, t, c, product);
            continue;
        }
        Block nb;
        nb.first = nb.last = i;
        nb.count = 1;
        nb.qubits = q;
        nb.targets = t;
        nb.shared_controls = c;
        nb.product = product;
        blocks.push_back(nb);
        const int id = static_cast<int>(blocks.size()) - 1;
        for (Mask r = q; r; r &= r - 1) latest[__builtin_ctzll(r)] = id;
    }

    out.reserve(blocks.size());
    for (const Block& b : blocks) emit(ops, next, b, out);
    return out;
}

void apply_fused(cplx* amp, int n, const std::vector<FusedOp>& ops, int threads) {
    for (const FusedOp& f : ops) {
        if (f.factors.empty())
            kernels::apply_op(amp, n, f.op, threads);
        else
            kernels::apply_product(amp, n, f.op.targets, f.factors.data(), threads);
    }
}

}  // namespace tarvex3

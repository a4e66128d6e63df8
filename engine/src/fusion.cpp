// tarvex3 engine: gate fusion.
//
// First, w consecutive copies of one short window of operations (the
// controlled iterates of amplitude estimation) that fits a dense block become
// one operation: the w-th power of the window's product, found by squaring.
//
// Operations are then gathered into blocks. An operation joins the block that last
// touched its qubits when that block is the only one that did (so the move
// past every later block is a move past gates on other qubits) and the block
// stays narrow enough. Controls shared by every operation of a block, and
// targeted by none, stay controls of the fused operation instead of widening
// its matrix: a run of controlled gates with one common control (a controlled
// iterate repeated many times) becomes one controlled dense operation.
//
// A block of one operation is emitted unchanged, so lone diagonal and
// permutation gates keep their cheap kernels; so is every operation of a block
// whose fused kernel would cost more than its operations (the cost model below). A block of one-qubit gates
// without controls is a tensor product: it keeps one 2x2 factor per qubit
// (its kernel costs 2 products per qubit and amplitude, a dense one 2^k). A block of several becomes a
// MATRIX operation whose matrix is the product of its operations, built by
// applying each operation to the rows of the identity with the ordinary
// kernels (the rows are a small state of 2k qubits).
#include "tarvex3/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvex3/kernels.hpp"
#include "tarvex3/limits.hpp"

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

// An operation of the input, applied as it stands.
FusedOp as_written(const Op& op) {
    FusedOp f;
    f.op = op;
    return f;
}

struct Block {
    std::uint32_t first = 0, last = 0;  // operations, chained through `next`
    std::uint32_t count = 0;
    Mask qubits = 0;                    // every qubit touched
    Mask targets = 0;                   // qubits some operation targets
    Mask shared_controls = ~Mask(0);    // controls of every operation so far
    bool product = true;                // one-qubit gates without controls only
    bool flips = true;                  // uncontrolled X gates only
    bool diagonal = true;               // diagonal gates only
    Mask common() const { return shared_controls & ~targets; }
    Mask matrix_qubits() const { return qubits & ~common(); }
};

// The product of `ops[0..count)` (applied in that order) over the qubits `mq`
// (ascending, first least significant); controls in `common` are left out.
std::vector<cplx> range_matrix(const Op* const* ops, std::size_t count, Mask mq, Mask common) {
    Qubit local[64];
    int k = 0;
    for (Mask r = mq; r; r &= r - 1) local[__builtin_ctzll(r)] = static_cast<Qubit>(k++);
    const std::size_t dt = std::size_t(1) << k;
    std::vector<cplx> m(dt * dt, cplx(0, 0));
    for (std::size_t i = 0; i < dt; ++i) m[i * dt + i] = 1;
    // Row-major: the row index occupies the high k bits of the 2k-bit index.
    for (std::size_t i = 0; i < count; ++i) {
        const Op& op = *ops[i];
        Op r;
        r.kind = op.kind;
        r.dagger = op.dagger;
        r.params = op.params;
        for (Qubit q : op.targets) r.targets.push_back(local[q] + k);
        for (Qubit q : op.controls)
            if (!(common & bit(q))) r.controls.push_back(local[q] + k);
        if (op.kind == GateKind::MATRIX) r.matrix = op.matrix;
        kernels::apply_op(m.data(), 2 * k, r, 1);
    }
    return m;
}

std::vector<cplx> block_matrix(const std::vector<Op>& in, const std::vector<std::uint32_t>& next, const Block& b,
                               Mask mq) {
    std::vector<const Op*> list;
    list.reserve(b.count);
    for (std::uint32_t idx = b.first;; idx = next[idx]) {
        list.push_back(&in[idx]);
        if (idx == b.last) break;
    }
    return range_matrix(list.data(), list.size(), mq, b.common());
}

// ---- repeated windows: w copies of the same few operations become one
// operation, the w-th power of their product (computed by squaring).

bool same_op(const Op& a, const Op& b) {
    return a.kind == b.kind && a.dagger == b.dagger && a.targets == b.targets && a.controls == b.controls &&
           a.params == b.params && a.matrix == b.matrix;
}

std::uint64_t op_hash(const Op& op) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(static_cast<std::uint64_t>(op.kind));
    mix(op.dagger);
    for (Qubit q : op.targets) mix(static_cast<std::uint64_t>(q) + 1);
    mix(0xff);
    for (Qubit q : op.controls) mix(static_cast<std::uint64_t>(q) + 1);
    for (double p : op.params) {
        std::uint64_t bits;
        std::memcpy(&bits, &p, sizeof bits);
        mix(bits);
    }
    mix(op.matrix.size());
    return h;
}

std::vector<cplx> matmul(const std::vector<cplx>& a, const std::vector<cplx>& b, std::size_t dt) {
    std::vector<cplx> c(dt * dt, cplx(0, 0));
    for (std::size_t i = 0; i < dt; ++i)
        for (std::size_t k = 0; k < dt; ++k) {
            const cplx v = a[i * dt + k];
            for (std::size_t j = 0; j < dt; ++j) c[i * dt + j] += v * b[k * dt + j];
        }
    return c;
}

std::vector<cplx> matpow(std::vector<cplx> base, std::uint64_t e, std::size_t dt) {
    std::vector<cplx> result;
    while (e) {
        if (e & 1) result = result.empty() ? base : matmul(base, result, dt);
        e >>= 1;
        if (e) base = matmul(base, base, dt);
    }
    return result;
}

constexpr std::size_t kMaxPeriod = 64;

// Replaces runs of repeated windows that fit one dense block; returns false
// (and leaves `out` alone) when there are none. Linear in the operations: at
// each position a window is compared with its next copy only (at most
// kMaxPeriod lengths, each compared once its first hash matches), and the
// copies are counted only for a window that fits, whose run is then skipped.
// (Counting them before the width check rescanned the rest of a long run of
// wide layers at every position: 76k gates took 22 s.)
bool collapse_repeats(const std::vector<Op>& ops, int width, std::vector<Op>& out) {
    const std::size_t n = ops.size();
    if (n < 4) return false;
    std::vector<std::uint64_t> h(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = op_hash(ops[i]);
    auto copies = [&](std::size_t i, std::size_t len, std::size_t s) {
        for (std::size_t t = 0; t < len; ++t)
            if (h[s + t] != h[i + t] || !same_op(ops[s + t], ops[i + t])) return false;
        return true;
    };
    bool any = false;
    std::vector<const Op*> window;
    std::size_t copied = 0;  // ops[0..copied) are already in `out`
    for (std::size_t i = 0; i < n;) {
        std::size_t best_len = 0;
        for (std::size_t len = 1; len <= kMaxPeriod && i + 2 * len <= n; ++len) {
            if (h[i + len] == h[i] && copies(i, len, i + len)) {
                best_len = len;
                break;
            }
        }
        if (best_len == 0) {
            ++i;
            continue;
        }
        // The window must fit one dense block (shared controls stay controls).
        Mask qubits = 0, targets = 0, shared = ~Mask(0);
        bool ok = true;
        for (std::size_t t = 0; t < best_len; ++t) {
            const Op& op = ops[i + t];
            if (op.kind == GateKind::BARRIER || op.kind == GateKind::MEASURE) ok = false;
            const Mask tm = mask_of(op.targets), cm = mask_of(op.controls);
            qubits |= tm | cm;
            targets |= tm;
            shared &= cm;
        }
        const Mask common = shared & ~targets;
        const Mask mq = qubits & ~common;
        if (!ok || popcount(mq) > width) {
            i += 1;
            continue;
        }
        std::size_t reps = 2;
        while (i + (reps + 1) * best_len <= n && copies(i, best_len, i + reps * best_len)) ++reps;
        if (!any) out.reserve(n);
        any = true;
        out.insert(out.end(), ops.begin() + static_cast<std::ptrdiff_t>(copied),
                   ops.begin() + static_cast<std::ptrdiff_t>(i));
        window.clear();
        for (std::size_t t = 0; t < best_len; ++t) window.push_back(&ops[i + t]);
        const std::size_t dt = std::size_t(1) << popcount(mq);
        Op f;
        f.kind = GateKind::MATRIX;
        for (Mask r = mq; r; r &= r - 1) f.targets.push_back(__builtin_ctzll(r));
        for (Mask r = common; r; r &= r - 1) f.controls.push_back(__builtin_ctzll(r));
        f.matrix = matpow(range_matrix(window.data(), window.size(), mq, common), reps, dt);
        out.push_back(std::move(f));
        i += best_len * reps;
        copied = i;
    }
    if (any)
        out.insert(out.end(), ops.begin() + static_cast<std::ptrdiff_t>(copied), ops.end());
    return any;
}

// An uncontrolled gate with a 2x2 matrix of its own (not a fused MATRIX).
bool product_kind(const Op& op) { return op.controls.empty() && gate_info(op.kind).matrix != nullptr; }

Mat2 mul(const Mat2& a, const Mat2& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

// ---- the cost model: nanoseconds per amplitude of the state, for a kernel
// working in cache on one thread (measured on a 2^15 state, 8-core AMD EPYC
// with AVX2). Passes over memory need not be counted: large states run their
// operations slice by slice in cache (apply_fused.hpp), one pass per group,
// whether fused or not. A block is emitted fused only when its kernel costs
// less than its operations; otherwise its operations are emitted one by one.
// So a run of diagonal or permutation gates is never turned into a slower
// dense block, and a lone one-qubit gate joined to a CNOT stays two gates.

constexpr double kDenseCost[kMaxMatrixQubits + 1] = {0, 0.42, 1.03, 1.9, 5.2, 10.5, 21};
constexpr double kProductCost[kMaxMatrixQubits + 1] = {0, 0.42, 0.68, 1.48, 2.0, 3.2, 4.5};
// A table of phases over up to kMaxDiagonalQubits qubits (apply_diagonal):
// 0.6 to 0.9 ns per amplitude in the 20-qubit QFT's ladders; the upper end,
// so that a short run of cheap diagonal gates stays plain passes.
constexpr double kDiagonalTableCost = 0.9;

// Cost of one operation as written; controls halve the amplitudes visited.
double op_cost(const Op& op) {
    double c = 0;
    switch (gate_info(op.kind).cls) {
        case GateClass::Diagonal: c = op.kind == GateKind::I ? 0 : 0.58; break;
        case GateClass::Permutation: c = 0.45; break;
        case GateClass::Dense: c = kDenseCost[1]; break;
        case GateClass::Matrix: c = kDenseCost[std::min<std::size_t>(op.targets.size(), kMaxMatrixQubits)]; break;
        default: c = 0; break;
    }
    return std::ldexp(c, -static_cast<int>(op.controls.size()));
}

double block_cost(const Block& b) {
    const int k = popcount(b.matrix_qubits());
    const double c = b.product && k > 1 ? kProductCost[std::min(k, kMaxMatrixQubits)]
                                        : kDenseCost[std::min(k, kMaxMatrixQubits)];
    return std::ldexp(c, -popcount(b.common()));
}

// True when the square matrix `m` (row-major) is exactly the identity.
bool is_identity(const std::vector<cplx>& m) {
    std::size_t dt = 1;
    while (dt * dt < m.size()) ++dt;
    for (std::size_t i = 0; i < m.size(); ++i)
        if (m[i] != (i % (dt + 1) == 0 ? cplx(1, 0) : cplx(0, 0))) return false;
    return true;
}

void emit(const std::vector<Op>& in, const std::vector<std::uint32_t>& next, const Block& b,
          std::vector<FusedOp>& out) {
    if (b.count == 1) {
        out.push_back(as_written(in[b.first]));
        return;
    }
    // Diagonal and permutation gates keep their own kernels: a product of
    // them is a diagonal or a permutation matrix, whose gather-and-scatter
    // kernel (or, for flips, butterflies) costs more than their plain passes.
    double separate = 0;
    bool cheap_only = true;
    for (std::uint32_t idx = b.first;; idx = next[idx]) {
        separate += op_cost(in[idx]);
        const GateClass cls = gate_info(in[idx].kind).cls;
        cheap_only = cheap_only && (cls == GateClass::Diagonal || cls == GateClass::Permutation);
        if (idx == b.last) break;
    }
    if (b.flips) {
        // Uncontrolled X gates only: one pass flipping all their qubits (a
        // qubit flipped twice is left alone).
        Mask flipped = 0;
        for (std::uint32_t idx = b.first;; idx = next[idx]) {
            flipped ^= mask_of(in[idx].targets);
            if (idx == b.last) break;
        }
        {
            if (flipped == 0) return;
            FusedOp f;
            f.kind = FusedOp::Kind::Flips;
            f.op.kind = GateKind::X;
            for (Mask r = flipped; r; r &= r - 1) f.op.targets.push_back(__builtin_ctzll(r));
            out.push_back(std::move(f));
            return;
        }
    }
    if (b.diagonal && separate > kDiagonalTableCost) {
        // One pass: each amplitude times its phase from a table over the
        // block's qubits, built by applying each gate to the table.
        FusedOp f;
        f.kind = FusedOp::Kind::Diagonal;
        f.op.kind = GateKind::MATRIX;
        Qubit local[64];
        int k = 0;
        for (Mask r = b.qubits; r; r &= r - 1) {
            local[__builtin_ctzll(r)] = static_cast<Qubit>(k++);
            f.op.targets.push_back(__builtin_ctzll(r));
        }
        f.diagonal.assign(std::size_t(1) << k, cplx(1, 0));
        for (std::uint32_t idx = b.first;; idx = next[idx]) {
            const Op& op = in[idx];
            const Mat2 m = single_qubit_matrix(op);
            const std::size_t tb = std::size_t(1) << local[op.targets[0]];
            std::size_t cm = 0;
            for (Qubit c : op.controls) cm |= std::size_t(1) << local[c];
            for (std::size_t x = 0; x < f.diagonal.size(); ++x)
                if ((x & cm) == cm) f.diagonal[x] *= x & tb ? m[3] : m[0];
            if (idx == b.last) break;
        }
        if (std::all_of(f.diagonal.begin(), f.diagonal.end(), [](cplx v) { return v == cplx(1, 0); })) return;
        out.push_back(std::move(f));
        return;
    }
    if (cheap_only || separate <= block_cost(b)) {
        // Gates that undo each other exactly (a SWAP twice, S then S-dagger,
        // the end of a QFT and the start of its inverse) leave nothing.
        const Mask mq = b.matrix_qubits();
        if (cheap_only && popcount(mq) <= 3 && is_identity(block_matrix(in, next, b, mq))) return;
        for (std::uint32_t idx = b.first;; idx = next[idx]) {
            if (in[idx].kind != GateKind::I) out.push_back(as_written(in[idx]));
            if (idx == b.last) break;
        }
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
        f.kind = FusedOp::Kind::Product;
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

std::vector<FusedOp> fuse(const std::vector<Op>& input, int max_width) {
    std::vector<FusedOp> out;
    const int width = std::min(max_width, kMaxMatrixQubits);
    bool fusable = width >= 1;
    for (const Op& op : input)
        if (op.max_qubit() >= 64 || op.kind == GateKind::MEASURE) fusable = false;
    if (!fusable) {
        out.reserve(input.size());
        for (const Op& op : input)
            if (op.kind != GateKind::BARRIER) out.push_back(as_written(op));
        return out;
    }
    std::vector<Op> collapsed;
    const std::vector<Op>& ops = collapse_repeats(input, width, collapsed) ? collapsed : input;

    std::vector<Block> blocks;
    std::vector<std::uint32_t> next(ops.size(), 0);
    int latest[64];  // per qubit: the newest block touching it, -1 for none
    std::fill(std::begin(latest), std::end(latest), -1);
    // How many of the newest blocks an operation that touches none of their
    // qubits may join (moving it earlier past blocks on other qubits only).
    constexpr int kLookBack = 8;

    auto fits = [&](const Block& b, Mask q, Mask t, Mask c, bool product, bool flip, bool diag) {
        const Mask qubits = b.qubits | q, targets = b.targets | t, shared = b.shared_controls & c;
        // X flips on any number of qubits are one pass (apply_flips).
        if (b.flips && flip) return true;
        // Diagonal gates are one table of phases over all their qubits.
        if (b.diagonal && diag && popcount(qubits) <= kMaxDiagonalQubits) return true;
        const int limit = b.product && product ? std::max(width, kMaxProductQubits) : width;
        return popcount(qubits & ~(shared & ~targets)) <= limit;
    };
    auto join = [&](int id, std::uint32_t i, Mask q, Mask t, Mask c, bool product, bool flip, bool diag) {
        Block& b = blocks[static_cast<std::size_t>(id)];
        b.product = b.product && product;
        b.flips = b.flips && flip;
        b.diagonal = b.diagonal && diag;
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
        const bool flip = product && op.kind == GateKind::X && !op.dagger;
        const bool diag = is_diagonal(op.kind);

        // The operation must stay after the newest block touching its qubits;
        // it may join that block, or any newer one (those share no qubit with it).
        int newest = -1;
        for (Mask r = q; r; r &= r - 1) newest = std::max(newest, latest[__builtin_ctzll(r)]);
        int chosen = -1;
        const int nblocks = static_cast<int>(blocks.size());
        if (newest >= 0 && fits(blocks[static_cast<std::size_t>(newest)], q, t, c, product, flip, diag)) chosen = newest;
        for (int id = nblocks - 1; chosen < 0 && id > newest && id >= nblocks - kLookBack; --id) {
            if (fits(blocks[static_cast<std::size_t>(id)], q, t, c, product, flip, diag)) {
                chosen = id;
                break;
            }
        }
        if (chosen >= 0) {
            join(chosen, i, q, t, c, product, flip, diag);
            continue;
        }
        Block nb;
        nb.first = nb.last = i;
        nb.count = 1;
        nb.qubits = q;
        nb.targets = t;
        nb.shared_controls = c;
        nb.product = product;
        nb.flips = flip;
        nb.diagonal = diag;
        blocks.push_back(nb);
        const int id = static_cast<int>(blocks.size()) - 1;
        for (Mask r = q; r; r &= r - 1) latest[__builtin_ctzll(r)] = id;
    }

    out.reserve(blocks.size());
    for (const Block& b : blocks) emit(ops, next, b, out);
    return out;
}

}  // namespace tarvex3

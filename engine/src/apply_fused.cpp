// tarvex3 engine: fused programs applied to states, slice by slice in cache (apply_fused.hpp).
#include "apply_fused.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "parallel.hpp"
#include "tarvex3/exec.hpp"
#include "tarvex3/kernels.hpp"
#include "tarvex3/limits.hpp"

namespace tarvex3 {
namespace detail {

namespace {

using Mask = std::uint64_t;

Mask qubit_mask(const FusedOp& f) {
    Mask m = 0;
    for (Qubit q : f.op.targets) m |= Mask(1) << q;
    for (Qubit q : f.op.controls) m |= Mask(1) << q;
    return m;
}

// Qubits at or above `c` in `m`, plus c: the slice size a group needs with
// its lowest c qubits contiguous. Non-decreasing in c.
inline int slice_bits(Mask m, int c) { return c + __builtin_popcountll(m >> c); }

// Applies one step of a fused program to the whole of `amp`.
void apply_fused_op(cplx* amp, int n, const FusedOp& f, int threads) {
    switch (f.kind) {
        case FusedOp::Kind::Operation: kernels::apply_op(amp, n, f.op, threads); return;
        case FusedOp::Kind::Product: kernels::apply_product(amp, n, f.op.targets, f.factors.data(), threads); return;
        case FusedOp::Kind::Diagonal:
            kernels::apply_diagonal(amp, n, f.op.targets, f.diagonal.data(), nullptr, 0, threads);
            return;
        case FusedOp::Kind::Flips: kernels::apply_flips(amp, n, f.op.targets, threads); return;
    }
}

// Qubits one step may move: a table of phases moves none.
std::uint64_t moved_qubits(const FusedOp& f) {
    switch (f.kind) {
        case FusedOp::Kind::Diagonal: return 0;
        case FusedOp::Kind::Operation:
        case FusedOp::Kind::Product:
        case FusedOp::Kind::Flips: break;  // the targets (a product carries a MATRIX, flips carry X)
    }
    return detail::moved_qubits(f.op);
}

// Runs `group` (operations in order, on `qubits`) slice by slice.
// Qubits of `zero` read 0 in every amplitude of the state.
void run_group(cplx* amp, int n, std::vector<FusedOp>& mapped, Mask qubits, Mask zero, int threads) {
    // The slice: the lowest c qubits, contiguous, and the group's qubits above.
    int c = kBlockMinRun;
    while (c < n && slice_bits(qubits, c + 1) <= kBlockQubits) ++c;
    const Mask high = qubits & ~((Mask(1) << c) - 1);
    const int h = __builtin_popcountll(high);
    const int L = c + h;
    // Local numbering: qubit q < c stays q; the j-th high qubit becomes c + j.
    Qubit local[64];
    for (int q = 0; q < c; ++q) local[q] = q;
    {
        int j = 0;
        for (Mask r = high; r; r &= r - 1) local[__builtin_ctzll(r)] = c + j++;
    }
    const Mask inside = high | ((Mask(1) << c) - 1);
    // Qubits outside the slice are left out (only a table of phases has any).
    auto renumber = [&](QubitList& qs) {
        QubitList out;
        for (Qubit q : qs)
            if (inside >> q & 1) out.push_back(local[q]);
        qs = out;
    };
    // A table of phases may read qubits outside the slice: their bits are the
    // same all over a slice, so each slice takes the part of the table where
    // they have its values (`outside`: table bit and qubit of each).
    struct Outside {
        std::vector<std::pair<int, Qubit>> bits;
        std::vector<int> inner;  // table bit of each qubit inside, in order
    };
    std::vector<Outside> outside(mapped.size());
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        FusedOp& f = mapped[i];
        if (f.kind == FusedOp::Kind::Diagonal)
            for (std::size_t j = 0; j < f.op.targets.size(); ++j) {
                const Qubit q = f.op.targets[j];
                if (inside >> q & 1)
                    outside[i].inner.push_back(static_cast<int>(j));
                else
                    outside[i].bits.emplace_back(static_cast<int>(j), q);
            }
        renumber(f.op.targets);
        renumber(f.op.controls);
    }
    // Offsets of the 2^h runs of a slice, and the bits a slice number spreads onto.
    std::vector<idx_t> run_offset(std::size_t(1) << h);
    for (idx_t r = 0; r < run_offset.size(); ++r) {
        idx_t o = 0;
        int j = 0;
        for (Mask m = high; m; m &= m - 1, ++j)
            if (r >> j & 1) o |= idx_t(1) << __builtin_ctzll(m);
        run_offset[r] = o;
    }
    // Slices are numbered by their qubits outside, leaving out those known to
    // read 0: a slice where one of them is 1 holds only zeros, and keeps them.
    const Mask all = n >= 64 ? ~Mask(0) : (Mask(1) << n) - 1;
    const Mask skip = zero & ~inside & all;
    Qubit fixed[64];
    int k = 0;
    for (int q = 0; q < c; ++q) fixed[k++] = q;
    for (Mask r = high | skip; r; r &= r - 1) fixed[k++] = __builtin_ctzll(r);
    const BitInserter ins(fixed, fixed + k);
    const idx_t slices = idx_t(1) << (n - k);
    const std::size_t run_bytes = sizeof(cplx) << c;
    const idx_t runs = run_offset.size();
    parallel_for(slices, threads, [&](idx_t s) {
        cplx* buf = thread_buffer();
        const idx_t base = ins(s);
        for (idx_t r = 0; r < runs; ++r) std::memcpy(buf + (r << c), amp + (base | run_offset[r]), run_bytes);
        for (std::size_t i = 0; i < mapped.size(); ++i) {
            const FusedOp& f = mapped[i];
            const Outside& o = outside[i];
            if (f.kind != FusedOp::Kind::Diagonal || o.bits.empty()) {
                apply_fused_op(buf, L, f, 1);
                continue;
            }
            std::size_t fixed_bits = 0;
            for (const auto& [j, q] : o.bits) fixed_bits |= std::size_t(base >> q & 1) << j;
            kernels::apply_diagonal(buf, L, f.op.targets, f.diagonal.data(), o.inner.data(), fixed_bits, 1);
        }
        for (idx_t r = 0; r < runs; ++r) std::memcpy(amp + (base | run_offset[r]), buf + (r << c), run_bytes);
    });
}

}  // namespace

std::uint64_t moved_qubits(const Op& op) {
    if (is_diagonal(op.kind) || op.kind == GateKind::BARRIER) return 0;
    std::uint64_t m = 0;
    for (Qubit q : op.targets)
        if (q < 64) m |= std::uint64_t(1) << q;
    return m;
}

std::uint64_t apply_fused(cplx* amp, int n, const std::vector<FusedOp>& ops, int threads, std::uint64_t zero) {
    if (n < kSliceMinQubits) {
        for (const FusedOp& f : ops) {
            check_cancel();
            apply_fused_op(amp, n, f, threads);
            zero &= ~moved_qubits(f);
        }
        return zero;
    }
    // Operations not yet applied, in order. A group takes, from the front,
    // every operation that fits its slice and shares no qubit with one left
    // behind (so it moves only past operations on other qubits); the scan
    // stops after kBlockLookahead operations or once those left behind hold
    // every qubit.
    std::vector<std::uint32_t> pending(ops.size()), rest;
    for (std::size_t i = 0; i < ops.size(); ++i) pending[i] = static_cast<std::uint32_t>(i);
    std::vector<FusedOp> group;
    const Mask all = n >= 64 ? ~Mask(0) : (Mask(1) << n) - 1;
    std::size_t head = 0;
    while (head < pending.size()) {
        check_cancel();
        Mask qubits = 0, behind = 0;
        group.clear();
        rest.clear();
        std::size_t j = head;
        for (; j < pending.size() && j - head < kBlockLookahead && behind != all; ++j) {
            const FusedOp& f = ops[pending[j]];
            if (f.op.kind == GateKind::BARRIER) continue;
            const Mask m = qubit_mask(f);
            // A table of phases runs on any slice (run_group): it needs none of its qubits in it.
            const Mask need = f.kind == FusedOp::Kind::Diagonal ? 0 : m;
            if ((m & behind) == 0 && slice_bits(qubits | need, kBlockMinRun) <= kBlockQubits) {
                qubits |= need;
                group.push_back(f);
            } else {
                behind |= m;
                rest.push_back(pending[j]);
            }
        }
        // Copying a slice in and out costs about two passes over the state;
        // a group pays when its operations would read more than that (a
        // controlled operation reads 2^-controls of the state).
        double reads = 0;
        for (const FusedOp& f : group) reads += std::ldexp(1.0, -static_cast<int>(f.op.controls.size()));
        if (group.size() >= 2 && reads >= kBlockMinReads) {
            Mask moved = 0;  // before run_group renumbers the group's qubits
            for (const FusedOp& f : group) moved |= moved_qubits(f);
            run_group(amp, n, group, qubits, zero, threads);
            zero &= ~moved;
            // What was left behind goes first next time, then everything not scanned.
            std::copy(rest.begin(), rest.end(), pending.begin() + static_cast<std::ptrdiff_t>(j - rest.size()));
            head = j - rest.size();
        } else {
            apply_fused_op(amp, n, ops[pending[head]], threads);
            zero &= ~moved_qubits(ops[pending[head]]);
            ++head;
        }
    }
    return zero;
}

}  // namespace detail
}  // namespace tarvex3

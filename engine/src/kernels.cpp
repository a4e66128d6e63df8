// tarvex3 engine: state-vector kernels.
//
// Every kernel enumerates the "free" indices (those not fixed by a target or a
// control), inserts the fixed bits, and works on the small group of amplitudes
// that differ only in the target bits. Controls are bits fixed to 1, so each
// control halves the number of groups visited.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tarvex3/gates.hpp"
#include "tarvex3/statevector.hpp"

#ifdef TARVEX_HAVE_OPENMP
#include <omp.h>
#endif

namespace tarvex3 {
namespace kernels {

namespace {

using idx_t = std::uint64_t;

// Inserts a zero bit at each of the ascending positions `pos[0..k)` of `i`.
struct BitInserter {
    int k = 0;
    int pos[64];
    idx_t low_mask[64];

    explicit BitInserter(std::vector<int> positions) {
        std::sort(positions.begin(), positions.end());
        k = static_cast<int>(positions.size());
        for (int j = 0; j < k; ++j) {
            pos[j] = positions[j];
            low_mask[j] = (idx_t(1) << positions[j]) - 1;
        }
    }
    inline idx_t operator()(idx_t i) const {
        for (int j = 0; j < k; ++j) i = ((i & ~low_mask[j]) << 1) | (i & low_mask[j]);
        return i;
    }
};

template <class F>
inline void parallel_for(idx_t count, int threads, F&& f) {
#ifdef TARVEX_HAVE_OPENMP
    if (threads > 1) {
        const std::int64_t cnt = static_cast<std::int64_t>(count);
#pragma omp parallel for num_threads(threads) schedule(static)
        for (std::int64_t i = 0; i < cnt; ++i) f(static_cast<idx_t>(i));
        return;
    }
#else
    (void)threads;
#endif
    for (idx_t i = 0; i < count; ++i) f(i);
}

std::vector<int> fixed_positions(const Op& op) {
    std::vector<int> p;
    p.reserve(op.targets.size() + op.controls.size());
    for (Qubit q : op.targets) p.push_back(q);
    for (Qubit q : op.controls) p.push_back(q);
    return p;
}

idx_t control_mask(const Op& op) {
    idx_t m = 0;
    for (Qubit q : op.controls) m |= idx_t(1) << q;
    return m;
}

// A general 2x2 matrix on one target, no controls: contiguous, vectorisable loops.
void single_dense_nocontrol(cplx* amp, int n, int t, const Mat2& m, int threads) {
    const idx_t tb = idx_t(1) << t;
    const idx_t half = idx_t(1) << (n - 1);
    const cplx m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
    if (tb >= 1024 || threads <= 1) {
        // Blocks of `tb` consecutive pairs.
        const idx_t blocks = half / tb;
        auto body = [&](idx_t b) {
            cplx* lo = amp + (b * tb * 2);
            cplx* hi = lo + tb;
            for (idx_t j = 0; j < tb; ++j) {
                const cplx a0 = lo[j], a1 = hi[j];
                lo[j] = m00 * a0 + m01 * a1;
                hi[j] = m10 * a0 + m11 * a1;
            }
        };
        if (threads > 1 && blocks >= idx_t(threads)) {
            parallel_for(blocks, threads, body);
        } else if (threads > 1) {
            // Few large blocks: split each block's inner loop instead.
            for (idx_t b = 0; b < blocks; ++b) {
                cplx* lo = amp + (b * tb * 2);
                cplx* hi = lo + tb;
                parallel_for(tb, threads, [&](idx_t j) {
                    const cplx a0 = lo[j], a1 = hi[j];
                    lo[j] = m00 * a0 + m01 * a1;
                    hi[j] = m10 * a0 + m11 * a1;
                });
            }
        } else {
            for (idx_t b = 0; b < blocks; ++b) body(b);
        }
        return;
    }
    const idx_t low = tb - 1;
    parallel_for(half, threads, [&](idx_t i) {
        const idx_t i0 = ((i & ~low) << 1) | (i & low);
        const idx_t i1 = i0 | tb;
        const cplx a0 = amp[i0], a1 = amp[i1];
        amp[i0] = m00 * a0 + m01 * a1;
        amp[i1] = m10 * a0 + m11 * a1;
    });
}

void apply_single(cplx* amp, int n, const Op& op, int threads) {
    const int t = op.targets[0];
    const idx_t tb = idx_t(1) << t;
    const Mat2 m = single_qubit_matrix(op);
    const idx_t cm = control_mask(op);
    const int nfixed = 1 + static_cast<int>(op.controls.size());
    const idx_t count = idx_t(1) << (n - nfixed);

    if (op.kind == GateKind::I) return;
    if (cm == 0 && !is_diagonal(op.kind) && op.kind != GateKind::X) {
        single_dense_nocontrol(amp, n, t, m, threads);
        return;
    }
    const BitInserter ins(fixed_positions(op));
    if (op.kind == GateKind::X) {
        parallel_for(count, threads, [&](idx_t i) {
            const idx_t i0 = ins(i) | cm;
            std::swap(amp[i0], amp[i0 | tb]);
        });
        return;
    }
    if (is_diagonal(op.kind)) {
        const cplx d0 = m[0], d1 = m[3];
        if (d0 == cplx(1, 0)) {
            if (d1 == cplx(-1, 0)) {
                parallel_for(count, threads, [&](idx_t i) {
                    cplx& a = amp[ins(i) | cm | tb];
                    a = -a;
                });
            } else {
                parallel_for(count, threads, [&](idx_t i) { amp[ins(i) | cm | tb] *= d1; });
            }
        } else {
            parallel_for(count, threads, [&](idx_t i) {
                const idx_t i0 = ins(i) | cm;
                amp[i0] *= d0;
                amp[i0 | tb] *= d1;
            });
        }
        return;
    }
    const cplx m00 = m[0], m01 = m[1], m10 = m[2], m11 = m[3];
    parallel_for(count, threads, [&](idx_t i) {
        const idx_t i0 = ins(i) | cm;
        const idx_t i1 = i0 | tb;
        const cplx a0 = amp[i0], a1 = amp[i1];
        amp[i0] = m00 * a0 + m01 * a1;
        amp[i1] = m10 * a0 + m11 * a1;
    });
}

void apply_swap(cplx* amp, int n, const Op& op, int threads) {
    const idx_t a = idx_t(1) << op.targets[0], b = idx_t(1) << op.targets[1];
    const idx_t cm = control_mask(op);
    const int nfixed = 2 + static_cast<int>(op.controls.size());
    const idx_t count = idx_t(1) << (n - nfixed);
    const BitInserter ins(fixed_positions(op));
    parallel_for(count, threads, [&](idx_t i) {
        const idx_t base = ins(i) | cm;
        std::swap(amp[base | a], amp[base | b]);
    });
}

void apply_matrix(cplx* amp, int n, const Op& op, int threads) {
    const int k = static_cast<int>(op.targets.size());
    const idx_t dt = idx_t(1) << k;
    const idx_t cm = control_mask(op);
    const int nfixed = k + static_cast<int>(op.controls.size());
    const idx_t count = idx_t(1) << (n - nfixed);
    const BitInserter ins(fixed_positions(op));
    idx_t offs[idx_t(1) << kMaxMatrixQubits];
    for (idx_t l = 0; l < dt; ++l) {
        idx_t o = 0;
        for (int j = 0; j < k; ++j)
            if (l & (idx_t(1) << j)) o |= idx_t(1) << op.targets[j];
        offs[l] = o;
    }
    std::vector<cplx> mat(op.matrix);
    if (op.dagger) {
        for (idx_t r = 0; r < dt; ++r)
            for (idx_t c = 0; c < dt; ++c) mat[r * dt + c] = std::conj(op.matrix[c * dt + r]);
    }
    const cplx* M = mat.data();
    parallel_for(count, threads, [&](idx_t i) {
        const idx_t base = ins(i) | cm;
        cplx in[idx_t(1) << kMaxMatrixQubits];
        for (idx_t l = 0; l < dt; ++l) in[l] = amp[base | offs[l]];
        for (idx_t r = 0; r < dt; ++r) {
            cplx s = 0;
            const cplx* row = M + r * dt;
            for (idx_t c = 0; c < dt; ++c) s += row[c] * in[c];
            amp[base | offs[r]] = s;
        }
    });
}

}  // namespace

void apply_op(cplx* amp, int n, const Op& op, int threads) {
    switch (op.kind) {
        case GateKind::BARRIER: return;
        case GateKind::MEASURE: throw std::logic_error("apply_op: a measurement is not a unitary operation");
        case GateKind::SWAP: apply_swap(amp, n, op, threads); return;
        case GateKind::MATRIX: apply_matrix(amp, n, op, threads); return;
        default: apply_single(amp, n, op, threads); return;
    }
}

}  // namespace kernels
}  // namespace tarvex3

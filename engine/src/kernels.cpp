// tarvex3 engine: state-vector kernels.
//
// Every kernel enumerates the "free" indices (those not fixed by a target or a
// control), inserts the fixed bits, and works on the small group of amplitudes
// that differ only in the target bits. Controls are bits fixed to 1, so each
// control halves the number of groups visited.
#include "tarvex3/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kernels_impl.hpp"
#include "tarvex3/limits.hpp"

namespace tarvex3 {
namespace kernels {

namespace {

using detail::BitInserter;
using detail::DenseTask;
using detail::idx_t;
using tarvex3::detail::kDiagonalBlock;
using detail::parallel_for;
namespace kdetail = detail;

// The active kernel set, chosen on first use unless selected before.
constexpr int kUnset = -1;
std::atomic<int> g_active{kUnset};

KernelSet resolve(KernelSet s) {
    if (s != KernelSet::Auto) return s;
    if (detail::have_avx512()) return KernelSet::Avx512;
    return detail::have_avx2() ? KernelSet::Avx2 : KernelSet::Portable;
}

inline KernelSet current() {
    int s = g_active.load(std::memory_order_relaxed);
    if (s == kUnset) {
        s = static_cast<int>(resolve(KernelSet::Auto));
        g_active.store(s, std::memory_order_relaxed);
    }
    return static_cast<KernelSet>(s);
}

// The AVX-512 set runs the AVX2 kernels wherever it has none of its own.
inline bool avx512_active() { return current() == KernelSet::Avx512; }
inline bool avx2_active() { return current() != KernelSet::Portable; }

BitInserter fixed_inserter(const Op& op) {
    Qubit pos[64];
    int k = 0;
    for (Qubit q : op.targets) pos[k++] = q;
    for (Qubit q : op.controls) pos[k++] = q;
    return BitInserter(pos, pos + k);
}

idx_t control_mask(const Op& op) {
    idx_t m = 0;
    for (Qubit q : op.controls) m |= idx_t(1) << q;
    return m;
}

// Portable dense kernel (no AVX2, or more targets than the AVX2 kernels take).
template <int K>
void dense_portable(const DenseTask& t) {
    constexpr idx_t D = idx_t(1) << K;
    const cplx* M = t.m;
    parallel_for(t.groups, t.threads, [&](idx_t g) {
        const idx_t base = t.ins(g) | t.cm;
        alignas(16) double in_storage[2 * D];
        cplx* in = reinterpret_cast<cplx*>(in_storage);
        for (idx_t l = 0; l < D; ++l) in[l] = t.amp[base | t.offs[l]];
        for (idx_t r = 0; r < D; ++r) {
            cplx s = 0;
            const cplx* row = M + r * D;
            for (idx_t c = 0; c < D; ++c) s += row[c] * in[c];
            t.amp[base | t.offs[r]] = s;
        }
    });
}

// One target: m0*a0 + m1*a1 with every product rounded on its own, exactly as
// the AVX2 one-target kernels round it (no fused multiply-add, the sum of the
// two products last), so both kernel sets give the same digits.
void single_portable(const DenseTask& t) {
    const double m0r = t.m[0].real(), m0i = t.m[0].imag(), m1r = t.m[1].real(), m1i = t.m[1].imag();
    const double m2r = t.m[2].real(), m2i = t.m[2].imag(), m3r = t.m[3].real(), m3i = t.m[3].imag();
    const idx_t tb = t.offs[1];
    double* const amp = reinterpret_cast<double*>(t.amp);
    parallel_for(t.groups, t.threads, [&](idx_t g) {
        const idx_t i0 = t.ins(g) | t.cm;
        double* x = amp + 2 * i0;
        double* y = amp + 2 * (i0 | tb);
        const double ar = x[0], ai = x[1], br = y[0], bi = y[1];
        x[0] = (ar * m0r - ai * m0i) + (br * m1r - bi * m1i);
        x[1] = (ai * m0r + ar * m0i) + (bi * m1r + br * m1i);
        y[0] = (ar * m2r - ai * m2i) + (br * m3r - bi * m3i);
        y[1] = (ai * m2r + ar * m2i) + (bi * m3r + br * m3i);
    });
}

// Applies the dense 2^k x 2^k matrix `m` (already inverted if needed) on the
// targets of `op`, where its controls are all 1.
void run_dense(cplx* amp, int n, const Op& op, const cplx* m, int threads) {
    DenseTask t;
    t.amp = amp;
    t.n = n;
    t.k = static_cast<int>(op.targets.size());
    t.m = m;
    t.cm = control_mask(op);
    t.ins = fixed_inserter(op);
    t.threads = threads;
    const int fixed = t.k + static_cast<int>(op.controls.size());
    t.groups = idx_t(1) << (n - fixed);
    for (idx_t l = 0; l < (idx_t(1) << t.k); ++l) {
        idx_t o = 0;
        for (int j = 0; j < t.k; ++j)
            if (l >> j & 1) o |= idx_t(1) << op.targets[j];
        t.offs[l] = o;
    }
    Qubit lowest = n;
    for (Qubit q : op.targets) lowest = std::min(lowest, q);
    for (Qubit q : op.controls) lowest = std::min(lowest, q);
    t.low_free = lowest;
    if (avx512_active() && detail::dense_avx512(t)) return;
    if (avx2_active() && detail::dense_avx2(t)) return;
    switch (t.k) {
        case 1: single_portable(t); return;
        case 2: dense_portable<2>(t); return;
        case 3: dense_portable<3>(t); return;
        case 4: dense_portable<4>(t); return;
        case 5: dense_portable<5>(t); return;
        case 6: dense_portable<6>(t); return;
        default: throw std::logic_error("apply_op: too many targets for a dense operation");
    }
}

void apply_single(cplx* amp, int n, const Op& op, int threads) {
    if (op.kind == GateKind::I) return;
    const int t = op.targets[0];
    const idx_t tb = idx_t(1) << t;
    const Mat2 m = single_qubit_matrix(op);
    const idx_t cm = control_mask(op);
    const int nfixed = 1 + static_cast<int>(op.controls.size());
    const idx_t count = idx_t(1) << (n - nfixed);

    const GateClass cls = gate_info(op.kind).cls;
    if (cls == GateClass::Dense) {
        run_dense(amp, n, op, m.data(), threads);
        return;
    }
    // Permutation and diagonal gates move or scale whole runs of neighbouring
    // amplitudes (no target or control below the run): loops the compiler
    // vectorises, instead of one index computation per amplitude.
    const BitInserter ins = fixed_inserter(op);
    Qubit lowest = t;
    for (Qubit q : op.controls) lowest = std::min(lowest, q);
    const idx_t outer = count >> lowest;
    if (op.kind == GateKind::X) {
        kdetail::for_runs(outer, lowest, ins, cm, threads, [amp, tb](idx_t start, idx_t len) {
            detail::swap_run(amp + start, amp + start + tb, len);
        });
        return;
    }
    const cplx d0 = m[0], d1 = m[3];
    if (d0 == cplx(1, 0)) {
        if (d1 == cplx(-1, 0)) {
            kdetail::for_runs(outer, lowest, ins, cm | tb, threads, [amp](idx_t start, idx_t len) {
                cplx* __restrict y = amp + start;
                for (idx_t j = 0; j < len; ++j) y[j] = -y[j];
            });
        } else {
            kdetail::for_runs(outer, lowest, ins, cm | tb, threads, [amp, d1](idx_t start, idx_t len) {
                cplx* __restrict y = amp + start;
                for (idx_t j = 0; j < len; ++j) y[j] *= d1;
            });
        }
    } else {
        kdetail::for_runs(outer, lowest, ins, cm, threads, [amp, tb, d0, d1](idx_t start, idx_t len) {
            cplx* __restrict x = amp + start;
            cplx* __restrict y = amp + start + tb;
            for (idx_t j = 0; j < len; ++j) {
                x[j] *= d0;
                y[j] *= d1;
            }
        });
    }
}

void apply_swap(cplx* amp, int n, const Op& op, int threads) {
    const idx_t a = idx_t(1) << op.targets[0], b = idx_t(1) << op.targets[1];
    const idx_t cm = control_mask(op);
    const int nfixed = 2 + static_cast<int>(op.controls.size());
    const idx_t count = idx_t(1) << (n - nfixed);
    const BitInserter ins = fixed_inserter(op);
    Qubit lowest = std::min(op.targets[0], op.targets[1]);
    for (Qubit q : op.controls) lowest = std::min(lowest, q);
    kdetail::for_runs(count >> lowest, lowest, ins, cm, threads, [amp, a, b](idx_t start, idx_t len) {
        detail::swap_run(amp + start + a, amp + start + b, len);
    });
}

// A matrix with one non-zero entry per column moves each amplitude of a group
// to one place, times a phase: a gather and a scatter instead of a product.
void run_monomial(cplx* amp, int n, const Op& op, const std::uint8_t* dest, const cplx* phase, bool phases,
                  int threads) {
    const int k = static_cast<int>(op.targets.size());
    const idx_t dt = idx_t(1) << k;
    const idx_t cm = control_mask(op);
    const int nfixed = k + static_cast<int>(op.controls.size());
    const idx_t count = idx_t(1) << (n - nfixed);
    const BitInserter ins = fixed_inserter(op);
    idx_t offs[idx_t(1) << kMaxMatrixQubits];
    for (idx_t l = 0; l < dt; ++l) {
        idx_t o = 0;
        for (int j = 0; j < k; ++j)
            if (l >> j & 1) o |= idx_t(1) << op.targets[j];
        offs[l] = o;
    }
    parallel_for(count, threads, [&](idx_t i) {
        const idx_t base = ins(i) | cm;
        alignas(16) double in_storage[2 << kMaxMatrixQubits];
        cplx* in = reinterpret_cast<cplx*>(in_storage);
        for (idx_t c = 0; c < dt; ++c) in[c] = amp[base | offs[c]];
        if (phases)
            for (idx_t c = 0; c < dt; ++c) amp[base | offs[dest[c]]] = phase[c] * in[c];
        else
            for (idx_t c = 0; c < dt; ++c) amp[base | offs[dest[c]]] = in[c];
    });
}

void apply_matrix(cplx* amp, int n, const Op& op, int threads) {
    const int k = static_cast<int>(op.targets.size());
    const idx_t dt = idx_t(1) << k;
    // Raw storage: a cplx array would be zeroed on every call.
    alignas(64) double storage[2 << (2 * kMaxMatrixQubits)];
    const cplx* mat = op.matrix.data();
    if (op.dagger) {
        cplx* inv = reinterpret_cast<cplx*>(storage);
        for (idx_t r = 0; r < dt; ++r)
            for (idx_t c = 0; c < dt; ++c) inv[r * dt + c] = std::conj(op.matrix[c * dt + r]);
        mat = inv;
    }
    // Permutations and diagonals (fused runs of X, CNOT, Z, phases) stay cheap.
    std::uint8_t dest[idx_t(1) << kMaxMatrixQubits];
    alignas(16) double phase_storage[2 << kMaxMatrixQubits];
    cplx* phase = reinterpret_cast<cplx*>(phase_storage);
    bool monomial = true, phases = false;
    for (idx_t c = 0; c < dt && monomial; ++c) {
        int nz = 0;
        for (idx_t r = 0; r < dt; ++r) {
            const cplx v = mat[r * dt + c];
            if (v != cplx(0, 0)) {
                ++nz;
                dest[c] = static_cast<std::uint8_t>(r);
                phase[c] = v;
                if (v != cplx(1, 0)) phases = true;
            }
        }
        if (nz != 1) monomial = false;
    }
    if (monomial) {
        run_monomial(amp, n, op, dest, phase, phases, threads);
        return;
    }
    run_dense(amp, n, op, mat, threads);
}

template <int K>
void product_portable(const detail::ProductTask& t) {
    constexpr int D = 1 << K;
    parallel_for(t.groups, t.threads, [&](idx_t g) {
        const idx_t base = t.ins(g);
        cplx v[D];
        for (int c = 0; c < D; ++c) v[c] = t.amp[base + t.offs[c]];
        for (int s = 0; s < K; ++s) {
            const auto& m = t.f[s];
            for (int l = 0; l < D; ++l) {
                if (l >> s & 1) continue;
                const int h = l | (1 << s);
                const cplx a = v[l], b = v[h];
                v[l] = m[0] * a + m[1] * b;
                v[h] = m[2] * a + m[3] * b;
            }
        }
        for (int c = 0; c < D; ++c) t.amp[base + t.offs[c]] = v[c];
    });
}

}  // namespace

void apply_product(cplx* amp, int n, const QubitList& targets, const Mat2* factors, int threads) {
    detail::ProductTask t;
    t.amp = amp;
    t.k = static_cast<int>(targets.size());
    t.f = factors;
    t.ins = BitInserter(targets.begin(), targets.end());
    t.low_free = targets[0];
    t.groups = idx_t(1) << (n - t.k);
    t.threads = threads;
    for (idx_t l = 0; l < (idx_t(1) << t.k); ++l) {
        idx_t o = 0;
        for (int j = 0; j < t.k; ++j)
            if (l >> j & 1) o |= idx_t(1) << targets[j];
        t.offs[l] = o;
    }
    if (avx512_active() && detail::product_avx512(t)) return;
    if (avx2_active() && detail::product_avx2(t)) return;
    switch (t.k) {
        case 1: product_portable<1>(t); return;
        case 2: product_portable<2>(t); return;
        case 3: product_portable<3>(t); return;
        case 4: product_portable<4>(t); return;
        case 5: product_portable<5>(t); return;
        case 6: product_portable<6>(t); return;
        default: throw std::logic_error("apply_product: too many factors");
    }
}

void apply_op(cplx* amp, int n, const Op& op, int threads) {
    switch (op.kind) {
        case GateKind::BARRIER: return;
        case GateKind::MEASURE: throw std::logic_error("apply_op: a measurement is not a unitary operation");
        case GateKind::SWAP: apply_swap(amp, n, op, threads); return;
        case GateKind::MATRIX: apply_matrix(amp, n, op, threads); return;
        default: apply_single(amp, n, op, threads); return;
    }
}

void apply_diagonal(cplx* amp, int n, const QubitList& qubits, const cplx* phases, const int* table_bits,
                    std::size_t fixed, int threads) {
    const std::size_t k = qubits.size();
    auto table_bit = [&](std::size_t j) { return table_bits ? table_bits[j] : static_cast<int>(j); };
    // Where the bits of x on qubits[from..to) (each >= shift) go in the table index.
    auto spread = [&](idx_t x, std::size_t from, std::size_t to, int shift) {
        std::size_t t = 0;
        for (std::size_t j = from; j < to; ++j) t |= std::size_t(x >> (qubits[j] - shift) & 1) << table_bit(j);
        return t;
    };
    auto below = [&](int L) {
        std::size_t c = 0;
        while (c < k && qubits[c] < L) ++c;
        return c;
    };
    // Runs of 2^L neighbours: the phases along a run follow from its bits on
    // the qubits above L, so a run takes one of 2^above rows of phases.
    const int L = std::min(n, 6);
    const std::size_t low = below(L), above = k - low;
    if (above <= 6) {
        // The rows, expanded once (at most 2^12 phases), then plain products.
        const idx_t run = idx_t(1) << L;
        thread_local std::vector<cplx> rows;
        rows.resize(run << above);
        std::size_t lo[64];
        for (idx_t j = 0; j < run; ++j) lo[j] = fixed | spread(j, 0, low, 0);
        for (idx_t r = 0; r < (idx_t(1) << above); ++r) {
            std::size_t hi = 0;
            for (std::size_t b = 0; b < above; ++b) hi |= std::size_t(r >> b & 1) << table_bit(low + b);
            for (idx_t j = 0; j < run; ++j) rows[(r << L) | j] = phases[hi | lo[j]];
        }
        const cplx* const rp = rows.data();
        const bool avx2 = avx2_active();
        parallel_for(idx_t(1) << (n - L), threads, [&](idx_t h) {
            idx_t r = 0;
            for (std::size_t b = 0; b < above; ++b) r |= (h >> (qubits[low + b] - L) & 1) << b;
            if (avx2)
                detail::scale_avx2(amp + (h << L), rp + (r << L), run);
            else
                detail::scale_run(amp + (h << L), rp + (r << L), run);
        });
        return;
    }
    // Many qubits above: each amplitude looks its phase up, the part of its
    // index from its low bits through a small table.
    const int W = std::min(n, kMaxDiagonalQubits);
    const idx_t run = idx_t(1) << W;
    const std::size_t lw = below(W);
    std::uint32_t lo[idx_t(1) << kMaxDiagonalQubits];
    for (idx_t j = 0; j < run; ++j) lo[j] = static_cast<std::uint32_t>(fixed | spread(j, 0, lw, 0));
    parallel_for(idx_t(1) << (n - W), threads, [&](idx_t h) {
        const cplx* __restrict t = phases + spread(h, lw, k, W);
        double* __restrict a = reinterpret_cast<double*>(amp + (h << W));
        for (idx_t j = 0; j < run; ++j) {
            const cplx p = t[lo[j]];
            const double ar = a[2 * j], ai = a[2 * j + 1];
            a[2 * j] = ar * p.real() - ai * p.imag();
            a[2 * j + 1] = ar * p.imag() + ai * p.real();
        }
    });
}

void apply_flips(cplx* amp, int n, const QubitList& targets, int threads) {
    idx_t mask = 0;
    Qubit lowest = n, highest = 0;
    for (Qubit q : targets) {
        mask |= idx_t(1) << q;
        lowest = std::min(lowest, q);
        highest = std::max(highest, q);
    }
    if (mask == 0) return;
    // Pairs (i, i ^ mask) with the highest flipped bit 0 in i; below the
    // lowest flipped bit both run contiguously.
    const Qubit fixed[1] = {highest};
    const BitInserter ins(fixed, fixed + 1);
    kdetail::for_runs((idx_t(1) << (n - 1)) >> lowest, lowest, ins, 0, threads, [amp, mask](idx_t start, idx_t len) {
        detail::swap_run(amp + start, amp + (start ^ mask), len);
    });
}

namespace {

// The phases of apply_phases on [begin, end), in blocks of kDiagonalBlock
// entries; a block with an argument out of the fast range takes std::polar.
void phase_range(cplx* a, cplx* b, const double* w, double gamma, idx_t begin, idx_t end, bool avx512, bool avx2) {
    for (idx_t b0 = begin; b0 < end; b0 += kDiagonalBlock) {
        const idx_t b1 = std::min(end, b0 + kDiagonalBlock);
        double largest = 0;
        if (avx2)
            largest = detail::max_abs_avx2(w + b0, b1 - b0);
        else
            for (idx_t i = b0; i < b1; ++i) largest = std::isnan(w[i]) ? w[i] : std::max(largest, std::abs(w[i]));
        if (!(std::abs(gamma) * largest <= detail::kFastPhaseLimit)) {
            for (idx_t i = b0; i < b1; ++i) {
                const cplx p = std::polar(1.0, -gamma * w[i]);
                a[i] *= p;
                if (b) b[i] *= p;
            }
            continue;
        }
        idx_t i = b0;
        if (avx512) {
            const idx_t vend = b0 + (b1 - b0) / 8 * 8;
            detail::phases_avx512(a, b, w, gamma, b0, vend);
            i = vend;
        }
        if (avx2) {
            const idx_t vend = i + (b1 - i) / 4 * 4;
            detail::phases_avx2(a, b, w, gamma, i, vend);
            i = vend;
        }
        for (; i < b1; ++i) {
            const cplx p = detail::phase_of(gamma * w[i]);
            a[i] = cplx(a[i].real() * p.real() - a[i].imag() * p.imag(), a[i].imag() * p.real() + a[i].real() * p.imag());
            if (b) b[i] = cplx(b[i].real() * p.real() - b[i].imag() * p.imag(), b[i].imag() * p.real() + b[i].real() * p.imag());
        }
    }
}

}  // namespace

void apply_phases(cplx* a, cplx* b, int n, const double* w, double gamma, int threads) {
    const idx_t dim = idx_t(1) << n;
    const bool avx512 = avx512_active(), avx2 = avx2_active();
    parallel_for((dim + kDiagonalBlock - 1) / kDiagonalBlock, threads, [&](idx_t blk) {
        phase_range(a, b, w, gamma, blk * kDiagonalBlock, std::min<idx_t>(dim, (blk + 1) * kDiagonalBlock), avx512,
                    avx2);
    });
}

void apply_phase_mixer(cplx* amp, int n, const double* w, double gamma, double beta, int threads) {
    const double c = std::cos(beta), s = std::sin(beta);
    // RX(2*beta) = f (I - i t X) or f (t I - i X) with |t| <= 1 (detail::Rotation);
    // the factors f of all n qubits multiply each chunk once, as f^n.
    detail::Rotation rot;
    rot.tan_form = std::abs(c) >= std::abs(s);
    rot.t = rot.tan_form ? s / c : c / s;
    const double scale = std::pow(rot.tan_form ? c : s, n);
    double* a = reinterpret_cast<double*>(amp);
    const bool avx512 = avx512_active(), avx2 = avx2_active();
    // The rotation on qubits q0..q1-1 of the 2^m amplitudes at p, on the
    // pairs whose index bits below `low` lie in [j0, j1).
    auto rotate = [&](double* p, int m, int low, int q0, int q1, idx_t j0, idx_t j1) {
        if (avx2) {
            detail::mixer_avx2(p, m, low, q0, q1, j0, j1, rot);
            return;
        }
        for (int q = q0; q < q1; ++q) {
            if (j0 == 0 && j1 == idx_t(1) << low)
                detail::rx_window(p, m, q, q, 0, idx_t(1) << q, rot);
            else
                detail::rx_window(p, m, low, q, j0, j1, rot);
        }
    };
    // The low qubits on chunks that stay in cache, one pass over memory for
    // all of them, each chunk taking its phases first.
    const int low = std::min(n, kBlockQubits);
    parallel_for(idx_t(1) << (n - low), threads, [&](idx_t k) {
        if (w) phase_range(amp, nullptr, w, gamma, k << low, (k + 1) << low, avx512, avx2);
        double* chunk = a + 2 * (k << low);
        rotate(chunk, low, 0, 0, low, 0, 1);
        for (idx_t i = 0; i < (idx_t(2) << low); ++i) chunk[i] *= scale;
    });
    const int high = n - low;
    if (high == 0) return;
    // The high qubits on slices: the 2^high runs of 2^r amplitudes that share
    // their index below `low`. Copied into a buffer (2^low amplitudes, in
    // cache) where those qubits are r..low-1: in place, runs 2^low apart fall
    // on the same few cache sets and evict each other between stages.
    const int r = low - high;
    if (r >= 4) {
        parallel_for(idx_t(1) << high, threads, [&](idx_t sl) {
            cplx* buf = tarvex3::detail::thread_buffer();
            const std::size_t run = sizeof(cplx) << r;
            for (idx_t k = 0; k < (idx_t(1) << high); ++k)
                std::memcpy(buf + (k << r), amp + ((k << low) | (sl << r)), run);
            rotate(reinterpret_cast<double*>(buf), low, r, r, low, 0, idx_t(1) << r);
            for (idx_t k = 0; k < (idx_t(1) << high); ++k)
                std::memcpy(amp + ((k << low) | (sl << r)), buf + (k << r), run);
        });
        return;
    }
    // Runs too short to copy: in place, on windows of the same runs.
    const int wb = std::max(1, r);
    parallel_for(idx_t(1) << (low - wb), threads, [&](idx_t sl) { rotate(a, n, low, low, n, sl << wb, (sl + 1) << wb); });
}

void apply_mixer(cplx* amp, int n, double beta, int threads) { apply_phase_mixer(amp, n, nullptr, 0, beta, threads); }

bool available(KernelSet set) {
    switch (set) {
        case KernelSet::Avx2: return detail::have_avx2();
        case KernelSet::Avx512: return detail::have_avx512();
        default: return true;
    }
}

KernelSet active() { return current(); }

KernelSet select(KernelSet set) {
    if (!available(set))
        throw ValueError(set == KernelSet::Avx512 ? "the AVX-512 kernels need a processor with AVX-512 (F and DQ)"
                                                  : "the AVX2 kernels need a processor with AVX2 and FMA");
    const KernelSet previous = active();
    g_active.store(static_cast<int>(resolve(set)), std::memory_order_relaxed);
    return previous;
}

const char* kernel_set_name(KernelSet set) {
    switch (set) {
        case KernelSet::Portable: return "portable";
        case KernelSet::Avx2: return "avx2";
        case KernelSet::Avx512: return "avx512";
        case KernelSet::Auto: return "auto";
    }
    return "?";
}

}  // namespace kernels
}  // namespace tarvex3

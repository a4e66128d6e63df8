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
            cplx* __restrict x = amp + start;
            cplx* __restrict y = amp + start + tb;
            for (idx_t j = 0; j < len; ++j) std::swap(x[j], y[j]);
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
        cplx* __restrict x = amp + start + a;
        cplx* __restrict y = amp + start + b;
        for (idx_t j = 0; j < len; ++j) std::swap(x[j], y[j]);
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
        cplx* __restrict x = amp + start;
        cplx* __restrict y = amp + (start ^ mask);
        for (idx_t j = 0; j < len; ++j) std::swap(x[j], y[j]);
    });
}

void apply_mixer(cplx* amp, int n, double beta, int threads) {
    const double c = std::cos(beta), s = std::sin(beta);
    double* a = reinterpret_cast<double*>(amp);
    const bool avx512 = avx512_active(), avx2 = avx2_active();
    auto pass = [&](double* chunk, int m, int q0, int q1) {
        if (avx512)
            detail::mixer_avx512(chunk, m, q0, q1, c, s);
        else if (avx2)
            detail::mixer_avx2(chunk, m, q0, q1, c, s);
        else
            for (int q = q0; q < q1; ++q) detail::rx_runs(chunk, m, q, c, s);
    };
    // The low qubits on chunks that stay in cache, one pass over memory for all of them.
    const int low = std::min(n, kBlockQubits);
    parallel_for(idx_t(1) << (n - low), threads, [&](idx_t k) { pass(a + 2 * (k << low), low, 0, low); });
    const int high = n - low;
    if (high == 0) return;
    if (low - high >= 4) {
        // The high qubits too in one pass: slices made of the 2^high runs of
        // 2^c amplitudes (c = low - high) that share the bits between c and
        // low, copied into a buffer where those qubits are c..low-1.
        const int c = low - high;
        parallel_for(idx_t(1) << (low - c), threads, [&](idx_t sl) {
            thread_local std::vector<cplx> buf;
            buf.resize(std::size_t(1) << low);
            double* b = reinterpret_cast<double*>(buf.data());
            const std::size_t run = sizeof(cplx) << c;
            for (idx_t r = 0; r < (idx_t(1) << high); ++r)
                std::memcpy(buf.data() + (r << c), amp + ((r << low) | (sl << c)), run);
            pass(b, low, c, low);
            for (idx_t r = 0; r < (idx_t(1) << high); ++r)
                std::memcpy(amp + ((r << low) | (sl << c)), buf.data() + (r << c), run);
        });
        return;
    }
    // Each higher qubit: pairs 2^q apart, cut into pieces of whole runs.
    for (int q = low; q < n; ++q) {
        const idx_t pieces = idx_t(1) << (n - 1 - low);  // runs of 2^low pairs
        parallel_for(pieces, threads, [&](idx_t k) {
            const idx_t pair0 = k << low;                     // first pair of the piece
            const idx_t base = ((pair0 >> q) << (q + 1)) | (pair0 & ((idx_t(1) << q) - 1));
            double* x = a + 2 * base;
            double* y = a + 2 * (base + (idx_t(1) << q));
            const double cc = c, ss = s;
            for (idx_t j = 0; j < (idx_t(1) << low); ++j) {
                const double xr = x[2 * j], xi = x[2 * j + 1], yr = y[2 * j], yi = y[2 * j + 1];
                x[2 * j] = cc * xr + ss * yi;
                x[2 * j + 1] = cc * xi - ss * yr;
                y[2 * j] = cc * yr + ss * xi;
                y[2 * j + 1] = cc * yi - ss * xr;
            }
        });
    }
}

void apply_phases(cplx* a, cplx* b, const double* w, double gamma, std::uint64_t dim, int threads) {
    constexpr idx_t kBlock = 4096;
    const bool avx512 = avx512_active(), avx2 = avx2_active();
    parallel_for((dim + kBlock - 1) / kBlock, threads, [&](idx_t blk) {
        const idx_t begin = blk * kBlock, end = std::min<idx_t>(dim, begin + kBlock);
        // Entries whose phase argument is out of the fast range take std::polar.
        double largest = 0;
        for (idx_t i = begin; i < end; ++i) largest = std::max(largest, std::abs(w[i]));
        if (!(std::abs(gamma) * largest <= detail::kFastPhaseLimit)) {
            for (idx_t i = begin; i < end; ++i) {
                const cplx p = std::polar(1.0, -gamma * w[i]);
                a[i] *= p;
                if (b) b[i] *= p;
            }
            return;
        }
        idx_t i = begin;
        if (avx512) {
            const idx_t vend = begin + (end - begin) / 8 * 8;
            detail::phases_avx512(a, b, w, gamma, begin, vend);
            i = vend;
        }
        if (avx2) {
            const idx_t vend = i + (end - i) / 4 * 4;
            detail::phases_avx2(a, b, w, gamma, i, vend);
            i = vend;
        }
        for (; i < end; ++i) {
            const cplx p = detail::phase_of(gamma * w[i]);
            a[i] = cplx(a[i].real() * p.real() - a[i].imag() * p.imag(), a[i].imag() * p.real() + a[i].real() * p.imag());
            if (b) b[i] = cplx(b[i].real() * p.real() - b[i].imag() * p.imag(), b[i].imag() * p.real() + b[i].real() * p.imag());
        }
    });
}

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

// tarvex3 engine: the state vector.
#include "tarvex3/statevector.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "apply_fused.hpp"
#include "parallel.hpp"
#include "tarvex3/fusion.hpp"
#include "tarvex3/kernels.hpp"

#include <sys/mman.h>

namespace tarvex3 {

namespace {
// Buffers are at least this large and aligned at least this far.
constexpr std::size_t kAlign = 64;

// Buffers of 2 MiB or more are aligned to 2 MiB and advised for huge pages.
constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;
}  // namespace

// Addresses count from 0, so a 3-qubit state accepts 0 to 2, and qubit 3 throws.
void check_fits(Qubit max_qubit, int n_qubits) {
    if (max_qubit >= n_qubits)
        throw ValueError("qubit address " + std::to_string(max_qubit) + " is outside the state's " +
                         std::to_string(n_qubits) + " qubits");
}

void check_same_size(const StateVector& a, const StateVector& b) {
    if (a.n_qubits() != b.n_qubits())
        throw ValueError("the states have different numbers of qubits: " + std::to_string(a.n_qubits()) + " and " +
                         std::to_string(b.n_qubits()));
}

namespace detail {

// aligned_alloc wants a size that is a multiple of the alignment: 100 bytes becomes 128 at 64-byte
// alignment, and 3 MiB becomes 4 MiB at 2 MiB alignment; zero bytes becomes 64.
void* buffer_alloc(std::size_t bytes) {
    bytes = std::max<std::size_t>(bytes, kAlign);
    const std::size_t align = bytes >= kHugePageBytes ? kHugePageBytes : kAlign;
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // The advice is only a hint; its result is ignored.
    if (align == kHugePageBytes) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void* buffer_shrink(void* p, std::size_t old_bytes, std::size_t bytes) {
    // A large buffer is its own mapping, which realloc shrinks in place (the
    // tail's pages go back to the system); a small one may move, keeping the
    // malloc alignment of 16 bytes, enough for anything but the kernels.
    if (p == nullptr || bytes >= old_bytes) return p;
    // On failure realloc leaves p valid, so the larger buffer is kept; a minimum of 1 byte avoids
    // realloc to size 0.
    void* q = std::realloc(p, std::max<std::size_t>(bytes, 1));
    return q != nullptr ? q : p;
}

}  // namespace detail

StateVector::StateVector(int n_qubits, std::uint64_t memory_limit, const ExecPolicy& policy)
    : n_(n_qubits), policy_(policy) {
    // A negative count is rejected before it can be used as a shift amount.
    if (n_qubits < 0) throw ValueError("the number of qubits must be non-negative");
    check_memory(n_qubits, memory_limit);
    amp_ = AmpBuffer(std::size_t(1) << n_qubits);
    reset();
}

void StateVector::reset() {
    cplx* a = amp_.data();
    detail::parallel_for(dim(), threads(), [a](detail::idx_t i) { a[i] = 0; });
    a[0] = 1;
    // zero_qubits_ marks the qubits known to be 0: all of them after a reset, e.g. 0b111 for 3
    // qubits; the n >= 64 branch avoids an out-of-range shift.
    zero_qubits_ = n_ >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n_) - 1;
}

void StateVector::fill(cplx value) {
    cplx* a = amp_.data();
    detail::parallel_for(dim(), threads(), [a, value](detail::idx_t i) { a[i] = value; });
    // A uniform fill leaves no qubit known to be 0.
    zero_qubits_ = 0;
}

void StateVector::apply(const Op& op) {
    check_fits(op.max_qubit(), n_);
    kernels::apply_op(amp_.data(), n_, op, threads());
    // Qubits the op may have moved lose their known-zero mark.
    zero_qubits_ &= ~detail::moved_qubits(op);
}

void StateVector::apply(const Circuit& c) {
    check_fits(c.max_qubit(), n_);
    if (c.has_measure()) throw ValueError("a state vector cannot evolve through a measurement");
    const int nt = threads();
    if (policy_.fusion && n_ >= policy_.fusion_min_qubits) {
        // The fused path takes the current mask and returns the updated one.
        zero_qubits_ = detail::apply_fused(amp_.data(), n_, fuse(c.ops(), policy_.fusion_width), nt, zero_qubits_);
    } else {
        for (const Op& op : c.ops()) {
            check_cancel();
            kernels::apply_op(amp_.data(), n_, op, nt);
            zero_qubits_ &= ~detail::moved_qubits(op);
        }
    }
}

void StateVector::apply_gates(const std::vector<Op>& ops) {
    const int nt = threads();
    // Every op is checked before any is applied, so a bad address late in the list leaves the
    // state untouched.
    for (const Op& op : ops) check_fits(op.max_qubit(), n_);
    if (policy_.fusion && n_ >= policy_.fusion_min_qubits) {
        std::vector<Op> gates;
        gates.reserve(ops.size());
        for (const Op& op : ops)
            if (op.kind != GateKind::MEASURE) gates.push_back(op);
        zero_qubits_ = detail::apply_fused(amp_.data(), n_, fuse(gates, policy_.fusion_width), nt, zero_qubits_);
        return;
    }
    for (const Op& op : ops) {
        if (op.kind == GateKind::MEASURE) continue;
        check_cancel();
        kernels::apply_op(amp_.data(), n_, op, nt);
        zero_qubits_ &= ~detail::moved_qubits(op);
    }
}

Buffer<double> StateVector::take_probabilities() {
    // Probability i is written over the real part of amplitude i/2, which was
    // read before: in ascending order on one thread; on several in rounds over
    // [2^r, 2^(r+1)), whose targets hold amplitudes of earlier rounds only.
    const std::size_t d = dim();
    double* p = reinterpret_cast<double*>(amp_.data());
    const int nt = threads();
    if (nt > 1) {
        // Entry 0 goes first because its output overlaps its own input. With d = 8, round 1 writes
        // p[1] from p[2..3], round 2 writes p[2..3] from p[4..7], and round 4 writes p[4..7] from
        // p[8..15]; targets [lo, 2lo) always lie below the inputs [2lo, 4lo).
        p[0] = probability(cplx(p[0], p[1]));
        for (std::size_t lo = 1; lo < d; lo *= 2) {
            double* out = p + lo;
            const double* in = p + 2 * lo;
            // Rounds smaller than kReduceBlock run on one thread.
            detail::parallel_for(lo, lo >= detail::kReduceBlock ? nt : 1,
                                 [out, in](detail::idx_t i) { out[i] = probability(cplx(in[2 * i], in[2 * i + 1])); });
        }
    } else {
        for (std::size_t i = 0; i < d; ++i) p[i] = probability(cplx(p[2 * i], p[2 * i + 1]));
    }
    zero_qubits_ = 0;
    // The amplitude storage is handed over as d doubles instead of allocating a new buffer.
    return std::move(amp_).reuse_as<double>(d);
}

void StateVector::copy_from(const StateVector& o) {
    check_same_size(*this, o);
    std::copy(o.amp_.data(), o.amp_.data() + o.dim(), amp_.data());
    // The known-zero mask is copied along with the amplitudes.
    zero_qubits_ = o.zero_qubits_;
}

// Sums |a_i|^2 over every index with bit q set on one thread; for q = 1 and d = 4, these are
// indices 2 and 3.
double StateVector::prob_one(Qubit q) const {
    const std::size_t d = dim();
    const std::size_t b = std::size_t(1) << q;
    const cplx* a = amp_.data();
    double s = 0;
    for (std::size_t i = 0; i < d; ++i)
        if (i & b) s += std::norm(a[i]);
    return s;
}

int StateVector::measure(Qubit q, std::mt19937_64& rng) {
    const double p1 = prob_one(q);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int outcome = u(rng) < p1 ? 1 : 0;
    const double keep = outcome ? p1 : 1.0 - p1;
    // The amplitudes of the drawn outcome are rescaled by 1/sqrt of its probability, and the
    // others are zeroed; an outcome of probability 0 gets scale 0.
    const double scale = keep > 0 ? 1.0 / std::sqrt(keep) : 0.0;
    const std::size_t d = dim();
    const std::size_t b = std::size_t(1) << q;
    cplx* a = amp_.data();
    for (std::size_t i = 0; i < d; ++i) {
        if (((i & b) != 0) == (outcome == 1))
            a[i] *= scale;
        else
            a[i] = 0;
    }
    return outcome;
}

}  // namespace tarvex3

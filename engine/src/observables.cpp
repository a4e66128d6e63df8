// tarvex3 engine: observables and their values on states.
#include "tarvex3/observables.hpp"

#include <cmath>
#include <string>

#include "parallel.hpp"

namespace tarvex3 {

namespace {

using detail::idx_t;
using detail::parallel_for;
using detail::parallel_sum;

// Both states must have the same size (check_same_size) and be different objects: apply writes
// `out` while still reading `psi`, so with one state serving as both, a dense row product would
// read entries that earlier rows already overwrote.
void check_distinct(const StateVector& psi, const StateVector& out) {
    check_same_size(psi, out);
    if (&psi == &out) throw ValueError("the result needs a state of its own");
}

}  // namespace

// Computes <psi|D|psi> as the sum of |a_i|^2 * d_i. parallel_sum sums fixed blocks in ascending i
// and then the block sums in order, so the digits do not depend on the thread count. A diagonal of
// 8 entries given to a 2-qubit state (dim 4) throws.
double expectation_diagonal(const StateVector& psi, const std::vector<double>& d) {
    if (d.size() != psi.dim())
        throw ValueError("a diagonal of " + std::to_string(d.size()) + " entries does not fit a state of " +
                         std::to_string(psi.n_qubits()) + " qubits");
    const cplx* a = psi.data();
    const double* w = d.data();
    return parallel_sum<double>(psi.dim(), psi.threads(), [&](idx_t begin, idx_t end) {
        double s = 0;
        for (idx_t i = begin; i < end; ++i) s += std::norm(a[i]) * w[i];
        return s;
    });
}

// ---------------------------------------------------------------- Observable

Observable Observable::diagonal(std::shared_ptr<const std::vector<double>> d) {
    // Nothing is checked here: a null or wrongly sized diagonal is rejected by check_fits when the
    // observable is used.
    Observable o;
    o.kind_ = Kind::Diagonal;
    o.diagonal_ = std::move(d);
    return o;
}

Observable Observable::dense(std::vector<cplx> m) {
    // side doubles from 1 until side^2 reaches the size, so only 4^n sizes pass. For example, 16
    // entries give side 4 and pass, and 8 entries also stop at side 4 but 16 != 8 rejects them. A
    // single entry is a valid 0-qubit matrix.
    std::size_t side = 1;
    while (side * side < m.size()) side *= 2;
    if (m.empty() || side * side != m.size())
        throw ValueError("a dense observable needs 4^n entries (a 2^n x 2^n matrix), got " + std::to_string(m.size()));
    // Walks the lower triangle, including the diagonal, and compares (r, c) with conj(c, r) within
    // a relative tolerance of 1e-12 * (1 + |a|). On the diagonal this requires an imaginary part
    // near zero, because a - conj(a) = 2i Im a.
    for (std::size_t r = 0; r < side; ++r)
        for (std::size_t c = 0; c <= r; ++c) {
            const cplx a = m[r * side + c], b = std::conj(m[c * side + r]);
            if (std::abs(a - b) > 1e-12 * (1.0 + std::abs(a)))
                throw ValueError("a dense observable must be Hermitian: entries (" + std::to_string(r) + ", " +
                                 std::to_string(c) + ") and (" + std::to_string(c) + ", " + std::to_string(r) +
                                 ") are not conjugate");
        }
    Observable o;
    o.kind_ = Kind::Dense;
    o.dense_ = std::make_shared<const std::vector<cplx>>(std::move(m));
    return o;
}

// A dense matrix needs dim^2 entries, for example 64 for a 3-qubit state (dim 8). A diagonal needs
// exactly dim entries and must not be null.
void Observable::check_fits(const StateVector& psi) const {
    bool fits = true;
    switch (kind_) {
        case Kind::Diagonal: fits = diagonal_ && diagonal_->size() == psi.dim(); break;
        case Kind::Dense: fits = dense_->size() == psi.dim() * psi.dim(); break;
    }
    if (!fits) throw ValueError("the observable does not fit a state of " + std::to_string(psi.n_qubits()) + " qubits");
}

double Observable::expectation(const StateVector& psi) const {
    check_fits(psi);
    switch (kind_) {
        case Kind::Diagonal: return expectation_diagonal(psi, *diagonal_);
        case Kind::Dense: break;
    }
    // Dense case: sums conj(a_r) * (M a)_r over the rows. Each call costs dim^2 multiplications,
    // and row blocks are summed in ascending order. Only the real part is returned, since a
    // Hermitian M leaves just rounding in the imaginary part.
    const cplx* a = psi.data();
    const cplx* m = dense_->data();
    const idx_t dim = psi.dim();
    return parallel_sum<cplx>(dim, psi.threads(), [&](idx_t begin, idx_t end) {
               cplx s = 0;
               for (idx_t r = begin; r < end; ++r) {
                   cplx row = 0;
                   for (idx_t c = 0; c < dim; ++c) row += m[r * dim + c] * a[c];
                   s += std::conj(a[r]) * row;
               }
               return s;
           })
        .real();
}

// Writes out = O psi. Each iteration computes one entry of out (one index, or one dense row), so
// no two threads write the same entry.
void Observable::apply(const StateVector& psi, StateVector& out) const {
    check_fits(psi);
    check_distinct(psi, out);
    const cplx* a = psi.data();
    cplx* o = out.data();
    const idx_t dim = psi.dim();
    switch (kind_) {
        case Kind::Diagonal: {
            const double* d = diagonal_->data();
            parallel_for(dim, psi.threads(), [&](idx_t i) { o[i] = d[i] * a[i]; });
            return;
        }
        case Kind::Dense: {
            const cplx* m = dense_->data();
            parallel_for(dim, psi.threads(), [&](idx_t r) {
                cplx row = 0;
                for (idx_t c = 0; c < dim; ++c) row += m[r * dim + c] * a[c];
                o[r] = row;
            });
            return;
        }
    }
}

}  // namespace tarvex3

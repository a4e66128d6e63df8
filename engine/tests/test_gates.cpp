// The gate table: names, arities and kernel classes agree with the matrices.
#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/gates.hpp"

using namespace tarvex3;

namespace {

// Thirteen kinds with one target and a 2x2 matrix; SWAP, BARRIER and MEASURE are checked only by
// name and arity below.
const GateKind kOneTarget[] = {GateKind::I, GateKind::H, GateKind::X, GateKind::Y, GateKind::Z,
                               GateKind::S, GateKind::T, GateKind::U1, GateKind::U2, GateKind::U3,
                               GateKind::RX, GateKind::RY, GateKind::RZ};

}  // namespace

TEST(gate_table_matches_the_textbook_matrices) {
    std::mt19937_64 rng(1);
    // Angles up to ±7 pass beyond one full turn in both directions.
    std::uniform_real_distribution<double> angle(-7, 7);
    for (GateKind k : kOneTarget) {
        const GateInfo& g = gate_info(k);
        CHECK(g.kind == k);
        CHECK(g.n_targets == 1);
        for (int trial = 0; trial < 5; ++trial) {
            // Three angles are drawn for every kind, and kinds with fewer parameters ignore the
            // rest.
            const GateParams p{angle(rng), angle(rng), angle(rng)};
            const Mat2 m = gate_matrix(k, p, false);
            const ref::M2 want = ref::gate(k, p);
            // A tolerance of 1e-15 requires the table to follow the same closed forms down to the
            // last few bits.
            for (int e = 0; e < 4; ++e) CHECK_NEAR(m[e], want[e], 1e-15);
            // The dagger flag must give the conjugate transpose of the plain matrix.
            const Mat2 inv = gate_matrix(k, p, true);
            const ref::M2 want_inv = ref::adjoint(want);
            for (int e = 0; e < 4; ++e) CHECK_NEAR(inv[e], want_inv[e], 1e-15);
            // The class tells the kernels what shape the matrix has.
            if (g.cls == GateClass::Diagonal) CHECK(m[1] == 0.0 && m[2] == 0.0);
            // A Permutation-class matrix must be exactly X, with exact zeros and ones, not merely
            // close.
            if (g.cls == GateClass::Permutation) CHECK(m[0] == 0.0 && m[3] == 0.0 && m[1] == 1.0 && m[2] == 1.0);
        }
    }
}

TEST(gate_table_names_and_arities) {
    const struct {
        GateKind k;
        const char* name;
        int targets, params;
    } rows[] = {{GateKind::U1, "U1", 1, 1}, {GateKind::U2, "U2", 1, 2}, {GateKind::U3, "U3", 1, 3},
                {GateKind::RY, "RY", 1, 1}, {GateKind::SWAP, "SWAP", 2, 0}, {GateKind::H, "H", 1, 0},
                {GateKind::BARRIER, "BARRIER", 0, 0}, {GateKind::MEASURE, "MEASURE", 1, 0}};
    for (const auto& r : rows) {
        CHECK(std::string(gate_name(r.k)) == r.name);
        CHECK(gate_info(r.k).n_targets == r.targets);
        CHECK(gate_param_count(r.k) == r.params);
    }
    CHECK(is_diagonal(GateKind::RZ) && is_diagonal(GateKind::I) && !is_diagonal(GateKind::X));
    // SWAP has no 2x2 matrix in the table, and the dense reference builds it from its two target
    // bits instead.
    CHECK(gate_info(GateKind::SWAP).matrix == nullptr);
}

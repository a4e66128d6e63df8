// Kernels of both sets against a dense reference and against each other.
#include <algorithm>
#include <cstring>
#include <random>

#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/kernels.hpp"
#include "tarvex3/statevector.hpp"

using namespace tarvex3;

namespace {

const GateKind kGateKinds[] = {GateKind::I,  GateKind::H,  GateKind::X,  GateKind::Y,  GateKind::Z,
                               GateKind::S,  GateKind::T,  GateKind::U1, GateKind::U2, GateKind::U3,
                               GateKind::RX, GateKind::RY, GateKind::RZ, GateKind::SWAP};

// Every gate kind on random distinct qubits, with up to three controls, inverted or not.
Circuit random_circuit(int n, int length, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> angle(-7, 7);
    Circuit c;
    for (int i = 0; i < length; ++i) {
        std::vector<Qubit> qs(static_cast<std::size_t>(n));
        for (int q = 0; q < n; ++q) qs[static_cast<std::size_t>(q)] = q;
        std::shuffle(qs.begin(), qs.end(), rng);
        Op op;
        op.kind = kGateKinds[rng() % (sizeof kGateKinds / sizeof kGateKinds[0])];
        if (op.kind == GateKind::SWAP && n < 2) op.kind = GateKind::H;
        const int targets = gate_info(op.kind).n_targets;
        std::size_t next = 0;
        for (int t = 0; t < targets; ++t) op.targets.push_back(qs[next++]);
        const int controls = static_cast<int>(rng() % 4);
        for (int j = 0; j < controls && next < qs.size(); ++j) op.controls.push_back(qs[next++]);
        for (double& p : op.params) p = angle(rng);
        op.dagger = rng() % 3 == 0;
        c.append(op);
    }
    return c;
}

// The state after `c` from |0...0>, unfused, on the given kernel set.
StateVector run(const Circuit& c, int n, kernels::KernelSet set, bool fusion, int threads) {
    const kernels::KernelSet previous = kernels::select(set);
    ExecPolicy policy;
    policy.fusion = fusion;
    policy.fusion_min_qubits = 0;
    policy.threads = threads;
    StateVector s(n, kDefaultMemoryLimit, policy);
    s.apply(c);
    kernels::select(previous);
    return s;
}

bool same_bits(const StateVector& a, const StateVector& b) {
    return std::memcmp(a.data(), b.data(), a.dim() * sizeof(cplx)) == 0;
}

double max_diff(const StateVector& a, const StateVector& b) {
    double d = 0;
    for (std::size_t i = 0; i < a.dim(); ++i) d = std::max(d, std::abs(a.data()[i] - b.data()[i]));
    return d;
}

bool have_avx2() { return kernels::available(kernels::KernelSet::Avx2); }

}  // namespace

TEST(kernels_match_the_dense_reference) {
    std::mt19937_64 rng(11);
    for (int n = 1; n <= 6; ++n) {
        const Circuit c = random_circuit(n, 40, rng);
        ref::Vec want(std::size_t(1) << n, 0.0);
        want[0] = 1;
        for (const Op& op : c.ops()) want = ref::mul(ref::op_matrix(op, n), want);
        for (kernels::KernelSet set : {kernels::KernelSet::Portable, kernels::KernelSet::Auto}) {
            const StateVector got = run(c, n, set, false, 1);
            for (std::size_t i = 0; i < want.size(); ++i) CHECK_NEAR(got.data()[i], want[i], 1e-12);
        }
    }
}

TEST(gate_by_gate_runs_are_bit_identical_on_both_sets) {
    if (!have_avx2()) return;
    std::mt19937_64 rng(12);
    for (int n = 1; n <= 12; ++n) {
        const Circuit c = random_circuit(n, 20 * n, rng);
        CHECK(same_bits(run(c, n, kernels::KernelSet::Portable, false, 1), run(c, n, kernels::KernelSet::Avx2, false, 1)));
    }
    // Threaded: work split differently, same digits on either set and any thread count.
    const int n = 15;
    const Circuit c = random_circuit(n, 60, rng);
    const StateVector portable = run(c, n, kernels::KernelSet::Portable, false, 4);
    CHECK(same_bits(portable, run(c, n, kernels::KernelSet::Avx2, false, 4)));
    CHECK(same_bits(portable, run(c, n, kernels::KernelSet::Avx2, false, 1)));
}

TEST(fused_runs_agree_across_sets) {
    std::mt19937_64 rng(13);
    for (int n : {3, 9, 12, 15}) {
        const Circuit c = random_circuit(n, n < 15 ? 25 * n : 80, rng);
        const StateVector unfused = run(c, n, kernels::KernelSet::Portable, false, 1);
        CHECK(max_diff(run(c, n, kernels::KernelSet::Portable, true, 4), unfused) < 1e-12);
        if (have_avx2()) CHECK(max_diff(run(c, n, kernels::KernelSet::Avx2, true, 4), unfused) < 1e-12);
    }
}

TEST(kernel_selection) {
    const kernels::KernelSet start = kernels::active();
    CHECK(start != kernels::KernelSet::Auto);
    CHECK(kernels::select(kernels::KernelSet::Portable) == start);
    CHECK(kernels::active() == kernels::KernelSet::Portable);
    CHECK(kernels::select(kernels::KernelSet::Auto) == kernels::KernelSet::Portable);
    CHECK(kernels::active() == (have_avx2() ? kernels::KernelSet::Avx2 : kernels::KernelSet::Portable));
    if (!have_avx2()) CHECK_THROWS(kernels::select(kernels::KernelSet::Avx2), ValueError);
    kernels::select(start);
    CHECK(std::string(kernels::kernel_set_name(kernels::KernelSet::Avx2)) == "avx2");
}

// The cost and mixer layers of the variational path: the same digits on both
// kernel sets, and the closed forms exp(-i*gamma*d) and RX(2*beta) on every
// qubit. Sizes from 1 qubit (a tail shorter than a register) to past the cache
// chunk (high qubits in passes of their own); phase arguments beyond the fast
// range (std::polar) among the others.
TEST(phase_and_mixer_layers) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int n : {1, 3, 9, 17, 19}) {
        const std::size_t dim = std::size_t(1) << n;
        std::vector<double> w(dim);
        for (std::size_t i = 0; i < dim; ++i) w[i] = i % 97 == 5 ? 3e6 * u(rng) : 40 * u(rng);
        std::vector<cplx> start(dim);
        for (auto& v : start) v = cplx(u(rng), u(rng));
        auto layer = [&](kernels::KernelSet set) {
            const kernels::KernelSet previous = kernels::select(set);
            std::vector<cplx> a = start, b = start;
            kernels::apply_phases(a.data(), b.data(), w.data(), 0.731, dim, 4);
            kernels::apply_mixer(a.data(), n, -0.377, 4);
            // Both layers in one call: the same digits as the two calls.
            std::vector<cplx> f = start;
            kernels::apply_phase_mixer(f.data(), n, w.data(), 0.731, -0.377, 4);
            CHECK(std::memcmp(f.data(), a.data(), dim * sizeof(cplx)) == 0);
            kernels::select(previous);
            return std::make_pair(a, b);
        };
        const auto portable = layer(kernels::KernelSet::Portable);
        if (have_avx2()) {
            const auto avx2 = layer(kernels::KernelSet::Avx2);
            CHECK(std::memcmp(portable.first.data(), avx2.first.data(), dim * sizeof(cplx)) == 0);
            CHECK(std::memcmp(portable.second.data(), avx2.second.data(), dim * sizeof(cplx)) == 0);
        }
        // The reference: phases by std::polar, then RX(2*beta) gate by gate.
        std::vector<cplx> want = start;
        for (std::size_t i = 0; i < dim; ++i) want[i] *= std::polar(1.0, -0.731 * w[i]);
        // (b had the phases only in `layer`; check them on a fresh copy.)
        {
            std::vector<cplx> p = start;
            kernels::apply_phases(p.data(), nullptr, w.data(), 0.731, dim, 1);
            double err = 0;
            for (std::size_t i = 0; i < dim; ++i) err = std::max(err, std::abs(p[i] - want[i]));
            CHECK(err < 1e-13);
        }
        ExecPolicy policy;
        policy.threads = 1;
        StateVector ref(n, kDefaultMemoryLimit, policy);
        std::copy(want.begin(), want.end(), ref.data());
        for (int q = 0; q < n; ++q) {
            Op rx;
            rx.kind = GateKind::RX;
            rx.targets.push_back(q);
            rx.params[0] = 2 * -0.377;
            ref.apply(rx);
        }
        double err = 0;
        for (std::size_t i = 0; i < dim; ++i) err = std::max(err, std::abs(portable.first[i] - ref.data()[i]));
        CHECK(err < 1e-13);
    }
}

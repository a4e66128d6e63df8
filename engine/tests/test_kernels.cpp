// Kernels of every set against a dense reference and against each other.
#include <algorithm>
#include <cstring>
#include <functional>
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

// The vector sets this processor runs, each checked against the portable one.
std::vector<kernels::KernelSet> vector_sets() {
    std::vector<kernels::KernelSet> sets;
    for (kernels::KernelSet set : {kernels::KernelSet::Avx2, kernels::KernelSet::Avx512})
        if (kernels::available(set)) sets.push_back(set);
    return sets;
}

// Portable first, then every vector set this processor has.
std::vector<kernels::KernelSet> all_sets() {
    std::vector<kernels::KernelSet> sets{kernels::KernelSet::Portable};
    for (kernels::KernelSet set : vector_sets()) sets.push_back(set);
    return sets;
}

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

TEST(gate_by_gate_runs_are_bit_identical_on_every_set) {
    std::mt19937_64 rng(12);
    for (int n = 1; n <= 12; ++n) {
        const Circuit c = random_circuit(n, 20 * n, rng);
        const StateVector portable = run(c, n, kernels::KernelSet::Portable, false, 1);
        for (kernels::KernelSet set : vector_sets()) CHECK(same_bits(portable, run(c, n, set, false, 1)));
    }
    // Threaded: work split differently, same digits on every set and any thread count.
    const int n = 15;
    const Circuit c = random_circuit(n, 60, rng);
    const StateVector portable = run(c, n, kernels::KernelSet::Portable, false, 4);
    for (kernels::KernelSet set : vector_sets()) {
        CHECK(same_bits(portable, run(c, n, set, false, 4)));
        CHECK(same_bits(portable, run(c, n, set, false, 1)));
    }
}

TEST(fused_runs_agree_across_sets) {
    std::mt19937_64 rng(13);
    for (int n : {3, 9, 12, 15}) {
        const Circuit c = random_circuit(n, n < 15 ? 25 * n : 80, rng);
        const StateVector unfused = run(c, n, kernels::KernelSet::Portable, false, 1);
        CHECK(max_diff(run(c, n, kernels::KernelSet::Portable, true, 4), unfused) < 1e-12);
        for (kernels::KernelSet set : vector_sets()) CHECK(max_diff(run(c, n, set, true, 4), unfused) < 1e-12);
    }
}

// Dense matrices of 1 to 5 targets and tensor products of 2 to 6 factors, on
// the low qubits (where the vector sets fall back to narrower kernels) and
// above them, with controls, on one thread and on four (small states then
// hand out runs of two amplitudes). Every set against the dense reference;
// one-target matrices to the last bit across sets.
TEST(dense_blocks_and_products_agree_across_sets) {
    std::mt19937_64 rng(14);
    std::normal_distribution<double> g;
    auto random_m2 = [&](bool real) {
        Mat2 m;
        for (cplx& e : m) e = cplx(g(rng), real ? 0.0 : g(rng));
        return m;
    };
    auto state = [&](int n) {
        std::vector<cplx> v(std::size_t(1) << n);
        for (cplx& e : v) e = cplx(g(rng), g(rng));
        return v;
    };
    auto apply_on = [](kernels::KernelSet set, std::vector<cplx> v, auto&& apply) {
        const kernels::KernelSet previous = kernels::select(set);
        apply(v.data());
        kernels::select(previous);
        return v;
    };
    auto worst = [](const std::vector<cplx>& a, const std::vector<cplx>& b) {
        double d = 0;
        for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
        return d;
    };
    for (int n : {6, 9}) {
        for (int k = 1; k <= 5; ++k) {
            for (int trial = 0; trial < 6; ++trial) {
                std::vector<Qubit> qs(static_cast<std::size_t>(n));
                for (int q = 0; q < n; ++q) qs[static_cast<std::size_t>(q)] = q;
                std::shuffle(qs.begin(), qs.end(), rng);
                if (trial >= 2) std::sort(qs.begin(), qs.end(), std::greater<Qubit>());  // the highest qubits
                Op op;
                op.kind = GateKind::MATRIX;
                for (int j = 0; j < k; ++j) op.targets.push_back(qs[static_cast<std::size_t>(j)]);
                for (int j = 0; j < trial % 3 && k + j < n; ++j) op.controls.push_back(qs[static_cast<std::size_t>(k + j)]);
                op.matrix.resize(std::size_t(1) << (2 * k));
                for (cplx& e : op.matrix) e = cplx(g(rng), g(rng));
                const std::vector<cplx> start = state(n);
                // The reference: the full matrix of the operation times the state.
                ref::Mat u = ref::identity(start.size());
                std::uint64_t cm = 0, tm = 0;
                for (Qubit c : op.controls) cm |= std::uint64_t(1) << c;
                for (Qubit t : op.targets) tm |= std::uint64_t(1) << t;
                auto local = [&](std::uint64_t i) {
                    std::size_t l = 0;
                    for (int j = 0; j < k; ++j) l |= std::size_t(i >> op.targets[static_cast<std::size_t>(j)] & 1) << j;
                    return l;
                };
                for (std::uint64_t r = 0; r < start.size(); ++r)
                    for (std::uint64_t c = 0; c < start.size(); ++c)
                        if ((c & cm) == cm && (r & ~tm) == (c & ~tm)) u(r, c) = op.matrix[(local(r) << k) + local(c)];
                const ref::Vec want = ref::mul(u, ref::Vec(start.begin(), start.end()));
                for (int threads : {1, 4}) {
                    auto apply = [&](cplx* a) { kernels::apply_op(a, n, op, threads); };
                    const auto portable = apply_on(kernels::KernelSet::Portable, start, apply);
                    CHECK(worst(portable, want) < 1e-12);
                    for (kernels::KernelSet set : vector_sets()) {
                        const auto got = apply_on(set, start, apply);
                        if (k == 1)
                            CHECK(std::memcmp(got.data(), portable.data(), got.size() * sizeof(cplx)) == 0);
                        else
                            CHECK(worst(got, portable) < 1e-12);
                    }
                }
            }
        }
        for (int k = 2; k <= 6; ++k) {
            for (int low : {0, 1, 2, n - k}) {
                if (low + k > n) continue;
                QubitList targets;
                for (int j = 0; j < k; ++j) targets.push_back(low + j);
                std::vector<Mat2> f;
                for (int j = 0; j < k; ++j) f.push_back(random_m2(j % 2 == 1));
                const std::vector<cplx> start = state(n);
                // The reference: one factor at a time, each a one-qubit product on its target.
                ref::Vec want(start.begin(), start.end());
                for (int j = 0; j < k; ++j) {
                    const std::uint64_t b = std::uint64_t(1) << targets[static_cast<std::size_t>(j)];
                    const Mat2& m = f[static_cast<std::size_t>(j)];
                    for (std::uint64_t i = 0; i < want.size(); ++i)
                        if (!(i & b)) {
                            const cplx x = want[i], y = want[i | b];
                            want[i] = m[0] * x + m[1] * y;
                            want[i | b] = m[2] * x + m[3] * y;
                        }
                }
                for (int threads : {1, 4}) {
                    auto apply = [&](cplx* a) { kernels::apply_product(a, n, targets, f.data(), threads); };
                    for (kernels::KernelSet set : {kernels::KernelSet::Portable, kernels::KernelSet::Avx2,
                                                   kernels::KernelSet::Avx512})
                        if (kernels::available(set)) CHECK(worst(apply_on(set, start, apply), want) < 1e-12);
                }
            }
        }
    }
}

TEST(kernel_selection) {
    const kernels::KernelSet start = kernels::active();
    CHECK(start != kernels::KernelSet::Auto);
    CHECK(kernels::select(kernels::KernelSet::Portable) == start);
    CHECK(kernels::active() == kernels::KernelSet::Portable);
    CHECK(kernels::select(kernels::KernelSet::Auto) == kernels::KernelSet::Portable);
    const kernels::KernelSet best = kernels::available(kernels::KernelSet::Avx512) ? kernels::KernelSet::Avx512
                                    : have_avx2()                                  ? kernels::KernelSet::Avx2
                                                                                   : kernels::KernelSet::Portable;
    CHECK(kernels::active() == best);
    if (!have_avx2()) CHECK_THROWS(kernels::select(kernels::KernelSet::Avx2), ValueError);
    if (!kernels::available(kernels::KernelSet::Avx512)) CHECK_THROWS(kernels::select(kernels::KernelSet::Avx512), ValueError);
    // A processor with AVX-512 has AVX2: the AVX-512 set runs AVX2 kernels where it has none.
    CHECK(!kernels::available(kernels::KernelSet::Avx512) || have_avx2());
    kernels::select(start);
    CHECK(std::string(kernels::kernel_set_name(kernels::KernelSet::Avx2)) == "avx2");
    CHECK(std::string(kernels::kernel_set_name(kernels::KernelSet::Avx512)) == "avx512");
}

// The cost and mixer layers of the variational path against the closed forms
// exp(-i*gamma*d) and RX(2*beta) on every qubit, on every kernel set: the
// phases with the same digits on all of them, the mixer (fused multiply-adds
// on the vector sets) to rounding, in both of its forms (|cos| >= |sin| and
// not). Sizes from 1 qubit (a tail shorter than a register) to past the cache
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
        // The reference phases: std::polar.
        std::vector<cplx> phased = start;
        for (std::size_t i = 0; i < dim; ++i) phased[i] *= std::polar(1.0, -0.731 * w[i]);
        std::vector<cplx> portable_phases;
        for (kernels::KernelSet set : all_sets()) {
            const kernels::KernelSet previous = kernels::select(set);
            std::vector<cplx> p = start;
            kernels::apply_phases(p.data(), nullptr, n, w.data(), 0.731, 4);
            double err = 0;
            for (std::size_t i = 0; i < dim; ++i) err = std::max(err, std::abs(p[i] - phased[i]));
            CHECK(err < 1e-13);
            if (portable_phases.empty())
                portable_phases = p;
            else
                CHECK(std::memcmp(portable_phases.data(), p.data(), dim * sizeof(cplx)) == 0);
            for (double beta : {-0.377, 1.2}) {
                // The reference mixer: RX(2*beta) gate by gate.
                ExecPolicy policy;
                policy.threads = 1;
                StateVector ref(n, kDefaultMemoryLimit, policy);
                std::copy(phased.begin(), phased.end(), ref.data());
                for (int q = 0; q < n; ++q) {
                    Op rx;
                    rx.kind = GateKind::RX;
                    rx.targets.push_back(q);
                    rx.params[0] = 2 * beta;
                    ref.apply(rx);
                }
                std::vector<cplx> a = p;
                kernels::apply_mixer(a.data(), n, beta, 4);
                double e = 0;
                for (std::size_t i = 0; i < dim; ++i) e = std::max(e, std::abs(a[i] - ref.data()[i]));
                CHECK(e < 1e-13);
                // Both layers in one call: the same digits as the two calls.
                std::vector<cplx> f = start;
                kernels::apply_phase_mixer(f.data(), n, w.data(), 0.731, beta, 4);
                CHECK(std::memcmp(f.data(), a.data(), dim * sizeof(cplx)) == 0);
            }
            kernels::select(previous);
        }
    }
}

// Fused runs of large states skip the slices where a qubit known to read 0
// is 1. What is known must follow the state: all qubits after a reset, fewer
// after each gate that moves one (one at a time or fused), none after the
// amplitudes are written from outside. Fused against unfused from each start.
TEST(fused_runs_follow_what_is_known_of_the_state) {
    std::mt19937_64 rng(5);
    const int n = 18;
    ExecPolicy fused, plain;
    fused.threads = plain.threads = 4;
    plain.fusion = false;
    const Circuit c = random_circuit(n, 80, rng);
    for (int start = 0; start < 3; ++start) {
        StateVector a(n, kDefaultMemoryLimit, fused), b(n, kDefaultMemoryLimit, plain);
        if (start == 1) {  // gates on their own move the high qubits first
            for (Qubit q = 6; q < n; ++q) {
                Op h;
                h.kind = GateKind::H;
                h.targets.push_back(q);
                a.apply(h);
                b.apply(h);
            }
        } else if (start == 2) {  // amplitudes written from outside
            std::uniform_real_distribution<double> u(-1, 1);
            cplx* pa = a.data();
            cplx* pb = b.data();
            for (std::size_t i = 0; i < a.dim(); ++i) pa[i] = pb[i] = cplx(u(rng), u(rng));
        }
        a.apply(c);
        b.apply(c);
        CHECK(max_diff(a, b) < 1e-11);
        a.apply(c);  // and again, from what the first run left known
        b.apply(c);
        CHECK(max_diff(a, b) < 1e-10);
    }
}

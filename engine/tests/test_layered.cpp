// The layered parametrised circuit: energies against dense references, the
// adjoint gradient against finite differences and closed forms.
#include <functional>

#include "check.hpp"
#include "dense.hpp"
#include "tarvex3/layered.hpp"

using namespace tarvex3;

namespace {

// Builds the uniform superposition: each of the 2^n amplitudes is 1/sqrt(2^n), so for n = 2 every
// amplitude is 0.5. The thread count travels in the policy, so tests can run the same circuit on 1
// and on 4 threads.
StateVector plus_state(int n, int threads = 1) {
    ExecPolicy policy;
    policy.threads = threads;
    StateVector s(n, kDefaultMemoryLimit, policy);
    const cplx a(1 / std::sqrt(static_cast<double>(s.dim())), 0);
    std::fill(s.data(), s.data() + s.dim(), a);
    return s;
}

// Builds a single-target gate Op with its angle in params[0]. It is used only to obtain the dense
// reference matrix through ref::op_matrix.
Op rotation_op(GateKind k, Qubit t, std::vector<Qubit> controls, double angle) {
    Op op;
    op.kind = k;
    op.targets.push_back(t);
    for (Qubit c : controls) op.controls.push_back(c);
    op.params[0] = angle;
    return op;
}

// A circuit written twice: as a LayeredCircuit and as a dense reference.
struct Twin {
    int n;
    LayeredCircuit circuit;
    // One closure per added gate, run in insertion order. Each maps a parameter vector and a dense
    // state to the next state, mirroring the order in which the same gates were added to circuit.
    std::vector<std::function<ref::Vec(const std::vector<double>&, ref::Vec)>> ref_steps;

    explicit Twin(int n_qubits) : n(n_qubits), circuit(n_qubits) {}

    // Adds the rotation to both sides. The circuit stores the parameter index and scale, while the
    // reference computes the angle scale * x[param] when it is evaluated, so scale -0.5 with
    // x[param] = 2 gives an angle of -1.
    void rotation(PauliAxis axis, Qubit t, std::vector<Qubit> controls, int param, double scale) {
        circuit.add_rotation(axis, t, controls, param, scale);
        // Any axis other than X or Y is mapped to RZ.
        const GateKind k = axis == PauliAxis::X ? GateKind::RX : axis == PauliAxis::Y ? GateKind::RY : GateKind::RZ;
        // Captures by value, so t, controls, k, param, scale and n stay valid after rotation
        // returns.
        ref_steps.push_back([=](const std::vector<double>& x, ref::Vec v) {
            return ref::mul(ref::op_matrix(rotation_op(k, t, controls, scale * x[param]), n), v);
        });
    }
    // In the reference, amplitude i is multiplied by exp(-i * scale * x[param] * d[i]). It reads d
    // through the shared pointer at each evaluation.
    void phase(std::shared_ptr<const std::vector<double>> d, int param, double scale) {
        circuit.add_phase(d, param, scale);
        ref_steps.push_back([=](const std::vector<double>& x, ref::Vec v) {
            for (std::size_t i = 0; i < v.size(); ++i) v[i] *= std::exp(cplx(0, -scale * x[param] * (*d)[i]));
            return v;
        });
    }
    void mixer(int param, double scale) {
        circuit.add_mixer(param, scale);
        ref_steps.push_back([=](const std::vector<double>& x, ref::Vec v) {
            // The reference mixer applies RX(2 * scale * x[param]) to every qubit in turn; with
            // scale 1 and x[param] = 0.3, each qubit gets RX(0.6).
            for (int q = 0; q < n; ++q) v = ref::mul(ref::op_matrix(rotation_op(GateKind::RX, q, {}, 2 * scale * x[param]), n), v);
            return v;
        });
    }
    // Starts from the same uniform state that plus_state builds, runs every step and returns
    // Re<v|H v>. For a Hermitian h the imaginary part is only rounding.
    double ref_energy(const std::vector<double>& x, const ref::Mat& h) const {
        ref::Vec v(std::size_t(1) << n, cplx(1 / std::sqrt(static_cast<double>(std::size_t(1) << n)), 0));
        for (const auto& step : ref_steps) v = step(x, v);
        return ref::dot(v, ref::mul(h, v)).real();
    }
    // Central differences of the reference energy.
    std::vector<double> ref_gradient(const std::vector<double>& x, const ref::Mat& h) const {
        std::vector<double> g(x.size());
        for (std::size_t j = 0; j < x.size(); ++j) {
            std::vector<double> xp = x, xm = x;
            xp[j] += 1e-6;
            xm[j] -= 1e-6;
            // Uses a step of 1e-6 on each side over 2e-6. The finite-difference error is why
            // gradients are compared with tolerance 1e-6 while energies use 1e-12.
            g[j] = (ref_energy(xp, h) - ref_energy(xm, h)) / 2e-6;
        }
        return g;
    }
};

// Writes d onto the diagonal of a reference matrix so that the diagonal observable can also be
// checked by dense multiplication.
ref::Mat diagonal_matrix(const std::vector<double>& d) {
    ref::Mat m(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) m(i, i) = d[i];
    return m;
}

}  // namespace

TEST(layered_rotation_closed_form) {
    // RY(2x)|0> measured with Z: E = cos 2x, dE/dx = -2 sin 2x.
    LayeredCircuit c(1);
    c.add_rotation(PauliAxis::Y, 0, {}, 0, 2.0);
    const Observable z = Observable::diagonal(std::make_shared<const std::vector<double>>(std::vector<double>{1, -1}));
    // The values include a negative angle.
    for (double x : {0.0, 0.3, 1.1, -2.0}) {
        std::vector<double> g;
        // gradient returns the energy and fills g with one entry per parameter.
        const double e = c.gradient({x}, StateVector(1), z, g);
        CHECK_NEAR(e, std::cos(2 * x), 1e-15);
        // A tolerance of 0.0 requires energy() to reproduce the energy from gradient() bit for
        // bit.
        CHECK_NEAR(c.energy({x}, StateVector(1), z), e, 0.0);
        CHECK(g.size() == 1);
        CHECK_NEAR(g[0], -2 * std::sin(2 * x), 1e-14);
    }
}

TEST(layered_qaoa_energy_and_gradient) {
    std::mt19937_64 rng(41);
    // Parameters 0..p-1 are the phase angles and p..2p-1 the mixer angles, so x has 2p = 6
    // entries.
    const int n = 5, p = 3;
    std::uniform_real_distribution<double> u(-2, 2);
    auto d = std::make_shared<std::vector<double>>(std::size_t(1) << n);
    // With u in [-2, 2], rounding 4u gives integer diagonal entries in [-8, 8].
    for (double& v : *d) v = std::round(4 * u(rng));
    Twin t(n);
    for (int l = 0; l < p; ++l) {
        t.phase(d, l, 1.0);
        t.mixer(p + l, 1.0);
    }
    const Observable h = Observable::diagonal(d);
    const ref::Mat hm = diagonal_matrix(*d);
    for (int trial = 0; trial < 3; ++trial) {
        std::vector<double> x(2 * p);
        for (double& v : x) v = u(rng);
        std::vector<double> g;
        // The circuit must start from plus_state because the Twin reference also starts from the
        // uniform state.
        const double e = t.circuit.gradient(x, plus_state(n), h, g);
        CHECK_NEAR(e, t.ref_energy(x, hm), 1e-12);
        CHECK_NEAR(t.circuit.energy(x, plus_state(n), h), e, 0.0);
        const std::vector<double> want = t.ref_gradient(x, hm);
        for (std::size_t j = 0; j < x.size(); ++j) CHECK_NEAR(g[j], want[j], 1e-6);
    }
}

TEST(layered_eigensolver_ansatz_gradient) {
    // RZ, RX, RZ on every qubit, controlled RY between neighbours, parameters
    // shared with scales; a dense observable.
    std::mt19937_64 rng(42);
    const int n = 4;
    Twin t(n);
    int param = 0;
    for (int q = 0; q < n; ++q) {
        t.rotation(PauliAxis::Z, q, {}, param++, 1.0);
        t.rotation(PauliAxis::X, q, {}, param++, 1.0);
        t.rotation(PauliAxis::Z, q, {}, param++, -0.5);
    }
    // Adds a controlled RY on qubit q+1, controlled by qubit q.
    for (int q = 0; q + 1 < n; ++q) t.rotation(PauliAxis::Y, q + 1, {q}, param++, 1.0);
    // Parameter 1 already drives the RX on qubit 0, so its gradient must add that gate's
    // contribution and this one's with scale 2. The mixer below likewise reuses parameter 0.
    t.rotation(PauliAxis::Y, 0, {3, 2}, 1, 2.0);  // reuses parameter 1
    t.mixer(0, 0.5);
    // The "" term is the identity with coefficient 0.25.
    const PauliOperator hp({{"Z0 Z1", 1.0}, {"X1 Y2", -0.7}, {"Y0 Y3", 0.4}, {"X3", 0.3}, {"Z2", -1.2}, {"", 0.25}});
    const ref::Mat hm = ref::dense_of(hp, n);
    std::uniform_real_distribution<double> u(-3, 3);
    // After the loops, param is 4 * 3 + 3 = 15.
    std::vector<double> x(static_cast<std::size_t>(param));
    for (double& v : x) v = u(rng);
    const double want_e = t.ref_energy(x, hm);
    const std::vector<double> want_g = t.ref_gradient(x, hm);
    std::vector<double> g;
    const double e = t.circuit.gradient(x, plus_state(n), Observable::dense(hm.a), g);
    CHECK_NEAR(e, want_e, 1e-12);
    for (std::size_t j = 0; j < x.size(); ++j) CHECK_NEAR(g[j], want_g[j], 1e-6);
}

TEST(layered_threads_keep_the_digits) {
    const int n = 15;
    auto d = std::make_shared<std::vector<double>>(std::size_t(1) << n);
    // popcount mod 7 lies in 0..6, so the diagonal entries are integers from -3 to 3.
    for (std::size_t i = 0; i < d->size(); ++i) (*d)[i] = static_cast<double>(__builtin_popcountll(i * 2654435761u) % 7) - 3;
    LayeredCircuit c(n);
    // Parameter 2 is also the first mixer's angle, so a shared parameter is exercised. x needs 4
    // entries: two phases and two mixers.
    c.add_rotation(PauliAxis::Y, 3, {0}, 2, 1.0);
    for (int l = 0; l < 2; ++l) {
        c.add_phase(d, l, 1.0);
        c.add_mixer(2 + l, 1.0);
    }
    const std::vector<double> x = {0.3, -0.2, 0.7, 0.4};
    const Observable h = Observable::diagonal(d);
    std::vector<double> g1, g4;
    const double e1 = c.gradient(x, plus_state(n, 1), h, g1);
    const double e4 = c.gradient(x, plus_state(n, 4), h, g4);
    // Exact equality: the result computed on four threads must match the single-threaded one bit
    // for bit.
    CHECK(e1 == e4);
    CHECK(g1 == g4);
}

TEST(layered_rejects_bad_input) {
    LayeredCircuit c(2);
    // Target 2 is out of range on 2 qubits, a control equal to the target is rejected, a negative
    // parameter index is rejected, and a diagonal of length 3 does not fit 4 amplitudes.
    CHECK_THROWS(c.add_rotation(PauliAxis::Y, 2, {}, 0), ValueError);
    CHECK_THROWS(c.add_rotation(PauliAxis::X, 0, {0}, 0), ValueError);
    CHECK_THROWS(c.add_rotation(PauliAxis::X, 0, {}, -1), ValueError);
    CHECK_THROWS(c.add_phase(std::make_shared<std::vector<double>>(3), 0), ValueError);
    // This gate uses parameter index 2, so any evaluation needs at least three parameters.
    c.add_rotation(PauliAxis::X, 1, {0}, 2);
    const Observable z = Observable::diagonal(std::make_shared<const std::vector<double>>(std::vector<double>{1, -1, 1, -1}));
    CHECK_THROWS(c.energy({0.1, 0.2}, StateVector(2), z), ValueError);   // three parameters needed
    // Exact: the control qubit is 0 in |00>, so the state is unchanged and diagonal entry 0 is 1.
    CHECK(c.energy({0.1, 0.2, 0.3}, StateVector(2), z) == 1.0);          // |00> stays: its control is 0
    CHECK_THROWS(c.energy({0, 0, 0}, StateVector(3), z), ValueError);     // state of another size
    CHECK_THROWS(LayeredCircuit(-1), ValueError);
}

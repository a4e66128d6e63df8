// tarvex3 engine: the layered parametrised circuit.
#include "tarvex3/layered.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "index.hpp"
#include "parallel.hpp"
#include "tarvex3/kernels.hpp"

namespace tarvex3 {

namespace {

using detail::BitInserter;
using detail::idx_t;
using detail::parallel_for;
using detail::parallel_sum;

// psi <- exp(-i*gamma*D) psi
void apply_phase(const std::vector<double>& d, double gamma, StateVector& psi) {
    // Passing null as the second state makes the shared phase kernel rotate psi alone; d has 2^n
    // entries, which add_phase checks.
    kernels::apply_phases(psi.data(), nullptr, psi.n_qubits(), d.data(), gamma, psi.threads());
}

// Both states through exp(-i*gamma*D), each phase computed once.
void apply_phase_pair(const std::vector<double>& d, double gamma, StateVector& a, StateVector& b) {
    // Both states take a's qubit count and thread setting, so b must match a in size; the backward
    // pass in gradient uses this to undo a cost layer on phi and lam together.
    kernels::apply_phases(a.data(), b.data(), a.n_qubits(), d.data(), gamma, a.threads());
}

// psi <- exp(-i*beta*sum_k X_k) psi
void apply_mixer(double beta, StateVector& psi) { kernels::apply_mixer(psi.data(), psi.n_qubits(), beta, psi.threads()); }

// 2 Im <lam|D|phi>
double phase_derivative(const std::vector<double>& d, const StateVector& lam, const StateVector& phi) {
    const cplx* l = lam.data();
    const cplx* p = phi.data();
    const double* w = d.data();
    // Each slice sums conj(lam_i) w_i phi_i and only the imaginary part of the total is kept: with
    // lam = H phi, d/dgamma of <phi|H|phi> under exp(-i gamma D) is 2 Im<lam|D|phi>.
    return 2.0 * parallel_sum<cplx>(phi.dim(), phi.threads(), [&](idx_t begin, idx_t end) {
                     cplx s = 0;
                     for (idx_t i = begin; i < end; ++i) s += std::conj(l[i]) * w[i] * p[i];
                     return s;
                 }).imag();
}

// 2 Im <lam| sum_k X_k |phi>
double mixer_derivative(const StateVector& lam, const StateVector& phi) {
    const cplx* l = lam.data();
    const cplx* p = phi.data();
    const int n = phi.n_qubits();
    return 2.0 * parallel_sum<cplx>(phi.dim(), phi.threads(), [&](idx_t begin, idx_t end) {
                     cplx s = 0;
                     for (idx_t i = begin; i < end; ++i) {
                         cplx flipped = 0;
                         // flipped is (sum_k X_k phi)_i, read by flipping each bit of i in turn,
                         // so the pass costs n reads per amplitude.
                         for (int k = 0; k < n; ++k) flipped += p[i ^ (idx_t(1) << k)];
                         s += std::conj(l[i]) * flipped;
                     }
                     return s;
                 }).imag();
}

// 2 Im <lam|G|phi> for G = P/2 on the target where the controls are all 1.
double rotation_derivative(const Op& op, const StateVector& lam, const StateVector& phi) {
    // The target comes first, then the controls; ins spreads a group number around these bits,
    // leaving them 0, and cm then sets every control bit to 1.
    Qubit fixed[64];
    int k = 0;
    fixed[k++] = op.targets[0];
    idx_t cm = 0;
    for (Qubit c : op.controls) {
        fixed[k++] = c;
        cm |= idx_t(1) << c;
    }
    const BitInserter ins(fixed, fixed + k);
    const idx_t tb = idx_t(1) << op.targets[0];
    // k counts the target and the controls, so with n = 5 and one control there are 2^3 = 8 pairs
    // (i0, i1).
    const idx_t groups = idx_t(1) << (phi.n_qubits() - k);
    const cplx* l = lam.data();
    const cplx* p = phi.data();
    const GateKind kind = op.kind;
    const cplx i_unit(0, 1);
    return parallel_sum<cplx>(groups, phi.threads(), [&](idx_t begin, idx_t end) {
               cplx s = 0;
               for (idx_t g = begin; g < end; ++g) {
                   const idx_t i0 = ins(g) | cm, i1 = i0 | tb;
                   const cplx l0 = std::conj(l[i0]), l1 = std::conj(l[i1]);
                   // Each branch is this pair's share of <lam|P|phi> for P = X, Y or Z; the 2 and
                   // the 1/2 of G cancel, so the imaginary part needs no factor. Pairs whose
                   // controls are not all 1 add nothing.
                   if (kind == GateKind::RX)
                       s += l0 * p[i1] + l1 * p[i0];
                   else if (kind == GateKind::RY)
                       s += i_unit * (l1 * p[i0] - l0 * p[i1]);
                   else
                       s += l0 * p[i0] - l1 * p[i1];
               }
               return s;
           })
        .imag();
}

}  // namespace

LayeredCircuit::LayeredCircuit(int n_qubits) : n_(n_qubits) {
    if (n_qubits < 0) throw ValueError("the number of qubits must be non-negative");
}

void LayeredCircuit::use_param(int param) {
    if (param < 0) throw ValueError("a parameter index must be non-negative, got " + std::to_string(param));
    // n_params_ is one more than the largest index seen, so using only param 3 makes the circuit
    // take 4 parameters.
    n_params_ = std::max(n_params_, param + 1);
}

void LayeredCircuit::add_rotation(PauliAxis axis, Qubit target, const std::vector<Qubit>& controls, int param,
                                  double scale) {
    Step s;
    s.kind = Kind::Rotation;
    // Any axis other than X or Y becomes RZ.
    s.op.kind = axis == PauliAxis::X ? GateKind::RX : axis == PauliAxis::Y ? GateKind::RY : GateKind::RZ;
    s.op.targets.push_back(target);
    for (Qubit c : controls) s.op.controls.push_back(c);
    // Validation comes before use_param, so a rejected rotation leaves n_params_ and steps_
    // unchanged.
    validate_op(s.op);
    check_fits(s.op.max_qubit(), n_);
    use_param(param);
    s.param = param;
    s.scale = scale;
    steps_.push_back(std::move(s));
}

void LayeredCircuit::add_phase(std::shared_ptr<const std::vector<double>> diagonal, int param, double scale) {
    // A null diagonal or one of the wrong length is rejected: 3 qubits need exactly 8 entries.
    if (!diagonal || diagonal->size() != (std::size_t(1) << n_))
        throw ValueError("a diagonal phase on " + std::to_string(n_) + " qubits needs " +
                         std::to_string(std::size_t(1) << n_) + " entries");
    use_param(param);
    Step s;
    s.kind = Kind::Phase;
    s.param = param;
    s.scale = scale;
    s.diagonal = std::move(diagonal);
    steps_.push_back(std::move(s));
}

void LayeredCircuit::add_mixer(int param, double scale) {
    use_param(param);
    Step s;
    s.kind = Kind::Mixer;
    s.param = param;
    s.scale = scale;
    steps_.push_back(std::move(s));
}

void LayeredCircuit::check_params(const std::vector<double>& params) const {
    // Extra parameters beyond n_params_ are allowed and ignored.
    if (params.size() < static_cast<std::size_t>(n_params_))
        throw ValueError("the circuit takes " + std::to_string(n_params_) + " parameters, got " +
                         std::to_string(params.size()));
}

void LayeredCircuit::check_state(const StateVector& psi) const {
    if (psi.n_qubits() != n_)
        throw ValueError("the circuit acts on " + std::to_string(n_) + " qubits, the state has " +
                         std::to_string(psi.n_qubits()));
}

void LayeredCircuit::apply_step(const Step& s, double theta, StateVector& psi) const {
    switch (s.kind) {
        case Kind::Rotation: {
            // The stored op is copied so that the step keeps no angle; only params[0] of the copy
            // is set.
            Op r = s.op;
            r.params[0] = theta;
            kernels::apply_op(psi.data(), n_, r, psi.threads());
            return;
        }
        case Kind::Phase: apply_phase(*s.diagonal, theta, psi); return;
        case Kind::Mixer: apply_mixer(theta, psi); return;
    }
}

void LayeredCircuit::apply(const std::vector<double>& params, StateVector& psi) const {
    check_params(params);
    check_state(psi);
    auto angle = [&](const Step& s) { return s.scale * params[s.param]; };
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        check_cancel();
        const Step& s = steps_[i];
        // The i + 1 bound keeps a final cost layer from reading past the end; it then runs alone
        // below.
        if (s.kind == Kind::Phase && i + 1 < steps_.size() && steps_[i + 1].kind == Kind::Mixer) {
            // A cost layer and the mixer after it: one pass over memory less.
            kernels::apply_phase_mixer(psi.data(), n_, s.diagonal->data(), angle(s), angle(steps_[i + 1]),
                                       psi.threads());
            // The mixer was consumed by the fused call, so the loop skips it.
            ++i;
            continue;
        }
        apply_step(s, angle(s), psi);
    }
}

StateVector LayeredCircuit::state(const std::vector<double>& params, StateVector initial) const {
    // initial is taken by value, evolved in place and returned.
    apply(params, initial);
    return initial;
}

double LayeredCircuit::energy(const std::vector<double>& params, StateVector initial, const Observable& h) const {
    apply(params, initial);
    return h.expectation(initial);
}

double LayeredCircuit::gradient(const std::vector<double>& params, StateVector initial, const Observable& h,
                                std::vector<double>& grad) const {
    StateVector& phi = initial;
    apply(params, phi);
    const double e = h.expectation(phi);
    // lam is made with phi's size and threads before h.apply fills it; the derivative helpers read
    // it as H phi.
    StateVector lam = phi;
    h.apply(phi, lam);
    grad.assign(static_cast<std::size_t>(n_params_), 0.0);
    // Walking backwards, phi is the state just after step s and lam is H applied at that point
    // carried back through the later steps; the derivative is read before both are moved back past
    // s.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        const Step& s = *it;
        check_cancel();
        // Each step is unitary in theta, so running it with -theta undoes it on phi and lam.
        const double theta = s.scale * params[s.param];
        double d = 0;
        switch (s.kind) {
            case Kind::Rotation: d = rotation_derivative(s.op, lam, phi); break;
            case Kind::Phase: d = phase_derivative(*s.diagonal, lam, phi); break;
            case Kind::Mixer: d = mixer_derivative(lam, phi); break;
        }
        // A parameter can drive several steps: with scales 1 and 2 its entry becomes d1 + 2 d2.
        grad[static_cast<std::size_t>(s.param)] += s.scale * d;
        if (s.kind == Kind::Phase) {
            // Each phase of the cost layer is computed once for both states.
            apply_phase_pair(*s.diagonal, -theta, phi, lam);
        } else {
            apply_step(s, -theta, phi);
            apply_step(s, -theta, lam);
        }
    }
    // The energy comes from the forward state; grad holds one entry per parameter.
    return e;
}

}  // namespace tarvex3

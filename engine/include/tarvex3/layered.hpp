// tarvex3 engine: a layered parametrised circuit and its adjoint gradient.
//
// A circuit of steps, each one of
//   - a rotation exp(-i*theta*P/2), P = X, Y or Z on one target, where its
//     controls are all 1 (RX, RY, RZ with controls),
//   - a diagonal phase exp(-i*gamma*D), D a real diagonal (a QAOA cost),
//   - a mixer exp(-i*beta*sum_k X_k) over every qubit (RX(2*beta) on each),
// whose angles are scale * params[index]. Several steps may share a parameter.
//
// The energy <psi|H|psi> of the state it prepares and the exact gradient of
// the energy come from one forward run and one backward pass: with lambda the
// state H|psi> carried back through the inverted steps alongside psi, a step
// exp(-i*theta*G) contributes 2 Im <lambda|G|psi> to d/dtheta (Jones and
// Gacon's adjoint method). The cost is about three runs of the circuit and two
// states, whatever the number of parameters. Everything runs on the threads of
// the states' policy.
#pragma once

#include <memory>
#include <vector>

#include "tarvex3/observables.hpp"
#include "tarvex3/statevector.hpp"

namespace tarvex3 {

enum class PauliAxis { X, Y, Z };

class LayeredCircuit {
public:
    explicit LayeredCircuit(int n_qubits);

    int n_qubits() const { return n_; }

    // Steps are applied in the order they are added. Each throws ValueError
    // for addresses outside the circuit's qubits or a negative parameter index.
    void add_rotation(PauliAxis axis, Qubit target, const std::vector<Qubit>& controls, int param,
                      double scale = 1.0);
    void add_phase(std::shared_ptr<const std::vector<double>> diagonal, int param, double scale = 1.0);
    void add_mixer(int param, double scale = 1.0);

    // psi <- U(params) psi.
    void apply(const std::vector<double>& params, StateVector& psi) const;
    // U(params) applied to `initial`.
    StateVector state(const std::vector<double>& params, StateVector initial) const;
    // <psi|H|psi> with psi = U(params) initial.
    double energy(const std::vector<double>& params, StateVector initial, const Observable& h) const;
    // The energy, with its gradient with respect to params in `grad` (one
    // entry more than the highest parameter index any step reads).
    double gradient(const std::vector<double>& params, StateVector initial, const Observable& h,
                    std::vector<double>& grad) const;

private:
    enum class Kind { Rotation, Phase, Mixer };
    struct Step {
        Kind kind = Kind::Rotation;
        Op op;  // Rotation only: RX, RY or RZ with its target and controls
        int param = 0;
        double scale = 1.0;
        std::shared_ptr<const std::vector<double>> diagonal;  // Phase only
    };
    void check_params(const std::vector<double>& params) const;
    void check_state(const StateVector& psi) const;
    void use_param(int param);
    // Applies `s` at angle `theta` (the circuit's angle, or its negative to invert).
    void apply_step(const Step& s, double theta, StateVector& psi) const;

    int n_;
    int n_params_ = 0;
    std::vector<Step> steps_;
};

}  // namespace tarvex3

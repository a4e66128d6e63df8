// tarvex3 engine: observables and their values on states.
//
// A Pauli sum acts on a state through the masks of its terms: a term with
// masks (x, z) maps |i> to i^popcount(x & z) (-1)^popcount(z & i) |i ^ x>.
// Terms sharing an x mask are evaluated in one pass over the state. Every
// function here runs on the threads of its state's policy and sums in fixed
// blocks, so its result does not depend on the number of threads.
#pragma once

#include <memory>
#include <vector>

#include "tarvex3/pauli.hpp"
#include "tarvex3/statevector.hpp"

namespace tarvex3 {

// <a|H|b> for a Pauli sum H on the states' qubits (a and b of equal size).
cplx matrix_element(const StateVector& a, const PauliOperator& h, const StateVector& b);
// <psi|H|psi>: real for a Hermitian H (real coefficients).
cplx expectation(const StateVector& psi, const PauliOperator& h);
// out = H|psi>; `out` is a state of the same size other than psi.
void apply_pauli(const PauliOperator& h, const StateVector& psi, StateVector& out);
// sum_i |psi_i|^2 d_i: the expectation of the real diagonal observable d (2^n entries).
double expectation_diagonal(const StateVector& psi, const std::vector<double>& d);

// An observable on all qubits of a state: a real diagonal, a Pauli sum with
// real coefficients, or a dense Hermitian matrix (2^n x 2^n, row-major).
class Observable {
public:
    static Observable diagonal(std::shared_ptr<const std::vector<double>> d);
    // Throws ValueError for a coefficient with an imaginary part beyond rounding
    // (1e-12 relative); the expectation is the real part.
    static Observable pauli(PauliOperator h);
    // Throws ValueError unless `m` is square with a power-of-two side and Hermitian.
    static Observable dense(std::vector<cplx> m);

    // <psi|H|psi>; throws ValueError when the observable does not fit the state.
    double expectation(const StateVector& psi) const;
    // out = H|psi>; `out` is a state of the same size other than psi.
    void apply(const StateVector& psi, StateVector& out) const;

private:
    enum class Kind { Diagonal, Pauli, Dense };
    void check_fits(const StateVector& psi) const;
    Kind kind_ = Kind::Diagonal;
    std::shared_ptr<const std::vector<double>> diagonal_;
    std::shared_ptr<const PauliOperator> pauli_;
    std::shared_ptr<const std::vector<cplx>> dense_;
};

}  // namespace tarvex3

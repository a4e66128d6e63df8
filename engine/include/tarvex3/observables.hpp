// tarvex3 engine: observables and their values on states.
//
// Every function here runs on the threads of its state's policy and sums in
// fixed blocks, so its result does not depend on the number of threads.
#pragma once

#include <memory>
#include <vector>

#include "tarvex3/statevector.hpp"

namespace tarvex3 {

// sum_i |psi_i|^2 d_i: the expectation of the real diagonal observable d (2^n entries).
double expectation_diagonal(const StateVector& psi, const std::vector<double>& d);

// An observable on all qubits of a state: a real diagonal or a dense
// Hermitian matrix (2^n x 2^n, row-major).
class Observable {
public:
    static Observable diagonal(std::shared_ptr<const std::vector<double>> d);
    // Throws ValueError unless `m` is square with a power-of-two side and Hermitian.
    static Observable dense(std::vector<cplx> m);

    // <psi|H|psi>; throws ValueError when the observable does not fit the state.
    double expectation(const StateVector& psi) const;
    // out = H|psi>; `out` is a state of the same size other than psi.
    void apply(const StateVector& psi, StateVector& out) const;

private:
    enum class Kind { Diagonal, Dense };
    void check_fits(const StateVector& psi) const;
    Kind kind_ = Kind::Diagonal;
    std::shared_ptr<const std::vector<double>> diagonal_;
    std::shared_ptr<const std::vector<cplx>> dense_;
};

}  // namespace tarvex3

// tarvex3 engine: the kernel interface.
//
// Kernels work on a raw amplitude array of n qubits (index bit k is qubit k).
// Each visits only the amplitudes whose controls are all 1: every control
// halves the work. Three kernel sets are built into the engine: portable C++
// and, on x86-64, AVX2/FMA and AVX-512 (which runs the AVX2 kernels where it
// has none of its own). All give the same digits for gates as written
// (one-target kernels round every product on its own, no fused multiply-add),
// so a gate-by-gate run cancels amplitudes to exact zeros on any; fused
// dense blocks and tensor products may use fused multiply-adds and agree to
// rounding.
//
// Every entry point takes its arguments in one order: the state (the
// amplitude array, and a second one where a kernel works on a pair), its
// qubit count n, the operation (an Op, or the qubits and what acts on them:
// matrices, phases, angles), then the number of threads.
#pragma once

#include "tarvex3/operation.hpp"

namespace tarvex3 {
namespace kernels {

// Applies one operation (barriers are no-ops; measurements are not allowed).
void apply_op(cplx* amp, int n, const Op& op, int threads);
// The tensor product of one 2x2 matrix per target (factors[j] on targets[j], ascending, at most 6).
void apply_product(cplx* amp, int n, const QubitList& targets, const Mat2* factors, int threads);

// amp[i] *= phases[x], x the bits of i on `qubits` (ascending, at most
// kMaxDiagonalQubits; bit j of x is qubits[j]): a diagonal on those qubits.
// With `table_bits` (else null), bit table_bits[j] of x is qubits[j], and x
// holds the bits of `fixed` too (a diagonal whose other qubits have fixed
// values; 0 without table_bits).
void apply_diagonal(cplx* amp, int n, const QubitList& qubits, const cplx* phases, const int* table_bits,
                    std::size_t fixed, int threads);

// X on every one of `targets` at once: each amplitude swaps with the one
// whose target bits are all flipped, in one pass.
void apply_flips(cplx* amp, int n, const QubitList& targets, int threads);

// a[i] *= exp(-i*gamma*w[i]) for i < 2^n, and the same phases on b when b is
// not null (a cost layer of QAOA on a state and on its adjoint partner).
// Phases are computed without library calls where |gamma * w[i]| <= 1e5
// (within a few units in the last place of std::polar), with std::polar beyond.
void apply_phases(cplx* a, cplx* b, int n, const double* w, double gamma, int threads);

// exp(-i*beta*sum_k X_k) on all n qubits: RX(2*beta) on each, the low qubits
// on cache-sized chunks in one pass over memory. Each qubit costs one
// multiply-add per component: RX(2*beta) is cos(beta) (I - i tan(beta) X)
// (or the same with sine and cotangent), and the common factor of all the
// qubits is applied once.
void apply_mixer(cplx* amp, int n, double beta, int threads);
// apply_phases(amp, nullptr, n, w, gamma) then apply_mixer(amp, n, beta):
// the phases of each chunk applied just before its low qubits rotate, one
// pass over memory less (the same digits as the two calls).
void apply_phase_mixer(cplx* amp, int n, const double* w, double gamma, double beta, int threads);

enum class KernelSet { Portable, Avx2, Avx512, Auto };

// Makes `set` the active kernel set for every later call in the process (Auto:
// AVX-512 where the processor has it, else AVX2 where it has that) and returns
// the set that was active. Throws ValueError for Avx2 or Avx512 on a processor
// (or build) without it.
KernelSet select(KernelSet set);
// The active set: Portable, Avx2 or Avx512, never Auto.
KernelSet active();
// True when `set` can be selected here.
bool available(KernelSet set);
// "portable", "avx2", "avx512" or "auto".
const char* kernel_set_name(KernelSet set);

}  // namespace kernels
}  // namespace tarvex3

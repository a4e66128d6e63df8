// tarvex3 engine: text output of circuits and programs, and amplitude encoding.
//
// `draw_text` renders a program as a text picture, one line per qubit, one
// column per operation, wrapped at `line_length` characters. `to_halvaneir`
// writes the line-oriented HalvaneIR format (see the README).
#pragma once

#include <string>
#include <vector>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {

std::string draw_text(const Circuit& c, int n_qubits, int line_length = 100);
std::string to_halvaneir(const Circuit& c, int n_qubits, int n_cbits);

// A circuit that prepares, from |0...0>, the state whose amplitude at integer
// value j of `qubits` (qubits[0] least significant) is data[j] exactly, global
// phase included. `data` must have unit norm and length 2^len(qubits).
Circuit amplitude_encode(const std::vector<Qubit>& qubits, const std::vector<cplx>& data);

}  // namespace tarvex3

// tarvex3 engine: text output of circuits and programs.
//
// `draw_text` renders a program as a text picture, one line per qubit, one
// column per operation, wrapped at `line_length` characters. `to_halvaneir`
// writes the line-oriented HalvaneIR format (see the README).
#pragma once

#include <string>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {

std::string draw_text(const Circuit& c, int n_qubits, int line_length = 100);
std::string to_halvaneir(const Circuit& c, int n_qubits, int n_cbits);

}  // namespace tarvex3

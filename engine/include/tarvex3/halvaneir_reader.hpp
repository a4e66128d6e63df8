// tarvex3 engine: reading HalvaneIR text back into a program.
//
// The exact inverse of `to_halvaneir` (export.hpp): every gate kind, control
// list, inverse flag, barrier and measurement comes back as written, angles bit
// for bit (the export prints them to 17 significant digits), and the program
// has the numbers of qubits and classical bits that QINIT and CREG state, so
// exporting it again gives the same text. Programs travel between processes in
// this form, so the reader trusts nothing: malformed text raises ValueError
// with "line N: what is wrong".
#pragma once

#include <string_view>

#include "tarvex3/circuit.hpp"

namespace tarvex3 {

Program read_halvaneir(std::string_view text);

}  // namespace tarvex3

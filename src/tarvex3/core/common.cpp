// tarvex3.core: the conversions several of its concepts share (core.hpp).
#include <cmath>
#include <string>
#include <vector>

#include "core.hpp"
#include "tarvex3/export.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

// Errors for a single address name the argument, where `kQubitCount` names what is counted.
const IndexErrors kQubitAddress{"qubit address"};

py::list int_list(const QubitList& qs) {
    py::list l(qs.size());
    // The list is made at full length and each slot filled by index, rather than appended to.
    for (std::size_t i = 0; i < qs.size(); ++i) l[i] = py::int_(qs[i]);
    return l;
}

}  // namespace

const IndexErrors core::kQubitCount{"the number of qubits"};

Qubit core::to_qubit(py::handle h, const char* what) {
    // Valid addresses run from 0 to `kMaxQubitAddress`; anything outside raises through `to_index`
    // with `kQubitAddress` wording.
    return static_cast<Qubit>(to_index(h, what, 0, kMaxQubitAddress, kQubitAddress));
}

// The sequence is copied before its items are read, so an item whose
// __index__ changes the caller's list cannot change what is read.
std::vector<Qubit> core::to_qubits(py::handle h, const char* what) {
    std::vector<Qubit> out;
    // A bool is not taken as address 0 or 1, and an object that is both an index and a sequence
    // goes down the sequence path.
    if (is_index(h) && !PyBool_Check(h.ptr()) && !PySequence_Check(h.ptr())) {
        out.push_back(to_qubit(h, what));
        return out;
    }
    // Any iterable becomes a tuple here, so ranges, generators and numpy arrays all work.
    PyObject* items = PySequence_Tuple(h.ptr());
    if (!items) {
        // Only a TypeError means "not iterable" and gets this module's message; any other error,
        // such as one raised by the iterable itself, propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw type_error(std::string("expected a qubit address or a list of them, got ") + Py_TYPE(h.ptr())->tp_name);
    }
    // PySequence_Tuple returned a new reference, which the tuple now owns.
    py::tuple t = py::reinterpret_steal<py::tuple>(items);
    out.reserve(t.size());
    for (py::handle item : t) out.push_back(to_qubit(item, what));
    return out;
}

py::tuple core::op_tuple(const Op& op) {
    py::list params;
    if (op.kind == GateKind::MEASURE) {
        // A measurement has no angles; its single parameter is the classical bit it writes.
        params.append(py::int_(op.cbit));
    } else {
        // Only the first `gate_param_count` entries of `params` are read, so an RX lists one float
        // and an H none.
        for (int i = 0; i < gate_param_count(op.kind); ++i) params.append(py::float_(op.params[std::size_t(i)]));
    }
    return py::make_tuple(py::str(gate_name(op.kind)), int_list(op.targets), int_list(op.controls), params,
                          py::bool_(op.dagger));
}

py::list core::operations(const Circuit& c) {
    py::list out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = op_tuple(c.ops()[i]);
    return out;
}

std::string core::picture(const Circuit& c, int n_qubits, int line_length) {
    return draw_text(c, n_qubits, line_length);
}

std::string core::plural(std::size_t n, const char* word) {
    // `plural(1, "qubit")` gives "1 qubit" and `plural(0, "qubit")` gives "0 qubits".
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

double core::run_work(const Circuit& c, int n, long long shots) {
    // For 3 operations on 2 qubits this is 4 × 4 = 16 without measurements; with a measurement and
    // 100 shots it is 16 × 101 = 1616. `ldexp` keeps 2^n in floating point, so large n cannot
    // overflow an integer shift.
    return static_cast<double>(c.size() + 1) * std::ldexp(1.0, n) * (c.has_measure() ? double(shots + 1) : 1.0);
}

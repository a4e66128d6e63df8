// tarvex_alg.plugin: common circuits and result read-out shared by the
// algorithm modules (they import it wholesale).
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "kit.hpp"

using namespace tvx;

namespace {

// A new circuit holding gate(q) for every listed qubit, in list order.
py::object each_qubit(const py::handle& qubits, const py::object& gate) {
    py::object circuit = G("QCircuit")();
    // The qubits are iterated once as given, so any iterable works, and a generator is used up by
    // the call.
    for (py::handle q : qubits) append(circuit, gate(q));
    return circuit;
}

// The gate factory itself is passed, and each_qubit calls it with one qubit at a time.
py::object hadamard_circuit(py::object qubits) { return each_qubit(qubits, G("H")); }

// Any callable that takes one qubit and returns something the circuit accepts can serve as gate.
py::object apply_qgate(py::object qubits, py::object gate) { return each_qubit(qubits, gate); }

py::object qft(py::object qubits) {
    // Copying into a list lets the loops below index qubits by position, even when the caller
    // passed a one-pass iterable.
    py::list q(qubits);
    const Py_ssize_t n = static_cast<Py_ssize_t>(q.size());
    py::object circuit = G("QCircuit")();
    py::object H = G("H"), CR = G("CR"), SWAP = G("SWAP");
    // Most significant qubit first: H, then rotations conditioned on the lower qubits.
    for (Py_ssize_t j = n - 1; j >= 0; --j) {
        append(circuit, H(q[j]));
        // The rotation angle is pi / 2^(j - c), halving with each step of distance: for j = 2, c =
        // 1 gives pi/2 and c = 0 gives pi/4.
        for (Py_ssize_t c = j - 1; c >= 0; --c)
            append(circuit, CR(q[c], q[j], M_PI / std::ldexp(1.0, static_cast<int>(j - c))));
    }
    // Swaps reverse the qubit order from both ends inward; for n = 5 the pairs are (0,4) and
    // (1,3), and the middle qubit stays.
    for (Py_ssize_t i = 0; i < n / 2; ++i) append(circuit, SWAP(q[i], q[n - 1 - i]));
    return circuit;
}

py::object measure_all(py::object qubits, py::object cbits) {
    py::object measure = G("measure");
    // Both arguments are made into lists, so measure always receives lists whatever sequence type
    // the caller used.
    py::list qubit_list(qubits);
    return measure(qubit_list, py::list(cbits));
}

std::vector<std::size_t> top_indices(const std::vector<double>& values, long long keep) {
    std::vector<std::size_t> idx(values.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    // The stable sort keeps equal values in their original order, so ties are ranked by position:
    // values {0.2, 0.5, 0.2} with keep 2 give {1, 0}.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    if (keep >= 0 && static_cast<std::size_t>(keep) < idx.size()) idx.resize(static_cast<std::size_t>(keep));
    return idx;
}

// select_max: how many of the most likely outcomes to keep; a negative number
// keeps them all, and so does a number beyond any table.
long long to_select_max(const py::object& select_max) {
    return clamp_index(select_max, "select_max", LLONG_MIN, LLONG_MAX);
}

// A probability read from a caller's table; `where` names it in the error.
double to_probability(const py::handle& value, const std::string& where) {
    const double d = as_real(value);
    // -1.0 can be a real result, so only -1.0 together with a pending error counts as a failure;
    // only a TypeError is reworded, and any other error propagates unchanged.
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw type_error(where + " must be a real number, not " + Py_TYPE(value.ptr())->tp_name);
    }
    return d;
}

py::object parse_quantum_result_dict(py::object prob_dict, py::object /*qubits*/, py::object select_max) {
    if (!PyDict_Check(prob_dict.ptr()))
        throw type_error(std::string("prob_dict must be a dict of bit strings to probabilities, not ") +
                         Py_TYPE(prob_dict.ptr())->tp_name);
    py::dict src = py::reinterpret_borrow<py::dict>(prob_dict);
    const long long keep = to_select_max(select_max);
    py::dict out;
    // With a negative limit every entry is copied without converting its probability, so values
    // that are not numbers pass only on this path.
    if (keep < 0) {
        for (auto item : src) out[item.first] = item.second;
        return std::move(out);
    }
    std::vector<py::object> keys;
    std::vector<double> probs;
    for (auto item : src) {
        keys.push_back(py::reinterpret_borrow<py::object>(item.first));
        probs.push_back(to_probability(item.second, "prob_dict[" + std::string(py::repr(item.first)) + "]"));
    }
    // The output keeps the caller's original value objects, not the converted doubles, and is
    // filled in rank order, highest first.
    for (std::size_t i : top_indices(probs, keep)) out[keys[i]] = src[keys[i]];
    return std::move(out);
}

py::object parse_quantum_result_list(py::object prob_list, py::object qubits, py::object select_max) {
    std::vector<double> probs;
    for (py::handle p : py::iter(prob_list))
        probs.push_back(to_probability(p, "prob_list[" + std::to_string(probs.size()) + "]"));
    const std::size_t n = static_cast<std::size_t>(py::len(qubits));
    // The n >= 63 test keeps the shift inside 64 bits; otherwise the list must have exactly 2^n
    // entries, for example 8 for 3 qubits.
    if (n >= 63 || probs.size() != (std::size_t(1) << n))
        throw value_error("a probability list over " + std::to_string(n) + " qubits needs 2^" +
                          std::to_string(n) + " entries, got " + std::to_string(probs.size()));
    const long long keep = to_select_max(select_max);
    // Entries outside the top are set to zero rather than dropped, so the length and the
    // index-to-outcome mapping stay: [0.1, 0.6, 0.3] with keep 1 becomes [0, 0.6, 0].
    if (keep >= 0) {
        std::vector<double> kept(probs.size(), 0.0);
        for (std::size_t i : top_indices(probs, keep)) kept[i] = probs[i];
        probs.swap(kept);
    }
    py::list out(probs.size());
    for (std::size_t i = 0; i < probs.size(); ++i) out[i] = py::float_(probs[i]);
    return std::move(out);
}

}  // namespace

TVX_MODULE(plugin, m) {
    m.import_from("tarvex3.core", {"QCircuit", "H", "CR", "SWAP", "measure"});

    m.def("hadamard_circuit", hadamard_circuit, {"qubits"});
    m.def("apply_QGate", apply_qgate, {"qubits", "gate"});
    m.def("QFT", qft, {"qubits"});
    m.def("measure_all", measure_all, {"qubits", "cbits"});
    m.def("parse_quantum_result_dict", parse_quantum_result_dict, {"prob_dict", "qubits", opt("select_max", -1)});
    m.def("parse_quantum_result_list", parse_quantum_result_list, {"prob_list", "qubits", opt("select_max", -1)});

    // A wildcard import of this module brings only these six names, not the gates imported above.
    m.set("__all__", py::list(py::make_tuple("hadamard_circuit", "apply_QGate", "QFT", "measure_all",
                                             "parse_quantum_result_dict", "parse_quantum_result_list")));
}

// tarvex_alg.plugin: common circuits and result read-out shared by the
// algorithm modules (they import it wholesale).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "callconv.hpp"

namespace py = pybind11;

namespace {

py::handle g_module;  // owned by sys.modules for the life of the process

py::object lib(const char* name) { return tvx::global(g_module, name); }

// A new circuit holding gate(q) for every listed qubit, in list order.
py::object each_qubit(const py::handle& qubits, const py::object& gate) {
    py::object circuit = lib("QCircuit")();
    for (py::handle q : qubits) circuit.attr("__lshift__")(gate(q));
    return circuit;
}

const char* kHadamardDoc =
    "hadamard_circuit(qubits)\n\n"
    "A new circuit with a Hadamard gate on every listed qubit, in list order.\n\n"
    "Parameters\n    qubits: list of qubit addresses.\n"
    "Returns\n    QCircuit.";

const char* kApplyDoc =
    "apply_QGate(qubits, gate)\n\n"
    "A new circuit holding gate(q) for every listed qubit q, in list order.\n\n"
    "Parameters\n    qubits: list of qubit addresses.\n    gate: a single-qubit gate factory such as H, X or Z.\n"
    "Returns\n    QCircuit.";

const char* kQftDoc =
    "QFT(qubits)\n\n"
    "The quantum Fourier transform on the listed qubits, qubits[0] the least significant bit, closing swaps\n"
    "included: basis state z goes to 2^(-m/2) * sum_y exp(2*pi*i*z*y/2^m) |y>, m = len(qubits).\n\n"
    "Parameters\n    qubits: list of qubit addresses.\n"
    "Returns\n    QCircuit.";

const char* kMeasureAllDoc =
    "measure_all(qubits, cbits)\n\n"
    "The measurement of qubits[i] into classical bit cbits[i], to be appended to a QProg with <<.\n\n"
    "Parameters\n    qubits: list of qubit addresses.\n    cbits: list of classical bit addresses, as long as qubits.\n"
    "Returns\n    the measurements.";

const char* kParseDictDoc =
    "parse_quantum_result_dict(prob_dict, qubits, select_max=-1)\n\n"
    "Reads a probability dictionary over the listed qubits.\n\n"
    "Parameters\n    prob_dict: dict of bit strings (first listed qubit rightmost) to probabilities.\n"
    "    qubits: the listed qubits.\n"
    "    select_max: -1 keeps every outcome; a positive number keeps that many of the most likely ones.\n"
    "Returns\n    dict of bit strings to probabilities.";

const char* kParseListDoc =
    "parse_quantum_result_list(prob_list, qubits, select_max=-1)\n\n"
    "Reads a probability list over the listed qubits (index = integer value, first listed qubit least\n"
    "significant).\n\n"
    "Parameters\n    prob_list: the 2^n probabilities.\n    qubits: the listed qubits.\n"
    "    select_max: -1 keeps every entry; a positive number keeps that many of the largest and sets the\n"
    "    others to 0.\n"
    "Returns\n    list of 2^n probabilities.";

std::vector<std::size_t> top_indices(const std::vector<double>& values, long long keep) {
    std::vector<std::size_t> idx(values.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    if (keep >= 0 && static_cast<std::size_t>(keep) < idx.size()) idx.resize(static_cast<std::size_t>(keep));
    return idx;
}

}  // namespace

PYBIND11_MODULE(plugin, m) {
    g_module = m;
    m.doc() = "Common circuits and result read-out of the tarvex_alg package.";
    tvx::import_from(m, "tarvex3.core", {"QCircuit", "H", "CR", "SWAP", "measure"});

    static const tvx::Signature hadamard_sig("hadamard_circuit", {tvx::req("qubits")});
    tvx::def_function(m, "hadamard_circuit", kHadamardDoc, [](py::args a, py::kwargs k) {
        auto v = hadamard_sig.bind(a, k);
        return each_qubit(v[0], lib("H"));
    });

    static const tvx::Signature apply_sig("apply_QGate", {tvx::req("qubits"), tvx::req("gate")});
    tvx::def_function(m, "apply_QGate", kApplyDoc, [](py::args a, py::kwargs k) {
        auto v = apply_sig.bind(a, k);
        return each_qubit(v[0], v[1]);
    });

    static const tvx::Signature qft_sig("QFT", {tvx::req("qubits")});
    tvx::def_function(m, "QFT", kQftDoc, [](py::args a, py::kwargs k) {
        auto v = qft_sig.bind(a, k);
        py::list q(v[0]);
        const Py_ssize_t n = static_cast<Py_ssize_t>(q.size());
        py::object circuit = lib("QCircuit")();
        py::object H = lib("H"), CR = lib("CR"), SWAP = lib("SWAP");
        // Most significant qubit first: H, then rotations conditioned on the lower qubits.
        for (Py_ssize_t j = n - 1; j >= 0; --j) {
            circuit.attr("__lshift__")(H(q[j]));
            for (Py_ssize_t c = j - 1; c >= 0; --c)
                circuit.attr("__lshift__")(CR(q[c], q[j], M_PI / std::ldexp(1.0, static_cast<int>(j - c))));
        }
        for (Py_ssize_t i = 0; i < n / 2; ++i) circuit.attr("__lshift__")(SWAP(q[i], q[n - 1 - i]));
        return circuit;
    });

    static const tvx::Signature measure_sig("measure_all", {tvx::req("qubits"), tvx::req("cbits")});
    tvx::def_function(m, "measure_all", kMeasureAllDoc, [](py::args a, py::kwargs k) {
        auto v = measure_sig.bind(a, k);
        return lib("measure")(py::list(v[0]), py::list(v[1]));
    });

    static const tvx::Signature dict_sig("parse_quantum_result_dict",
                                         {tvx::req("prob_dict"), tvx::req("qubits"), tvx::opt("select_max", py::int_(-1))});
    tvx::def_function(m, "parse_quantum_result_dict", kParseDictDoc, [](py::args a, py::kwargs k) {
        auto v = dict_sig.bind(a, k);
        py::dict src(v[0]);
        const long long keep = v[2].cast<long long>();
        py::dict out;
        if (keep < 0) {
            for (auto item : src) out[item.first] = item.second;
            return py::object(out);
        }
        std::vector<py::object> keys;
        std::vector<double> probs;
        for (auto item : src) {
            keys.push_back(py::reinterpret_borrow<py::object>(item.first));
            probs.push_back(item.second.cast<double>());
        }
        for (std::size_t i : top_indices(probs, keep)) out[keys[i]] = src[keys[i]];
        return py::object(out);
    });

    static const tvx::Signature list_sig("parse_quantum_result_list",
                                         {tvx::req("prob_list"), tvx::req("qubits"), tvx::opt("select_max", py::int_(-1))});
    tvx::def_function(m, "parse_quantum_result_list", kParseListDoc, [](py::args a, py::kwargs k) {
        auto v = list_sig.bind(a, k);
        std::vector<double> probs;
        for (py::handle p : py::iter(v[0])) probs.push_back(p.cast<double>());
        const std::size_t n = static_cast<std::size_t>(py::len(v[1]));
        if (n >= 63 || probs.size() != (std::size_t(1) << n))
            throw py::value_error("a probability list over " + std::to_string(n) + " qubits needs 2^" +
                                  std::to_string(n) + " entries, got " + std::to_string(probs.size()));
        const long long keep = v[2].cast<long long>();
        if (keep >= 0) {
            std::vector<double> kept(probs.size(), 0.0);
            for (std::size_t i : top_indices(probs, keep)) kept[i] = probs[i];
            probs.swap(kept);
        }
        py::list out(probs.size());
        for (std::size_t i = 0; i < probs.size(); ++i) out[i] = py::float_(probs[i]);
        return py::object(out);
    });

    m.attr("__all__") = py::list(py::make_tuple("hadamard_circuit", "apply_QGate", "QFT", "measure_all",
                                       "parse_quantum_result_dict", "parse_quantum_result_list"));
}

// tarvex3.core: the results of runs, read out as probabilities and counts, and
// carried between processes in raw form.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core.hpp"
#include "tarvex3/raw_result.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

const RunResult& result_of(QResult& q) { return *q.res; }

// The listed addresses, or none for the default read-out (RunResult::Addresses).
RunResult::Addresses addresses_of(const py::object& qubits) {
    if (qubits.is_none()) return std::nullopt;
    std::vector<Qubit> qs = to_qubits(qubits, "qubits");
    std::vector<Qubit> sorted = qs;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw value_error("qubits: an address is listed twice");
    return qs;
}

// Result dictionaries are built directly: keys over the read addresses, in
// ascending order of their integer value.
py::dict get_prob_dict(QResult& q, py::object qubits) {
    const RunResult& r = result_of(q);
    const RunResult::Addresses qs = addresses_of(qubits);
    py::dict d;
    const int w = static_cast<int>(r.width(qs));
    if (!r.measured) {
        const std::vector<double> m = r.marginal(qs, dict_entry_bytes(static_cast<std::size_t>(w)));
        for (std::size_t v = 0; v < m.size(); ++v) d[py::str(bit_string(v, w))] = py::float_(m[v]);
    } else {
        for (const auto& [v, f] : r.frequencies(qs)) d[py::str(bit_string(v, w))] = py::float_(f);
    }
    return d;
}

py::list get_prob_list(QResult& q, py::object qubits) {
    const RunResult& r = result_of(q);
    const std::vector<double> m = r.marginal(addresses_of(qubits), kListEntryBytes);
    py::list l(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) l[i] = py::float_(m[i]);
    return l;
}

// Whether a dictionary of every outcome over the addresses, zeros included,
// fits the memory limit (the Skyvane client lists measured outcomes so).
void check_prob_dict(QResult& q, py::object qubits) {
    const RunResult& r = result_of(q);
    const RunResult::Addresses qs = addresses_of(qubits);
    r.check_read_out(qs, dict_entry_bytes(r.width(qs)));
}

py::dict get_counts(QResult& q) {
    const RunResult& r = result_of(q);
    py::dict d;
    const int w = static_cast<int>(r.cbits.size());
    for (const auto& [pattern, k] : r.counts) d[py::str(bit_string(pattern, w))] = py::int_(k);
    return d;
}

std::string result_repr(QResult& q) {
    const RunResult& r = result_of(q);
    if (!r.measured) return "<QResult: exact probabilities of " + plural(static_cast<std::size_t>(r.n_qubits), "qubit") + ">";
    return "<QResult: " + plural(static_cast<std::size_t>(r.shots), "shot") + " over " +
           plural(r.cbits.size(), "measured bit") + ", " + plural(r.counts.size(), "outcome") + " seen>";
}

// The run's raw outcome and back: what a result is made of, for carrying it
// between processes (the job service ships results this way). The engine
// encodes the probabilities and checks every part that comes back; here the
// parts are only moved between Python values and the engine's RawResult.
py::dict result_raw(QResult& q) {
    const RunResult& r = result_of(q);
    py::dict d;
    d["n_qubits"] = r.n_qubits;
    d["shots"] = r.shots;
    d["measured"] = r.measured;
    if (!r.measured) d["probs"] = py::bytes(probs_to_bytes(r.probs));
    py::list cbits, qubit_cbit, counts;
    for (std::int32_t c : r.cbits) cbits.append(c);
    for (const auto& [qb, c] : r.qubit_cbit) qubit_cbit.append(py::make_tuple(qb, c));
    for (const auto& [pattern, k] : r.counts) counts.append(py::make_tuple(pattern, k));
    d["cbits"] = cbits;
    d["qubit_cbit"] = qubit_cbit;
    d["counts"] = counts;
    return d;
}

// An int as the engine reads it: a value beyond 64 bits stands as -1, which every range refuses.
std::int64_t raw_int(PyObject* v, const std::string& what) {
    if (!PyLong_CheckExact(v)) malformed_result(what + " is not an int");
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    return overflow ? -1 : x;
}

// The list or tuple under `key` (nullptr when it is missing). Read through the
// dict's own storage, so nothing of the caller's runs while the parts are read.
PyObject* raw_list(PyObject* d, const char* key) {
    PyObject* v = PyDict_GetItemString(d, key);
    if (v != nullptr && !PyList_Check(v) && !PyTuple_Check(v)) malformed_result(std::string("'") + key + "' is not a list");
    return v;
}

std::vector<std::pair<std::int64_t, std::int64_t>> raw_pairs(PyObject* d, const char* key) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    PyObject* list = raw_list(d, key);
    if (list == nullptr) return out;
    const std::string what = std::string("'") + key + "'";
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(list); ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(list, i);
        if ((!PyList_Check(pair) && !PyTuple_Check(pair)) || PySequence_Fast_GET_SIZE(pair) != 2)
            malformed_result(what + " holds something else than pairs");
        const std::int64_t first = raw_int(PySequence_Fast_GET_ITEM(pair, 0), what);
        out.emplace_back(first, raw_int(PySequence_Fast_GET_ITEM(pair, 1), what));
    }
    return out;
}

QResult result_from_raw_dict(py::object raw) {
    if (!PyDict_Check(raw.ptr())) raise_arg_type("raw", "dict", raw);
    PyObject* d = raw.ptr();
    auto field = [d](const char* key) {
        PyObject* v = PyDict_GetItemString(d, key);
        if (v == nullptr) malformed_result(std::string("no '") + key + "'");
        return v;
    };
    RawResult parts;
    parts.n_qubits = raw_int(field("n_qubits"), "'n_qubits'");
    parts.shots = raw_int(field("shots"), "'shots'");
    PyObject* measured = PyDict_GetItemString(d, "measured");
    if (measured == nullptr || !PyBool_Check(measured)) malformed_result("'measured' is not a bool");
    parts.measured = measured == Py_True;
    if (!parts.measured) {
        PyObject* probs = PyDict_GetItemString(d, "probs");
        if (probs == nullptr || !PyBytes_Check(probs)) malformed_result("'probs' are not bytes");
        parts.probs = std::string_view(PyBytes_AS_STRING(probs), static_cast<std::size_t>(PyBytes_GET_SIZE(probs)));
    } else {
        if (PyObject* cbits = raw_list(d, "cbits"))
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(cbits); ++i)
                parts.cbits.push_back(raw_int(PySequence_Fast_GET_ITEM(cbits, i), "'cbits'"));
        parts.qubit_cbit = raw_pairs(d, "qubit_cbit");
        parts.counts = raw_pairs(d, "counts");
    }
    return QResult{std::make_shared<RunResult>(tarvex3::result_from_raw(parts))};
}

// What running `prog` gives in raw form: its number of qubits and whether it is
// measured (counts) or not (all 2^n probabilities), known before it runs.
py::tuple raw_shape(QProg& prog) { return py::make_tuple(prog.prog.n_qubits(), prog.prog.circuit().has_measure()); }

}  // namespace

void core::register_results(Module& m) {
    NativeClass<QResult>(m, "QResult", false)
        .def("get_prob_dict", get_prob_dict, {"self", opt("qubits")})
        .def("get_prob_list", get_prob_list, {"self", opt("qubits")})
        .def("get_counts", get_counts, {"self"})
        .def("_check_prob_dict", check_prob_dict, {"self", opt("qubits")})
        .def("__repr__", result_repr, {"self"})
        .def("_raw", result_raw, {"self"});
    m.def("_result_from_raw", result_from_raw_dict, {"raw"});
    m.def("_raw_shape", raw_shape, {"prog"});
}

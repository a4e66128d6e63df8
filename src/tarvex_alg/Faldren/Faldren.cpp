// tarvex_alg.Faldren.Faldren: sparse amplitude encoding of a probability
// vector. The square roots of the probabilities are taken to the Walsh or the
// Fourier basis, only the largest coefficients are kept, and the circuit
// encodes that sparse vector and maps it back with Hadamard gates or the
// quantum Fourier transform.
//
// Every outside name (numpy, scipy's fft, sympy's fwht, the library's gates and
// the helper module's circuits) is looked up in the module's globals when it is
// used, and attributes and methods are read from `self` at call time, so
// callers may replace or subclass any of them.
#include <cmath>

#include "kit.hpp"

using namespace tvx;

namespace {

py::object qsc_init(py::object self, py::object prob_list, py::object cut_length, py::object mode) {
    py::object np = G("np");
    if (prob_list.is_none()) throw value_error("prob list should be supported");
    if (!py::isinstance(prob_list, np.attr("ndarray")) && !py::isinstance(prob_list, G("list")))
        throw value_error("prob_list should be np.ndarray or list");
    if (length(prob_list) == 0) throw value_error("at least one number in the prob_list ");

    bool all_floats = true, all_finite = true;
    py::object float_type = G("float");
    for (py::handle x : prob_list) {
        if (!py::isinstance(x, float_type)) {
            all_floats = false;
            break;
        }
        all_finite = all_finite && std::isfinite(PyFloat_AsDouble(x.ptr()));
    }
    if (!all_floats) throw value_error("elements of prob_list should be float type");
    // NaN passes both tests below (every comparison with it is false) and
    // would reach the encoder; an infinite entry is no probability either.
    if (!all_finite) throw value_error("elements of prob_list should be finite");
    if (compare(G("min")(prob_list), py::int_(0), Py_LT)) throw value_error("prob must > 0");
    if (compare(G("abs")(sub(np.attr("sum")(prob_list), py::int_(1))), py::float_(0.001), Py_GT)) {
        throw warning("sum of prob list should be 1");  // raised, not warned
    }

    py::object prob = np.attr("array")(prob_list);
    prob = true_div(prob, np.attr("sum")(np.attr("array")(prob_list)));
    py::object qubits_num = G("int")(np.attr("ceil")(np.attr("log2")(py::len(prob))));
    py::object missing = sub(power(py::int_(2), qubits_num), py::int_(py::len(prob)));
    py::list zeros;
    for (long long i = 0, n = missing.cast<long long>(); i < n; ++i) zeros.append(py::int_(0));
    prob = np.attr("append")(prob, np.attr("array")(zeros));
    py::object amp = power(prob, py::float_(0.5));
    py::object cut = cut_length.is_none() ? mul(py::int_(2), qubits_num) : cut_length;

    py::setattr(self, "prob", prob);
    py::setattr(self, "qubits_num", qubits_num);
    py::setattr(self, "amp", amp);
    py::setattr(self, "cut", cut);
    py::setattr(self, "mode", mode);
    return py::none();
}

py::object select_top_n(py::object /*self*/, py::object arr, py::object n) {
    if (!is_exact_int(n) || compare(n, py::int_(0), Py_LE))
        throw value_error("n must > 0 and with class int");
    py::object np = G("np");
    py::object magnitudes = np.attr("abs")(arr);
    py::object top_n_indices = slice(np.attr("argsort")(magnitudes), neg(n), py::none());
    py::object result = np.attr("zeros_like")(arr, py::arg("dtype") = arr.attr("dtype"));
    set_item(result, top_n_indices, item(arr, top_n_indices));
    return np.attr("array")(result);
}

py::object transform(py::object self, py::object amp) {
    py::object np = G("np");
    py::object mode = self.attr("mode");
    py::object out;
    if (equal(mode, "walsh")) {
        py::object coefficients = np.attr("array")(G("fwht")(amp));
        out = true_div(coefficients, np.attr("sqrt")(power(py::int_(2), self.attr("qubits_num"))));
    } else if (equal(mode, "fourier"))
        out = G("fft")(amp);
    else
        throw value_error("mode only support walsh or fourier");
    return np.attr("array")(out);
}

py::object quantum_cir(py::object self, py::object qubits) {
    py::object np = G("np");
    py::object spare_sel =
        self.attr("select_top_n_complex_numbers")(self.attr("Transform")(self.attr("amp")), self.attr("cut"));
    if (equal(self.attr("mode"), "walsh")) spare_sel = spare_sel.attr("astype")(G("float"));
    py::object selected = np.attr("array")(spare_sel);
    spare_sel = true_div(selected, np.attr("linalg").attr("norm")(spare_sel));

    py::object qcir = G("QCircuit")();
    py::object encode = G("Encode")();
    encode.attr("amplitude_encode")(qubits, spare_sel);
    append(qcir, encode.attr("get_circuit")());

    if (equal(self.attr("mode"), "walsh")) {
        py::object H = G("H");
        for (py::handle i : qubits) append(qcir, H(i));
    } else if (equal(self.attr("mode"), "fourier")) {
        append(qcir, G("QFT")(qubits));
    }
    return qcir;
}

py::object quantum_res(py::object self) {
    py::object machine = G("CPUQVM")();
    py::object prog = G("QProg")(self.attr("qubits_num"));
    py::object qubit = prog.attr("qubits")();
    append(prog, self.attr("quantum_cir")(qubit));
    machine.attr("run")(prog, 1000);
    py::object result = machine.attr("result")().attr("get_prob_list")(qubit);
    return G("parse_quantum_result_list")(result, qubit, py::arg("select_max") = -1);
}

}  // namespace

TVX_MODULE(Faldren, m) {
    m.import_as("matplotlib.pyplot", "plt");
    m.import_as("numpy", "np");
    m.import_from("tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "Encode", "H"});
    m.import_from("scipy.fft", {"fft"});
    m.import_from("sympy", {"fwht"});
    m.import_star("..plugin");

    m.cls("QSpare_Code")
        .def("__init__", qsc_init, {"self", opt("prob_list"), opt("cut_length"), opt("mode", "walsh")})
        .def("select_top_n_complex_numbers", select_top_n, {"self", "arr", "n"})
        .def("Transform", transform, {"self", "amp"})
        .def("quantum_cir", quantum_cir, {"self", "qubits"})
        .def("Quantum_Res", quantum_res, {"self"});
}

// tarvex_alg.Tellumar.Tellumar: variational singular value decomposition.
//
// The matrix, padded to power-of-two dimensions and divided by its norm, is
// amplitude-encoded on a row register and a column register of one program; a
// layered RY/CNOT ansatz on each register is trained so that the row and column
// indices agree. The trained state then holds the singular values on its
// diagonal, and each inverted ansatz maps basis states to singular vectors.
//
// Library names, numpy, scipy and the helper module are looked up in the
// module's globals when used, and the object's settings are read from `self`
// at call time, so that callers may replace or change any of them.
#include <climits>
#include <cmath>
#include <string>

#include "kit.hpp"

using namespace tvx;

namespace {

py::object two_to(const py::object& k) { return power(py::int_(2), k); }

// ---------------------------------------------------------------------------
// Construction

// The Frobenius norm of a real matrix, in double precision: the square root of
// the sum of the squares of its entries. Squares overflow from entries of about
// 1e154 on, and those of entries below about 1e-154 lose their digits; when the
// largest magnitude lies beyond 2^480 or below 2^-480, the entries are first
// scaled by its power of two, which is exact and is undone on the root, so the
// same matrix has a norm at any scale. Between those bounds the plain sum is
// kept, with its bits.
py::object frobenius_norm(const py::object& matrix) {
    py::object np = G("np");
    py::object magnitudes = np.attr("abs")(matrix.attr("flatten")()).attr("astype")(np.attr("float64"));
    auto root_of_squares = [&](const py::object& values) {
        return power(np.attr("sum")(power(values, py::int_(2))), py::float_(0.5));
    };
    const double top = magnitudes.attr("max")().cast<double>();
    if (top == 0 || (top >= std::ldexp(1.0, -480) && top <= std::ldexp(1.0, 480))) return root_of_squares(magnitudes);
    if (!std::isfinite(top)) return np.attr("float64")(top);  // an entry of infinity or NaN
    int exponent = 0;
    std::frexp(top, &exponent);
    py::object root = root_of_squares(np.attr("ldexp")(magnitudes, -exponent));
    return np.attr("float64")(std::ldexp(root.cast<double>(), exponent));  // infinity past the largest double
}

py::object svd_init(py::object self, py::object matrix_in, py::object depth) {
    py::object np = G("np");
    py::setattr(self, "matrix", np.attr("array")(matrix_in));
    py::object matrix = self.attr("matrix");
    py::object shape = matrix.attr("shape");
    if (py::len(shape) != 2) throw type_error("please input data with 2 dimension !");

    py::list depths;
    for (int d = 2; d <= 10; ++d) depths.append(py::int_(d));
    if (!contains(depths, depth)) throw value_error("please input integer number in 2~10 !");
    // The norm below would square complex entries without taking magnitudes,
    // and the read-out keeps only real parts: such a matrix has no meaning here.
    if (truthy(np.attr("iscomplexobj")(matrix))) throw value_error("please input a real matrix !");

    auto qubits_for = [&](py::handle size) {
        return G("int")(np.attr("ceil")(np.attr("log2")(size)));
    };
    py::setattr(self, "q0", qubits_for(item(shape, 0)));
    py::setattr(self, "q1", qubits_for(item(shape, 1)));

    py::object row_pad = py::make_tuple(0, sub(two_to(self.attr("q0")), item(shape, 0)));
    py::object column_pad = py::make_tuple(0, sub(two_to(self.attr("q1")), item(shape, 1)));
    py::object pad = py::make_tuple(row_pad, column_pad);
    py::setattr(self, "q_matrix", np.attr("pad")(matrix, pad));

    py::setattr(self, "normal_value", frobenius_norm(matrix));
    // Every evaluation divides by the norm: a zero matrix has nothing to encode.
    if (compare(self.attr("normal_value"), py::int_(0), Py_EQ))
        throw value_error("please input a matrix with at least one nonzero entry !");
    // Entries of infinity or NaN, or a norm beyond the largest double (entries near 1e308).
    if (!std::isfinite(self.attr("normal_value").cast<double>()))
        throw value_error("please input a matrix with a finite norm !");

    py::setattr(self, "iter_depth", depth);
    py::object q0 = self.attr("q0");
    py::object width = add(q0, self.attr("q1"));
    py::object size = mul(width, self.attr("iter_depth"));
    py::object half_pi = mul(py::float_(0.5), np.attr("pi"));
    py::setattr(self, "parameter", mul(half_pi, np.attr("random").attr("random")(size)));
    return py::none();
}

// ---------------------------------------------------------------------------
// The ansatz of one register: per layer an RY on every qubit, then a chain of
// CNOTs from each qubit to the next.

py::object svd_cir(py::object self, py::object qlist, py::object para) {
    const long long n = length(qlist);
    // range(iter_depth): once the parameters run out, item() raises IndexError.
    const long long depth = clamp_index(self.attr("iter_depth"), "iter_depth", 0, LLONG_MAX, kAsRange);
    py::object RY = G("RY"), X = G("X");
    py::object cir = G("QCircuit")();
    if (n == 0) return cir;  // an empty register has no layers to walk through, however many are set
    for (long long i = 0; i < depth; ++i) {
        for (long long j = 0; j < n; ++j) {
            py::object q = item(qlist, j);
            append(cir, RY(q, item(para, j + n * i)));
        }
        for (long long j = 0; j + 1 < n; ++j)
            append(cir, X(item(qlist, j + 1)).attr("control")(item(qlist, j)));
    }
    return cir;
}

// ---------------------------------------------------------------------------
// The loss and the trained state

py::object svd_loss(py::object self, py::object ls, py::object return_type) {
    py::object np = G("np");
    py::object q0 = self.attr("q0"), q1 = self.attr("q1"), d = self.attr("iter_depth");
    py::object width = add(q0, q1);

    py::object machine = G("CPUQVM")();
    py::object prog = G("QProg")(width);
    py::object qvec0 = slice(prog.attr("qubits")(), py::none(), q0);
    py::object qvec1 = slice(prog.attr("qubits")(), q0, py::none());

    py::object cir = G("QCircuit")();
    py::object encoder = G("Encode")();
    py::object amplitude_encode = encoder.attr("amplitude_encode");
    py::object encoded = add(qvec1, qvec0);
    py::object entries = self.attr("q_matrix").attr("flatten")();
    amplitude_encode(encoded, true_div(entries, self.attr("normal_value")));
    append(cir, encoder.attr("get_circuit")());
    py::object row_end = mul(q0, d);
    py::object cir_fn = self.attr("cir");
    append(cir, cir_fn(py::arg("qlist") = qvec0, py::arg("para") = slice(ls, py::none(), row_end)));
    append(cir, cir_fn(py::arg("qlist") = qvec1, py::arg("para") = slice(ls, row_end, mul(width, d))));
    append(prog, cir);

    py::object rows = two_to(q1), cols = two_to(q0);
    // Each result needs only one of the two read-outs; both describe the same state.
    if (truthy(return_type)) {
        machine.attr("run")(prog, 1000);
        py::object qubits = add(qvec0, qvec1);
        py::object probs = machine.attr("result")().attr("get_prob_list")(qubits);
        py::object parsed = G("parse_quantum_result_list")(probs, qubits, py::arg("select_max") = -1);
        py::object p_matrix = np.attr("array")(parsed).attr("reshape")(rows, cols);
        py::object same_p = np.attr("sum")(np.attr("diagonal")(p_matrix));
        return sub(py::int_(1), same_p);
    }
    py::object state = G("StateVector")(width).attr("evolve")(cir).attr("ndarray")();
    py::object phase = state.attr("real").attr("reshape")(rows, cols);
    return py::make_tuple(phase, np.attr("argmax")(G("abs")(phase)));
}

py::object svd_min(py::object self) {
    py::object minimize = G("minimize");
    py::object loss = self.attr("loss");
    py::object x0 = self.attr("parameter");
    py::object res = minimize(loss, py::arg("x0") = x0, py::arg("method") = "SLSQP", py::arg("tol") = 1e-10);
    return res.attr("x");
}

py::object svd_return_diag(py::object self, py::object par) {
    py::object state = item(self.attr("loss")(par, py::arg("return_type") = false), 0);
    return G("abs")(mul(self.attr("normal_value"), state));
}

// ---------------------------------------------------------------------------
// Singular vectors: the inverse ansatz of one register applied to basis state k.

py::object basis_vector(py::object self, py::object n_qubits, const py::object& bits, py::object para) {
    // Past the register QProg(n_qubits) below refuses the count.
    const long long n = clamp_index(n_qubits, "n_qubits", 0, LLONG_MAX, kAsRange);
    py::object qlist = G("QProg")(n_qubits).attr("qubits")();
    py::object cir = G("QCircuit")();
    py::object X = G("X");
    for (long long j = 0; j < n; ++j)
        if (equal(item(bits, -1 - j), "1")) append(cir, X(item(qlist, j)));
    append(cir, self.attr("cir")(py::arg("qlist") = qlist, py::arg("para") = para).attr("dagger")());
    return G("StateVector")(n_qubits).attr("evolve")(cir).attr("ndarray")().attr("real");
}

py::object svd_max_eig(py::object self, py::object return_mat, py::object par, py::object max_index) {
    py::object q0 = self.attr("q0"), q1 = self.attr("q1"), d = self.attr("iter_depth");
    py::object k = mod(max_index, two_to(q0));
    py::object digits = py::str("{:b}").attr("format")(k);
    py::object bi0 = digits.attr("zfill")(q0);
    py::object bi1 = digits.attr("zfill")(q1);

    const bool left = equal(return_mat, "0");
    if (!left && !equal(return_mat, "1")) return py::none();
    // The diagonal holds min(R, C) pairs. Beyond it the column register would
    // keep only the low digits of k and silently return another pair's vector.
    py::object rows = two_to(q0);
    py::object pairs = G("min")(rows, two_to(q1));
    if (compare(k, pairs, Py_GE))
        throw value_error("max_index " + std::string(py::str(max_index)) + " selects singular pair " +
                          std::string(py::str(k)) + ", but the matrix has only " + std::string(py::str(pairs)) +
                          " (0 to " + std::string(py::str(sub(pairs, py::int_(1)))) + ") !");
    py::object row_end = mul(q0, d);
    if (left) return basis_vector(self, q0, bi0, slice(par, py::none(), row_end));
    return basis_vector(self, q1, bi1, slice(par, row_end, mul(add(q0, q1), d)));
}

}  // namespace

TVX_MODULE(Tellumar, m) {
    m.import_as("numpy", "np");
    m.import_as("pandas", "pd");
    m.import_from("tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "RY", "X"});
    m.import_from("scipy.optimize", {"minimize"});
    m.import_from("tarvex3.quantum_info", {"StateVector"});
    m.import_star("..plugin");
    m.import_from("tarvex3.core", {"Encode"});

    m.cls("SVD")
        .def("__init__", svd_init, {"self", opt("matrix_in"), opt("depth", 8)})
        .def("cir", svd_cir, {"self", "qlist", "para"})
        .def("loss", svd_loss, {"self", "ls", opt("return_type", true)})
        .def("Tellumar_min", svd_min, {"self"})
        .def("return_diag", svd_return_diag, {"self", "par"})
        .def("max_eig", svd_max_eig, {"self", opt("return_mat", "0"), opt("par"), opt("max_index", 0)});
}

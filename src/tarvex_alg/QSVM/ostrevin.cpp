// tarvex_alg.QSVM.ostrevin: quantum kernel matrices for support vector classification.
//
// A kernel entry estimates the fidelity of the feature states of two samples:
// the share of 1024 shots that read all zeros after the feature map of one
// sample followed by the inverse feature map of the other.
//
// Outside names (library gates, numpy, the module's own functions) are looked
// up in the module's globals when used and the object's settings are read from
// it at each use, so callers may replace `_run_circuit` or change a setting
// between calls.
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "kit.hpp"

using namespace tvx;

namespace {

// The value of an entry whose run never read all zeros: small, but not zero.
constexpr double kNoAllZerosValue = 0.0001;

// ---------------------------------------------------------------------------
// The fidelity circuit: feature map of x, then the inverse feature map of y.

// The gates and constants of one circuit, looked up once per circuit.
struct Gates {
    py::object U1 = G("U1"), U2 = G("U2"), CNOT = G("CNOT"), pi = G("np").attr("pi");
};

// The single-qubit layer of a vector v on the first n_qbits qubits: Hadamard (as U2(q, 0, pi)) then
// the phase 2.0 * v[i]; its inverse applies the phase -2.0 * v[i] first.
void feature_layer(const Gates& g, const py::object& cir, const py::object& q, const py::object& n_qbits,
                   const py::object& v, bool inverse) {
    // range(n_qbits): the same errors for a non-integer; past the register, item() raises IndexError.
    const long long n = clamp_index(n_qbits, "n_qbits", 0, LLONG_MAX, kAsRange);
    py::int_ zero(0);
    py::float_ factor(inverse ? -2.0 : 2.0);
    for (long long i = 0; i < n; ++i) {
        py::object qi = item(q, i);
        if (!inverse) append(cir, g.U2(qi, zero, g.pi));
        append(cir, g.U1(qi, mul(factor, item(v, i))));
        if (inverse) append(cir, g.U2(qi, zero, g.pi));
    }
}

// factor * (pi - v[0]) * (pi - v[1]), evaluated left to right.
py::object entangling_angle(const Gates& g, double factor, const py::object& v) {
    py::object left = mul(py::float_(factor), sub(g.pi, item(v, 0)));
    return mul(left, sub(g.pi, item(v, 1)));
}

void cnot01(const Gates& g, const py::object& cir, const py::object& q) {
    py::object control = item(q, 0);
    append(cir, g.CNOT(control, item(q, 1)));
}

py::object build_circuit(py::object qlist, py::object n_qbits, py::object weights_x, py::object weights_y) {
    py::object cir = G("QCircuit")();
    const Gates g;

    feature_layer(g, cir, qlist, n_qbits, weights_x, false);
    cnot01(g, cir, qlist);
    py::object a = entangling_angle(g, 2.0, weights_x);
    append(cir, g.U1(item(qlist, 1), a));
    cnot01(g, cir, qlist);

    feature_layer(g, cir, qlist, n_qbits, weights_x, false);
    // The closing CNOT of x's map and the opening CNOT of y's inverse would cancel.
    cnot01(g, cir, qlist);
    append(cir, g.U1(item(qlist, 1), a));
    py::object b = entangling_angle(g, -2.0, weights_y);
    append(cir, g.U1(item(qlist, 1), b));
    cnot01(g, cir, qlist);

    feature_layer(g, cir, qlist, n_qbits, weights_y, true);
    cnot01(g, cir, qlist);
    append(cir, g.U1(item(qlist, 1), b));
    cnot01(g, cir, qlist);
    feature_layer(g, cir, qlist, n_qbits, weights_y, true);
    return cir;
}

py::object run_circuit(py::object n_qbits, py::object weights_x, py::object weights_y) {
    py::object machine = G("CPUQVM")();
    py::object prog = G("QProg")(n_qbits);
    py::object qubits = prog.attr("qubits")();
    py::object circuit = G("QCircuit")();
    append(circuit, G("_build_circuit")(qubits, n_qbits, weights_x, weights_y));
    append(prog, circuit);
    append(prog, G("measure")(qubits, qubits));
    machine.attr("run")(prog, 1024);
    return machine.attr("result")().attr("get_counts")();
}

// ---------------------------------------------------------------------------
// QuantumKernel_drumlet

py::object kernel_init(py::object self, py::int_ batch_size, py::object n_qbits) {
    py::setattr(self, "_batch_size", batch_size);
    py::setattr(self, "_n_qbits", n_qbits);
    return py::none();
}

py::object as_array(const py::object& v) {
    py::object np = G("np");
    if (py::isinstance(v, np.attr("ndarray"))) return v;
    return np.attr("asarray")(v);
}

// A sample matrix: one-dimensional input is a single sample.
py::object as_rows(py::object v, const char* name) {
    if (compare(v.attr("ndim"), py::int_(2), Py_GT)) throw value_error(std::string(name) + " must be a 1D or 2D array");
    if (compare(v.attr("ndim"), py::int_(1), Py_EQ)) v = v.attr("reshape")(-1, item(v.attr("shape"), 0));
    return v;
}

// The pairs (i, j) in the order they are run: row by row, over the strict upper
// triangle of a symmetric matrix or over every entry of another.
class PairWalk {
public:
    PairWalk(long long rows, long long cols, bool upper) : rows_(rows), cols_(cols), upper_(upper) {
        j_ = upper ? 1 : 0;
        skip_empty_rows();
    }
    long long count() const {
        if (upper_) return rows_ * (rows_ - 1) / 2;
        return cols_ == 0 ? 0 : rows_ * cols_;
    }
    std::pair<long long, long long> next() {
        std::pair<long long, long long> p{i_, j_};
        ++j_;
        skip_empty_rows();
        return p;
    }

private:
    void skip_empty_rows() {
        while (i_ < rows_ && j_ >= cols_) {
            ++i_;
            j_ = upper_ ? i_ + 1 : 0;
        }
    }
    long long rows_, cols_;
    bool upper_;
    long long i_ = 0, j_ = 0;
};

long long count_of(const py::object& shape_entry) { return to_index(shape_entry, "shape", 0, LLONG_MAX, kAsRange); }

void set_entry(const py::object& matrix, long long i, long long j, const py::object& value) {
    set_item(matrix, py::make_tuple(i, j), value);
}

py::object get_entry(const py::object& matrix, long long i, long long j) { return item(matrix, py::make_tuple(i, j)); }

// The share of shots that read `key`; a run that never read it gives the fixed small value.
py::object all_zeros_share(const py::object& counts, const py::object& key) {
    PyObject* count = PyObject_GetItem(counts.ptr(), key.ptr());
    if (!count) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::float_(kNoAllZerosValue);
    }
    py::object hits = steal(count);
    py::object total = G("np").attr("sum")(py::list(counts.attr("values")()));
    return true_div(hits, total);
}

// The nearest positive semidefinite matrix: negative eigenvalues set to zero.
// The symmetric solver keeps the eigenvectors orthonormal, also for repeated
// eigenvalues, so the result is real and symmetric.
py::object psd_projection(const py::object& matrix) {
    py::object np = G("np");
    py::object decomposition = np.attr("linalg").attr("eigh")(matrix);
    py::object d = item(decomposition, 0), u = item(decomposition, 1);
    py::object scaled = steal(PyNumber_MatrixMultiply(u.ptr(), np.attr("diag")(np.attr("maximum")(0, d)).ptr()));
    return steal(PyNumber_MatrixMultiply(scaled.ptr(), np.attr("transpose")(u).ptr()));
}

py::object kernel_evaluate(py::object self, py::object x_vec, py::object y_vec) {
    py::object np = G("np");
    x_vec = as_array(x_vec);
    if (!y_vec.is_none()) y_vec = as_array(y_vec);
    refuse_complex(x_vec, "x_vec");
    if (!y_vec.is_none()) refuse_complex(y_vec, "y_vec");

    x_vec = as_rows(x_vec, "x_vec");
    if (!y_vec.is_none()) {
        y_vec = as_rows(y_vec, "y_vec");
        py::object x_cols = item(x_vec.attr("shape"), 1), y_cols = item(y_vec.attr("shape"), 1);
        if (compare(x_cols, y_cols, Py_NE))
            throw value_error("x_vec and y_vec have incompatible dimensions.\nx_vec has " +
                         std::string(py::str(x_cols)) + " dimensions, but y_vec has " +
                         std::string(py::str(y_cols)) + ".");
    }

    bool is_symmetric = true;
    if (y_vec.is_none())
        y_vec = x_vec;
    else
        is_symmetric = truthy(np.attr("array_equal")(x_vec, y_vec));

    py::object rows = item(x_vec.attr("shape"), 0), cols = item(y_vec.attr("shape"), 0);
    py::object matrix = np.attr("zeros")(py::make_tuple(rows, cols));
    if (is_symmetric) np.attr("fill_diagonal")(matrix, 1);
    PairWalk pairs(count_of(rows), count_of(cols), is_symmetric);
    const long long n_pairs = pairs.count();

    py::object key = mul(py::str("0"), self.attr("_n_qbits"));

    py::object batch_size = self.attr("_batch_size");
    G("range")(0, n_pairs, batch_size);  // the interpreter's errors for a zero or non-integer step
    if (compare(batch_size, py::int_(0), Py_LT))
        throw value_error("batch_size must be positive, got " + std::string(py::str(batch_size)));
    const long long step = clamp_index(batch_size, "batch_size", 1, LLONG_MAX, kAsRange);

    py::object all = np.attr("all");
    py::int_ one(1);
    for (long long start = 0; start < n_pairs;) {
        const long long end = n_pairs - start <= step ? n_pairs : start + step;
        std::vector<std::pair<py::object, py::object>> data;
        std::vector<std::pair<long long, long long>> where;
        for (long long p = start; p < end; ++p) {
            const auto [i, j] = pairs.next();
            py::object r = item(x_vec, i), c = item(y_vec, j);
            if (truthy(all(steal(PyObject_RichCompare(r.ptr(), c.ptr(), Py_EQ))))) {
                set_entry(matrix, i, j, one);
                if (is_symmetric) set_entry(matrix, j, i, one);
                continue;
            }
            data.emplace_back(std::move(r), std::move(c));
            where.emplace_back(i, j);
        }

        std::vector<py::object> values;
        values.reserve(data.size());
        for (const auto& [r, c] : data) {
            py::object counts = G("_run_circuit")(self.attr("_n_qbits"), r, c);
            values.push_back(all_zeros_share(counts, key));
        }

        for (std::size_t k = 0; k < where.size(); ++k) {
            const auto [i, j] = where[k];
            set_entry(matrix, i, j, values[k]);
            if (is_symmetric) set_entry(matrix, j, i, get_entry(matrix, i, j));
        }
        start = end;
    }

    if (is_symmetric) matrix = psd_projection(matrix);
    return matrix;
}

}  // namespace

TVX_MODULE(ostrevin, m) {
    m.import_as("numpy", "np");
    m.import_from("tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "CNOT", "U1", "U2", "measure"});
    m.import_star("..plugin");

    m.def("_build_circuit", build_circuit, {"qlist", "n_qbits", "weights_x", "weights_y"});
    m.def("_run_circuit", run_circuit, {"n_qbits", "weights_x", "weights_y"});

    m.cls("QuantumKernel_drumlet")
        .def("__init__", kernel_init, {"self", opt("batch_size", 100, Int), opt("n_qbits")},
             annotations({{"batch_size", "int"}, {"return", "None"}}))
        .def("evaluate", kernel_evaluate, {"self", "x_vec", opt("y_vec")},
             annotations({{"x_vec", "np.ndarray"}, {"y_vec", "np.ndarray"}, {"return", "np.ndarray"}}));
}

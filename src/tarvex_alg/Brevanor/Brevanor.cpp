// tarvex_alg.Brevanor.Brevanor: support vector regression on a two-qubit fidelity kernel.
//
// Samples are brought to two features (standardised, then zero-padded or
// projected onto two principal components); a feature pair (a, b) serves as the
// rotation angles of a fixed two-qubit encoding circuit, and the kernel value of
// two samples is the exact probability of all zeros after the encoding of one
// and the inverse encoding of the other. scikit-learn's SVR does the regression.
//
// Outside names are looked up in the module's globals when used and attributes
// are read from the object, so callers may replace the kernel, the encoding or
// a library class.
#include <string>

#include "kit.hpp"

using namespace tvx;

namespace {

py::object np_(const char* name) { return G("np").attr(name); }

// x[:, k]
py::object column(const py::object& x, long long k) {
    return item(x, py::make_tuple(py::slice(py::none(), py::none(), py::none()), k));
}

// ---------------------------------------------------------------------------
// Quantum_SVR

py::object svr_init(py::object self, py::object x, py::object y) {
    refuse_complex(x, "x");
    refuse_complex(y, "y");
    py::object scaler_x = G("StandardScaler")();
    x = scaler_x.attr("fit_transform")(x);
    py::object c = item(x.attr("shape"), 1);
    if (compare(c, py::int_(1), Py_LE)) {
        py::list size;
        size.append(py::int_(length(x)));
        size.append(sub(py::int_(2), c));
        py::object padding = np_("zeros")(size);
        x = np_("hstack")(py::make_tuple(x, padding));
    } else if (compare(c, py::int_(1), Py_GT)) {
        py::object pca = G("PCA")(py::arg("n_components") = 2);
        x = pca.attr("fit_transform")(x);
    }
    py::setattr(self, "x", x);
    py::setattr(self, "y", y);
    return py::none();
}

py::object cir_real(py::object qb, py::object cs) {
    const long long n = length(qb);
    py::object circuit = G("QCircuit")();
    py::object H = G("H"), RY = G("RY"), RX = G("RX");
    for (py::handle q : qb) append(circuit, H(q));
    // Each gate's operands are read in the order they are written: qubit, then angle.
    for (long long i = 0; i < n; ++i) {
        py::object q = item(qb, i);
        py::object angle = item(cs, i);
        append(circuit, RY(q, angle));
    }
    py::object cz = G("CZ");
    py::object q0 = item(qb, 0);
    py::object q1 = item(qb, 1);
    append(circuit, cz(q0, q1));
    for (long long i = 0; i < n; ++i) {
        py::object q = item(qb, i);
        py::object angle = item(cs, n - 1 - i);
        append(circuit, RX(q, angle));
    }
    return circuit;
}

py::object svr_dist(py::object self, py::object x, py::object y) {
    py::object machine = G("CPUQVM")();
    py::object prog = G("QProg")(2);
    py::object qv = prog.attr("qubits")();
    // x's encoding is built and appended before y's inverse encoding is built;
    // the second `<<` goes to what the first returned.
    py::object chained = lshift(prog, self.attr("cir_real")(qv, x));
    py::object inverse = self.attr("cir_real")(qv, y).attr("dagger")();
    lshift(chained, inverse);
    machine.attr("run")(prog, 1000);
    py::object re = machine.attr("result")().attr("get_prob_dict")(qv);
    return item(G("parse_quantum_result_dict")(re, qv, py::arg("select_max") = -1), py::str("00"));
}

py::object svr_k_kernel(py::object self, py::object X, py::object Y) {
    const long long rows = length(X), cols = length(Y);
    py::object matrix = np_("zeros")(py::make_tuple(rows, cols));
    for (long long i = 0; i < rows; ++i) {
        for (long long j = 0; j < cols; ++j) {
            py::object dist = self.attr("dist");
            py::object x = item(X, i);
            py::object y = item(Y, j);
            py::object value = dist(x, y);
            set_item(item(matrix, i), py::int_(j), value);
        }
    }
    return matrix;
}

// A new regressor on the object's kernel, fitted to the stored data.
py::object fitted_svr(const py::object& self, const py::object& x, const py::object& y) {
    py::object svr = G("SVR")(py::arg("kernel") = self.attr("k_kernel"), py::arg("gamma") = 0.1);
    svr.attr("fit")(x, y);
    return svr;
}

py::object svr_get_res(py::object self) {
    py::object x = self.attr("x"), y = self.attr("y");
    py::object y_ppp = fitted_svr(self, x, y).attr("predict")(x);
    return py::make_tuple(y_ppp, y);
}

// Evenly spaced values over the range of one feature column, ends included.
py::object grid_axis(const py::object& x, long long k) {
    py::object values = column(x, k);
    py::object linspace = np_("linspace");
    py::object low = G("min")(values);
    py::object high = G("max")(values);
    return linspace(low, high, 30);
}

py::object svr_show_res(py::object self) {
    py::object x = self.attr("x"), y = self.attr("y");
    py::object svr = fitted_svr(self, x, y);

    // Each axis spans its own feature's range, so the surface lies over the data.
    py::object x0_test = grid_axis(x, 0), x1_test = grid_axis(x, 1);
    py::object grids = np_("meshgrid")(x0_test, x1_test);
    py::object X0_test = item(grids, 0), X1_test = item(grids, 1);
    py::object c_ = np_("c_");
    py::object x0_flat = X0_test.attr("ravel")();
    py::object x1_flat = X1_test.attr("ravel")();
    py::object X_test = item(c_, py::make_tuple(x0_flat, x1_flat));
    py::object y_pred = svr.attr("predict")(X_test).attr("reshape")(X0_test.attr("shape"));

    py::object plt = G("plt");
    py::object fig = plt.attr("figure")(py::arg("figsize") = py::make_tuple(10, 7));
    py::object ax = fig.attr("add_subplot")(111, py::arg("projection") = "3d");
    py::object scatter = ax.attr("scatter");
    py::object x_first = column(x, 0);
    py::object x_second = column(x, 1);
    scatter(x_first, x_second, y, py::arg("color") = "darkorange", py::arg("label") = "data");
    ax.attr("plot_surface")(X0_test, X1_test, y_pred, py::arg("color") = "navy", py::arg("alpha") = 0.5,
                            py::arg("label") = "SVR prediction");
    ax.attr("set_xlabel")("X[:, 0]");
    ax.attr("set_ylabel")("X[:, 1]");
    ax.attr("set_zlabel")("y");
    ax.attr("set_title")("SVR with 2-Dimensional Input");
    plt.attr("show")();
    return py::none();
}

// The demonstration run by `python -m tarvex_alg.Brevanor`: the names it sets
// go into `namespace`, the main program's globals.
py::object demonstration(py::object namespace_) {
    py::object np = G("np");
    py::int_ n_samples(100), n_features(2);
    namespace_["n_samples"] = n_samples;
    namespace_["n_features"] = n_features;
    py::object X = mul(np.attr("random").attr("rand")(n_samples, n_features), py::int_(10));
    namespace_["X"] = X;
    py::object sin_part = mul(py::int_(2), np.attr("sin")(column(X, 0)));
    py::object cos_part = mul(py::float_(1.5), np.attr("cos")(column(X, 1)));
    py::object y = add(sin_part, cos_part);
    namespace_["y"] = y;
    G("Quantum_SVR")(X, y).attr("show_res")();
    return py::none();
}

}  // namespace

TVX_MODULE(Brevanor, m) {
    m.import_from("tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "RX", "RY", "CZ", "H"});
    m.import_as("numpy", "np");
    m.import_from("sklearn.model_selection", {"train_test_split"});
    m.import_from("sklearn.preprocessing", {"StandardScaler"});
    m.import_from("sklearn.svm", {"SVR"});
    m.import_from("sklearn.metrics", {"mean_squared_error", "r2_score"});
    m.import_as("matplotlib.pyplot", "plt");
    m.import_from("sklearn.decomposition", {"PCA"});
    m.import_star("..plugin");

    m.cls("Quantum_SVR")
        .def("__init__", svr_init, {"self", "x", "y"})
        .def_static("cir_real", cir_real, {"qb", "cs"})
        .def("dist", svr_dist, {"self", "x", "y"})
        .def("k_kernel", svr_k_kernel, {"self", "X", "Y"})
        .def("get_res", svr_get_res, {"self"})
        .def("show_res", svr_show_res, {"self"});

    m.def("_demonstration", demonstration, {"namespace"});
}

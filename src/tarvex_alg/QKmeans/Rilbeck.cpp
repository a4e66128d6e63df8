// tarvex_alg.QKmeans.Rilbeck: k-means whose point-to-centre distances are
// swap tests. A point and a centre are reduced to their first two coordinates,
// each pair becomes a one-qubit state, and the share of shots in which the
// swap-test ancilla reads 1 serves as their distance.
//
// Every outside name (numpy, the library's gates and simulator, the module's
// own functions) is looked up in the module's globals when it is used, and
// attributes are read from `self` at call time, so callers may replace any of
// them.
#include <string>

#include "kit.hpp"

using namespace tvx;

namespace {

// fit gives up rather than loop for ever: an assignment may keep leaving a
// centre without rows, and with sampled distances the centres may keep
// moving. The help text of Rilbeck states both numbers.
constexpr long kMaxPasses = 1000;
constexpr long kMaxRestarts = 100;

// ---------------------------------------------------------------------------
// Swap-test distances

py::object rilbeck_circuit(py::object theta0, py::object phi0, py::object theta, py::object phi) {
    py::object machine = G("CPUQVM")();
    py::object prog = G("QProg")(3);
    py::object qlist = prog.attr("qubits")();
    py::object q0 = item(qlist, 0), q1 = item(qlist, 1), q2 = item(qlist, 2);

    py::object cir = G("QCircuit")();
    py::int_ zero(0);
    append(cir, G("H")(q2));
    append(cir, G("U3")(q0, theta0, phi0, zero));
    append(cir, G("U3")(q1, theta, phi, zero));
    append(cir, G("SWAP")(q0, q1).attr("control")(q2));
    append(cir, G("H")(q2));

    append(prog, cir);
    append(prog, G("measure")(q2, q2));
    machine.attr("run")(prog, 1024);
    py::list ancilla;
    ancilla.append(q2);
    return machine.attr("result")().attr("get_prob_dict")(ancilla);
}

// (v + 1) * pi / 2 for every v, in order.
py::list angles(const py::list& values) {
    py::object pi = G("pi");
    py::int_ one(1), two(2);
    py::list out;
    for (py::handle v : values) out.append(true_div(mul(add(v, one), pi), two));
    return out;
}

py::object point_centroid_distances(py::object point, py::object centroids, py::object k) {
    py::int_ zero(0), one(1);
    py::list xval, yval;
    xval.append(item(point, 0));
    for (py::handle i : G("range")(k)) xval.append(item(item(centroids, i), zero));
    yval.append(item(point, 1));
    for (py::handle i : G("range")(k)) yval.append(item(item(centroids, i), one));

    py::list theta_t = angles(xval);  // azimuths
    py::list theta_c = angles(yval);  // polar angles

    py::list results_list;
    py::str key("1");
    for (py::handle i : G("range")(one, add(k, one))) {
        py::object res = G("_RilbeckCircuit")(theta_c[0], theta_t[0], item(theta_c, i), item(theta_t, i));
        if (contains(res, key))
            results_list.append(item(res, key));
        else
            results_list.append(zero);
    }
    return std::move(results_list);
}

// ---------------------------------------------------------------------------
// Rilbeck

py::object rilbeck_init(py::object self, py::object k, py::object tol) {
    py::setattr(self, "K", k);
    py::setattr(self, "tol", tol);
    return py::none();
}

// The text of a value as print() shows it.
std::string text(const py::handle& v) { return py::str(v); }

py::object rilbeck_fit(py::object self, py::object data) {
    // The swap tests take real angles: complex data, or a complex tolerance
    // that numpy would compare by its real part, is refused before anything runs.
    refuse_complex(data, "data");
    refuse_complex(self.attr("tol"), "tol");
    py::object np = G("np");
    py::object deepcopy = G("deepcopy");

    py::object c = item(data.attr("shape"), 1);

    // Checked before any draw or swap test: with fewer rows than clusters
    // every assignment leaves a centre empty, a negative tolerance is never
    // reached by the movement of the centres, and non-finite values have no
    // place to be clustered or to stop at.
    py::object K = self.attr("K");
    if (compare(K, py::int_(1), Py_LT))
        throw value_error("the number of clusters K must be at least 1, got " + text(K));
    py::object n_rows = item(data.attr("shape"), 0);
    if (compare(n_rows, K, Py_LT))
        throw value_error("data has " + text(n_rows) + " rows, fewer than the number of clusters K = " + text(K));
    py::object tol = self.attr("tol");
    if (compare(tol, py::int_(0), Py_LT)) throw value_error("tol must not be negative, got " + text(tol));
    // NaN compares false with every bound, so a NaN tol would stop the loop at once (no pass, labels None)
    // and an infinite one always; NaN or infinite data give NaN swap-test angles and centres.
    if (!truthy(np.attr("isfinite")(tol))) throw value_error("tol must be a finite number, got " + text(tol));
    py::object nonfinite = np.attr("argwhere")(np.attr("logical_not")(np.attr("isfinite")(data)));
    if (py::len(nonfinite) != 0) {
        py::object at = item(nonfinite, 0).attr("tolist")();
        throw value_error("data must hold finite numbers only; data" + text(at) + " is " +
                          text(item(data, py::tuple(at))));
    }

    py::object mean = np.attr("mean")(data, py::arg("axis") = 0);
    py::object std_ = np.attr("std")(data, py::arg("axis") = 0);
    auto draw = [&]() { return add(mul(np.attr("random").attr("randn")(self.attr("K"), c), std_), mean); };

    py::object centers = draw();
    py::object centers_old = np.attr("zeros")(centers.attr("shape"));
    py::object centers_new = deepcopy(centers);
    py::object error = np.attr("linalg").attr("norm")(sub(centers_new, centers_old));
    py::object upper_error = add(error, py::int_(1));
    py::object clusters = py::none();

    long passes = 0, restarts = 0;
    bool updated = false;
    auto last_movement = [&]() {
        return updated ? "the last update moved the centres by " + text(error)
                       : std::string("no update had moved the centres");
    };

    // The left operand of each test is evaluated before the attribute it is compared with.
    auto moving = [&]() {
        py::object change = G("abs")(sub(error, upper_error));
        return compare(change, self.attr("tol"), Py_GT);
    };
    while (moving()) {
        if (passes == kMaxPasses)
            throw runtime_error("Rilbeck.fit gave up: the centres did not settle within " +
                                std::to_string(kMaxPasses) + " passes; " + last_movement());
        ++passes;

        centers = centers_new;
        py::object distance = G("_point_centroid_distances");
        py::list rows;
        for (py::handle x : data) rows.append(distance(x, centers, self.attr("K")));
        py::object distances = np.attr("array")(rows);
        clusters = np.attr("argmin")(distances, py::arg("axis") = 1);

        py::int_ n_found(py::len(py::set(clusters)));
        if (compare(n_found, self.attr("K"), Py_NE)) {
            if (restarts == kMaxRestarts)
                throw runtime_error("Rilbeck.fit gave up: an assignment still left a cluster empty after " +
                                    std::to_string(kMaxRestarts) + " restarts; " + last_movement());
            ++restarts;
            print({py::str("CALCULATE ERROR!RECALCULATE!")});
            centers_new = draw();
            continue;
        }

        centers_old = deepcopy(centers_new);
        for (py::handle i : G("range")(self.attr("K"))) {
            py::object members = item(data, steal(PyObject_RichCompare(clusters.ptr(), i.ptr(), Py_EQ)));
            py::object row = np.attr("mean")(members, py::arg("axis") = 0);
            set_item(centers_new, i, row);
        }
        upper_error = deepcopy(error);
        error = np.attr("linalg").attr("norm")(sub(centers_new, centers_old));
        updated = true;
        if (compare(error, self.attr("tol"), Py_LT)) break;
    }
    return py::make_tuple(centers_new, clusters);
}

}  // namespace

TVX_MODULE(Rilbeck, m) {
    m.import_as("numpy", "np");
    m.import_from("copy", {"deepcopy"});
    m.import_from("numpy", {"pi"});
    m.import_from("tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "SWAP", "U3", "H", "measure", "draw_qprog"});

    m.def("_RilbeckCircuit", rilbeck_circuit, {"theta0", "phi0", "theta", "phi"});
    m.def("_point_centroid_distances", point_centroid_distances, {"point", "centroids", "k"});

    m.cls("Rilbeck")
        .def("__init__", rilbeck_init, {"self", opt("k", 2), opt("tol", 0.01)})
        .def("fit", rilbeck_fit, {"self", "data"});
}

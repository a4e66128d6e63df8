// tarvex_alg.Huvelin._huvelin: the native variational eigensolver.
//
// The hardware-efficient ansatz: per layer the rotations RZ, RX, RZ on every
// qubit, then a ring of controlled RY gates (qubit j controls a rotation on
// qubit j + 1, the last qubit one on qubit 0). A single qubit has no ring.
//
// The solver maps a 2^n x 2^n real symmetric matrix A onto n qubits (basis
// state i is row i, qubit 0 least significant), computes the energy
// <psi(theta)|A|psi(theta)> and its exact gradient on the engine's
// layered-circuit service (one forward run and one adjoint pass, A a dense
// observable), and minimises it with scipy's BFGS.
#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit.hpp"
#include "tarvex3/circuit.hpp"
#include "tarvex3/layered.hpp"
#include "tarvex3/observables.hpp"
#include "tarvex3/statevector.hpp"

using namespace tvx;
namespace t3 = tarvex3;

namespace {

// ---------------------------------------------------------------------------
// The ansatz, described once for the circuit handed to callers and for the
// solver's own state preparation.

struct Rotation {
    t3::GateKind kind;
    int target;
    int control;  // -1: none
};

// One layer on n qubits; parameter i of the layer drives rotation i.
std::vector<Rotation> ansatz_layer(int n) {
    std::vector<Rotation> layer;
    for (int q = 0; q < n; ++q)
        for (t3::GateKind k : {t3::GateKind::RZ, t3::GateKind::RX, t3::GateKind::RZ}) layer.push_back({k, q, -1});
    if (n > 1)
        for (int q = 0; q < n; ++q) layer.push_back({t3::GateKind::RY, (q + 1) % n, q});
    return layer;
}

std::string size_text(long long n) { return std::to_string(n) + " x " + std::to_string(n); }

// The finite real numbers of a one-dimensional parameter sequence.
std::vector<double> read_parameters(const py::object& seq, std::size_t expected, const std::string& what,
                                    const std::string& for_what) {
    const long long given = length(seq);
    if (given != static_cast<long long>(expected))
        throw value_error(what + " needs " + std::to_string(expected) + " parameters " + for_what + ", got " +
                          std::to_string(given));
    std::vector<double> out;
    out.reserve(expected);
    for (std::size_t i = 0; i < expected; ++i) {
        py::object v = item(seq, static_cast<long long>(i));
        if (is_complex(v))
            throw type_error(what + "[" + std::to_string(i) + "] must be a real number, not complex");
        const double d = as_real(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!std::isfinite(d))
            throw value_error(what + "[" + std::to_string(i) + "] must be a finite number, got " +
                              std::string(py::str(v)));
        out.push_back(d);
    }
    return out;
}

// ---------------------------------------------------------------------------
// _HardwareEfficientCircuit

py::object hardware_efficient_circuit(py::int_ qubit_num, py::object para_list) {
    if (compare(qubit_num, py::int_(2), Py_LT))
        throw value_error("qubit_num should be larger than 1, got " + std::string(py::str(qubit_num)));
    // The list's length bounds the circuit: compared before qubit_num is taken as a machine integer.
    py::object expected = mul(py::int_(4), qubit_num);
    if (!compare(py::int_(length(para_list)), expected, Py_EQ))
        throw value_error("para_list needs 4 * qubit_num = " + std::string(py::str(expected)) +
                          " parameters, got " + std::to_string(length(para_list)));
    const int n = static_cast<int>(to_index(qubit_num, "qubit_num", 2, INT_MAX));
    const std::vector<Rotation> layer = ansatz_layer(n);
    const std::vector<double> theta = read_parameters(para_list, layer.size(), "para_list", "for " +
                                                      std::to_string(n) + " qubits");

    py::object cir = G("QCircuit")();
    for (std::size_t i = 0; i < layer.size(); ++i) {
        const Rotation& r = layer[i];
        const char* name = r.kind == t3::GateKind::RZ ? "RZ" : r.kind == t3::GateKind::RX ? "RX" : "RY";
        py::object gate = G(name)(r.target, theta[i]);
        if (r.control >= 0) gate = gate.attr("control")(r.control);
        append(cir, gate);
    }
    return cir;
}

// ---------------------------------------------------------------------------
// The energy and its gradient.

struct Problem {
    int n = 0;                  // qubits
    std::vector<Rotation> ops;  // every layer, in order; parameter i drives ops[i]
    // The ansatz on the engine's layered-circuit service (parameter i drives
    // step i) and the matrix as a dense observable.
    std::unique_ptr<t3::LayeredCircuit> circuit;
    std::unique_ptr<t3::Observable> observable;

    void build(std::vector<double> a) {
        circuit = std::make_unique<t3::LayeredCircuit>(n);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const Rotation& r = ops[i];
            const t3::PauliAxis axis = r.kind == t3::GateKind::RZ   ? t3::PauliAxis::Z
                                       : r.kind == t3::GateKind::RX ? t3::PauliAxis::X
                                                                    : t3::PauliAxis::Y;
            std::vector<t3::Qubit> controls;
            if (r.control >= 0) controls.push_back(r.control);
            circuit->add_rotation(axis, r.target, controls, static_cast<int>(i));
        }
        observable = std::make_unique<t3::Observable>(t3::Observable::dense(std::vector<t3::cplx>(a.begin(), a.end())));
    }
};

// The energy <psi(theta)|A|psi(theta)> and, when `grad` is given, its exact
// gradient from one adjoint pass (the layered-circuit service), whatever the
// number of parameters.
double energy(const Problem& p, const std::vector<double>& theta, std::vector<double>* grad) {
    const double dim = std::ldexp(1.0, p.n);
    const double work = (static_cast<double>(p.ops.size()) + dim) * dim * (grad ? 3 : 1);
    return engine_work(work, [&] {
        if (!grad) return p.circuit->energy(theta, t3::StateVector(p.n), *p.observable);
        return p.circuit->gradient(theta, t3::StateVector(p.n), *p.observable, *grad);
    });
}

// ---------------------------------------------------------------------------
// _huvelin_solver

// One layer per qubit: enough for random real symmetric matrices up to 16 x 16
// to reach their smallest eigenvalue from most starting points.
int layers_for(int n) { return n; }
constexpr int kMaxRuns = 8;
constexpr double kGtol = 1e-10;       // on the gradient of the matrix scaled to largest entry 1
constexpr double kAgreement = 1e-9;   // two runs whose minima differ by less found the same one
constexpr int kMaxIterations = 10000;
constexpr std::uint64_t kRestartSeed = 20240611;

py::array_t<double> to_array(const std::vector<double>& v) {
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> to_vector(const py::object& x) {
    refuse_complex(x, "the angles");
    DoubleArray arr(x);
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// The matrix as row-major doubles, checked: two-dimensional, square, of a
// power-of-two size of at least 2, real, finite and symmetric.
std::vector<double> read_matrix(const py::object& matrix, int& n_qubits) {
    py::object np = G("np");
    py::object arr = np.attr("asarray")(matrix);
    const long long ndim = arr.attr("ndim").cast<long long>();
    if (ndim != 2) throw type_error("matrix must be two-dimensional, got " + std::to_string(ndim) + " dimension(s)");
    const long long rows = item(arr.attr("shape"), 0).cast<long long>();
    const long long cols = item(arr.attr("shape"), 1).cast<long long>();
    if (rows != cols)
        throw value_error("matrix must be square, got " + std::to_string(rows) + " x " + std::to_string(cols));
    if (rows < 2 || (rows & (rows - 1)) != 0)
        throw value_error("matrix size must be a power of two of at least 2 (one row per basis state of the "
                          "qubits), got " + size_text(rows));
    if (truthy(np.attr("iscomplexobj")(arr))) throw value_error("matrix must be real, got complex entries");
    DoubleArray a(arr);
    const std::size_t dim = static_cast<std::size_t>(rows);
    std::vector<double> out(a.data(), a.data() + dim * dim);
    double largest = 0;
    for (double v : out) {
        if (!std::isfinite(v)) throw value_error("matrix must hold finite numbers only");
        largest = std::max(largest, std::abs(v));
    }
    // Sums and products of symmetric matrices are symmetric only up to rounding.
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            double& x = out[i * dim + j];
            double& y = out[j * dim + i];
            if (std::abs(x - y) > 1e-10 * largest)
                throw value_error("matrix must be symmetric: entry [" + std::to_string(i) + "][" +
                                  std::to_string(j) + "] = " + std::to_string(x) + " differs from [" +
                                  std::to_string(j) + "][" + std::to_string(i) + "] = " + std::to_string(y));
            // The mean of two entries near the top of the range: their sum would overflow.
            x = y = std::isinf(x + y) ? x / 2 + y / 2 : (x + y) / 2;
        }
    n_qubits = 0;
    while ((std::size_t(1) << n_qubits) < dim) ++n_qubits;
    return out;
}

// One BFGS run from x0; returns the minimum it reached.
double descend(const std::shared_ptr<const Problem>& p, const std::vector<double>& x0) {
    // The optimiser is looked up when the solver runs, so what it hands back is checked like input.
    auto angles = [p](const py::object& x) {
        std::vector<double> theta = to_vector(x);
        if (theta.size() != p->ops.size())
            throw value_error("the ansatz takes " + std::to_string(p->ops.size()) + " angles, got " +
                              std::to_string(theta.size()));
        return theta;
    };
    py::object f = closure("energy", "_huvelin_solver.<locals>.energy", {"theta"}, [p, angles](py::object* v) {
        std::vector<double> grad;
        const double e = energy(*p, angles(v[0]), &grad);
        return py::object(py::make_tuple(e, to_array(grad)));
    });
    py::dict options;
    options["gtol"] = kGtol;
    options["maxiter"] = kMaxIterations;
    py::object res = G("minimize")(f, to_array(x0), py::arg("jac") = true, py::arg("method") = "BFGS",
                                   py::arg("options") = options);
    // BFGS may stop on a line search that found nothing better; its x is then still its best point.
    return energy(*p, angles(res.attr("x")), nullptr);
}

py::object huvelin_solver(py::object matrix, py::object para) {
    auto problem = std::make_shared<Problem>();
    Problem& p = *problem;
    std::vector<double> a = read_matrix(matrix, p.n);
    const std::vector<Rotation> layer = ansatz_layer(p.n);
    const std::vector<double> first = read_parameters(
        para, layer.size(), "para", "for a " + size_text(std::int64_t(1) << p.n) + " matrix (" +
                                        std::to_string(p.n) + (p.n == 1 ? " qubit" : " qubits") + ")");

    double scale = 0;
    for (double v : a) scale = std::max(scale, std::abs(v));
    if (scale == 0) return py::float_(0.0);
    for (double& v : a) v /= scale;
    const int layers = layers_for(p.n);
    for (int l = 0; l < layers; ++l) p.ops.insert(p.ops.end(), layer.begin(), layer.end());
    p.build(std::move(a));

    // The first run starts from para, the layers after the first at the identity.
    std::vector<double> x0(p.ops.size(), 0.0);
    std::copy(first.begin(), first.end(), x0.begin());
    std::mt19937_64 rng(kRestartSeed);
    std::vector<double> minima;
    for (int run = 0; run < kMaxRuns; ++run) {
        minima.push_back(descend(problem, x0));
        std::sort(minima.begin(), minima.end());
        if (minima.size() > 1 && minima[1] - minima[0] <= kAgreement) break;
        for (double& x : x0) x = 2 * M_PI * static_cast<double>(rng() >> 11) * 0x1.0p-53;
    }
    return py::float_(minima.front() * scale);
}

}  // namespace

TVX_MODULE(_huvelin, m) {
    m.import_as("numpy", "np");
    m.import_from("scipy.optimize", {"minimize"});
    m.import_from("tarvex3.core", {"QCircuit", "RZ", "RX", "RY"});

    m.def("_huvelin_solver", huvelin_solver, {"matrix", "para"});
    m.def("_HardwareEfficientCircuit", hardware_efficient_circuit, {{"qubit_num", Int}, "para_list"});
}

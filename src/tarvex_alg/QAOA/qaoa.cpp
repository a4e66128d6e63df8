// tarvex_alg.QAOA.qaoa: the quantum approximate optimisation algorithm (QAOA)
// for diagonal cost Hamiltonians.
//
// The state |+>^n is evolved through p layers of exp(-i*gamma*H) (a phase per
// basis state, read off the diagonal of H) and exp(-i*beta*sum X_k) (RX(2*beta)
// on every qubit). The cost is the exact expectation <psi|H|psi> of the state
// vector, and its gradient comes from one backward sweep (adjoint method), so
// every gradient-based optimiser sees exact derivatives at the price of about
// two extra simulations.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kit.hpp"
#include "tarvex3/layered.hpp"
#include "tarvex3/limits.hpp"
#include "tarvex3/pauli.hpp"

using namespace tvx;
using tarvex3::cplx;

namespace {

// --- Optimiser table --------------------------------------------------------

struct Method {
    const char* name;
    bool gradient;  // uses jac
    bool hessian;   // needs hess
    bool bounds;    // takes bounds itself
};

const Method kMethods[] = {
    {"Gontral", false, false, true},       {"Nelder-Mead", false, false, true}, {"Powell", false, false, true},
    {"CG", true, false, false},            {"BFGS", true, false, false},        {"Newton-CG", true, false, false},
    {"L-BFGS-B", true, false, true},       {"TNC", true, false, true},          {"COBYLA", false, false, true},
    {"SLSQP", true, false, true},          {"trust-constr", true, false, true}, {"dogleg", true, true, false},
    {"trust-ncg", true, true, false},      {"trust-exact", true, true, false},  {"trust-krylov", true, true, false},
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const Method& find_method(const py::object& optimizer) {
    if (!py::isinstance<py::str>(optimizer))
        throw type_error(std::string("optimizer must be a str, not ") + Py_TYPE(optimizer.ptr())->tp_name);
    const std::string want = lower(py::str(optimizer));
    for (const Method& m : kMethods)
        if (lower(m.name) == want) return m;
    std::string names;
    for (const Method& m : kMethods) names += std::string(names.empty() ? "'" : ", '") + m.name + "'";
    throw value_error("Unknown optimizer '" + std::string(py::str(optimizer)) + "'; expected one of " + names);
}

// --- The simulation ---------------------------------------------------------

// The cost Hamiltonian's diagonal and the QAOA circuit on the engine's
// layered-circuit service: from |+>^n, p layers of exp(-i*gamma_l*H) and
// exp(-i*beta_l*sum_k X_k); angles are [gamma_1..gamma_p, beta_1..beta_p].
// States follow the engine's normal limits (memory checked, threads from
// kParallelThreshold qubits, limits.hpp); long work runs with the interpreter lock released and stops on
// Ctrl-C (tvx::engine_work).
class Simulator {
public:
    Simulator(int n, std::vector<double> diag)
        : n_(n), diag_(std::make_shared<const std::vector<double>>(std::move(diag))),
          cost_(tarvex3::Observable::diagonal(diag_)) {}

    int n() const { return n_; }
    const std::vector<double>& diag() const { return *diag_; }

    tarvex3::StateVector state(const std::vector<double>& x) const {
        return engine_work(work(x), [&] { return circuit(x).state(x, plus()); });
    }

    double energy(const std::vector<double>& x) const {
        return engine_work(work(x), [&] { return circuit(x).energy(x, plus(), cost_); });
    }

    std::vector<double> gradient(const std::vector<double>& x) const {
        return engine_work(3 * work(x), [&] {
            std::vector<double> g;
            circuit(x).gradient(x, plus(), cost_, g);
            return g;
        });
    }

    double expectation(const tarvex3::StateVector& s) const {
        return engine_work(std::ldexp(1.0, n_), [&] { return cost_.expectation(s); });
    }

private:
    // Amplitude updates of one run of the circuit: a phase and n rotations a layer.
    double work(const std::vector<double>& x) const {
        return (static_cast<double>(x.size() / 2) * (n_ + 1) + 2) * std::ldexp(1.0, n_);
    }

    tarvex3::LayeredCircuit circuit(const std::vector<double>& x) const {
        const int p = static_cast<int>(x.size() / 2);
        tarvex3::LayeredCircuit c(n_);
        for (int l = 0; l < p; ++l) {
            c.add_phase(diag_, l);
            c.add_mixer(p + l);
        }
        return c;
    }

    tarvex3::StateVector plus() const {
        tarvex3::StateVector s(n_, tarvex3::kDefaultMemoryLimit, tarvex3::ExecPolicy());
        s.fill(cplx(1.0 / std::sqrt(static_cast<double>(s.dim())), 0.0));
        return s;
    }

    int n_;
    std::shared_ptr<const std::vector<double>> diag_;
    tarvex3::Observable cost_;
};

// --- Argument handling ------------------------------------------------------

std::vector<double> to_vector(const py::handle& x) {
    refuse_complex(x, "the angles");
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(x);
    if (!arr || arr.ndim() != 1) throw value_error("the angles must be a one-dimensional array of real numbers");
    return std::vector<double>(arr.data(), arr.data() + arr.shape(0));
}

py::array_t<double> to_array(const std::vector<double>& v) {
    py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// More layers than this are a mistake, not a wish: every layer adds two angles
// to optimise, and the optimisers hold matrices of their square.
constexpr long long kMaxLayers = 10000;

// `layer`: None for one layer, or a count from 1 to kMaxLayers.
const IndexErrors kLayerErrors{nullptr, "layer must be a positive int or None, not {type}", nullptr,
                               "layer must be at most {high}, got {value}"};

std::string to_choice(const py::object& value, const char* what) {
    if (!py::isinstance<py::str>(value))
        throw type_error(std::string(what) + " must be a str, not " + Py_TYPE(value.ptr())->tp_name);
    return py::str(value);
}

// A bounds list as (lower, upper) per angle: one pair per angle, or a single
// pair for all of them, in a list or alone; None inside a pair means unbounded.
struct Bounds {
    bool given = false;
    std::vector<double> lo, hi;
};

double bound_value(const py::handle& v, double none_value) {
    if (v.is_none()) return none_value;
    const double d = to_float(v).cast<double>();
    // An infinite bound is no bound, as None; NaN compares false with every
    // angle and would be ignored without a word.
    if (std::isnan(d)) throw value_error("a bound must be a number, an infinity or None, got nan");
    return d;
}

// Whether `bounds` is one (min, max) pair given alone: two items, neither of
// them a sequence.
bool is_bare_pair(const py::object& bounds) {
    if (!py::isinstance<py::sequence>(bounds) || py::len(bounds) != 2) return false;
    for (py::handle item : bounds)
        if (py::isinstance<py::sequence>(item)) return false;
    return true;
}

Bounds parse_bounds(const py::object& bounds, std::size_t n_angles, bool single_only) {
    Bounds b;
    if (bounds.is_none()) return b;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, double>> pairs;
    const py::object listed = is_bare_pair(bounds) ? py::object(py::make_tuple(bounds)) : bounds;
    for (py::handle pair : listed) {
        if (!py::isinstance<py::sequence>(pair) || py::len(pair) != 2)
            throw value_error("every bound must be a (min, max) pair");
        py::sequence seq = py::reinterpret_borrow<py::sequence>(pair);
        pairs.emplace_back(bound_value(seq[0], -inf), bound_value(seq[1], inf));
    }
    if (pairs.empty()) return b;
    if (single_only && pairs.size() != 1)
        throw value_error("the 'interp' mode takes a single (min, max) pair that bounds every angle");
    if (pairs.size() != 1 && pairs.size() != n_angles)
        throw index_error("bounds holds " + std::to_string(pairs.size()) + " pairs for " +
                          std::to_string(n_angles) + " angles (give one per angle, or a single pair)");
    for (std::size_t i = 0; i < n_angles; ++i) {
        const auto& pr = pairs.size() == 1 ? pairs[0] : pairs[i];
        if (pr.first > pr.second) throw value_error("a lower bound is greater than its upper bound");
        b.lo.push_back(pr.first);
        b.hi.push_back(pr.second);
    }
    b.given = true;
    return b;
}

std::vector<double> clip(std::vector<double> x, const Bounds& b) {
    if (!b.given) return x;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::min(std::max(x[i], b.lo[i]), b.hi[i]);
    return x;
}

py::list bounds_list(const Bounds& b, bool use_none) {
    py::list out;
    for (std::size_t i = 0; i < b.lo.size(); ++i) {
        auto side = [&](double v) -> py::object {
            if (use_none && std::isinf(v)) return py::none();
            return py::float_(v);
        };
        out.append(py::make_tuple(side(b.lo[i]), side(b.hi[i])));
    }
    return out;
}

// The terms of the stored problem, read through its public Python API (its
// canonical terms), never cast across modules.
using Terms = std::vector<std::pair<std::string, cplx>>;

Terms terms_of(const py::object& problem) {
    if (!py::isinstance(problem, G("PauliOperator")))
        throw type_error(std::string("problem must be a PauliOperator, not ") + Py_TYPE(problem.ptr())->tp_name);
    Terms terms;
    for (auto item : py::dict(problem.attr("terms")()))
        terms.emplace_back(py::str(item.first), item.second.cast<cplx>());
    return terms;
}

// The diagonal of the problem, checked.
std::shared_ptr<Simulator> make_simulator(const Terms& terms) {
    const tarvex3::PauliOperator op(terms);
    if (!op.is_diagonal())
        throw value_error("the cost Hamiltonian must be diagonal: only identity and Z factors are allowed");
    for (const auto& [key, c] : op.text_terms()) {
        if (std::abs(c.imag()) > 1e-12 * (1.0 + std::abs(c.real()))) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "(%.6g%+.6gj)", c.real(), c.imag());
            throw value_error("the cost Hamiltonian must have real coefficients; term '" + key + "' has " + buf);
        }
    }
    const int n = op.max_qubit() + 1;
    if (n == 0) throw value_error("the cost Hamiltonian acts on no qubit: it holds the identity alone");
    return std::make_shared<Simulator>(
        n, op.real_diagonal(n, tarvex3::kDefaultMemoryLimit, tarvex3::threads_for(n, tarvex3::ExecPolicy())));
}

// The simulator of self.problem. Building the diagonal costs a pass per term
// over 2^n entries, more than an expectation itself: an optimiser's calls
// share the last one built, kept on the instance with the terms it was built
// from (a problem changed in place, or replaced, is read again).
struct CostCache {
    Terms terms;
    std::shared_ptr<Simulator> sim;
};

std::shared_ptr<Simulator> simulator_of(const py::object& self) {
    Terms terms = terms_of(self.attr("problem"));
    if (py::hasattr(self, "_cost_cache")) {
        py::object cached = self.attr("_cost_cache");
        if (PyCapsule_CheckExact(cached.ptr())) {
            const auto* c = static_cast<const CostCache*>(PyCapsule_GetPointer(cached.ptr(), "qaoa.cost_cache"));
            if (c != nullptr && c->terms == terms) return c->sim;
            PyErr_Clear();
        }
    }
    auto cache = std::make_unique<CostCache>();
    cache->sim = make_simulator(terms);
    cache->terms = std::move(terms);
    std::shared_ptr<Simulator> sim = cache->sim;
    py::capsule capsule(cache.get(), "qaoa.cost_cache",
                        [](PyObject* o) { delete static_cast<CostCache*>(PyCapsule_GetPointer(o, "qaoa.cost_cache")); });
    cache.release();
    self.attr("_cost_cache") = capsule;
    return sim;
}

// Linear-ramp start: gamma rises and beta falls over the layers. The landscape
// has many local minima and where a local optimiser ends depends mostly on the
// overall sizes of the two ramps, so a small grid of sizes is tried and the
// ramp of lowest cost is kept (cost evaluations only, no optimisation). gamma
// is measured in units of the inverse spread of H per qubit, which makes the
// grid independent of the units of H.
std::vector<double> ramp(std::size_t p, const Simulator& sim) {
    const double lo = *std::min_element(sim.diag().begin(), sim.diag().end());
    const double hi = *std::max_element(sim.diag().begin(), sim.diag().end());
    const double spread = (hi - lo) / std::max(1, sim.n());
    const double unit = spread > 0 ? 1.0 / spread : 1.0;
    std::vector<double> best;
    double best_cost = std::numeric_limits<double>::infinity();
    for (double g : {0.25, 0.5, 1.0, 2.0, 4.0}) {
        for (double b : {0.4, 0.6, 0.8, 1.0}) {
            std::vector<double> x(2 * p);
            for (std::size_t l = 0; l < p; ++l) {
                const double t = (static_cast<double>(l) + 0.5) / static_cast<double>(p);
                x[l] = g * unit * t;
                x[p + l] = b * (1.0 - t);
            }
            const double c = sim.energy(x);
            if (c < best_cost) {
                best_cost = c;
                best = std::move(x);
            }
        }
    }
    return best;
}

// Angles of p layers carried to p + 1 layers by linear interpolation.
std::vector<double> interpolate(const std::vector<double>& x) {
    const std::size_t p = x.size() / 2;
    std::vector<double> out(2 * (p + 1), 0.0);
    for (std::size_t half = 0; half < 2; ++half) {
        const double* v = x.data() + half * p;
        for (std::size_t i = 0; i <= p; ++i) {
            const double prev = i >= 1 ? v[i - 1] : 0.0;
            const double cur = i < p ? v[i] : 0.0;
            out[half * (p + 1) + i] =
                (static_cast<double>(i) / p) * prev + (static_cast<double>(p - i) / p) * cur;
        }
    }
    return out;
}

// One optimisation from x0; returns the (clipped) optimum.
std::vector<double> optimise(const std::shared_ptr<Simulator>& sim, const Method& method, std::vector<double> x0,
                             const Bounds& bounds, const py::object& options, const py::object& tol) {
    auto f = py::cpp_function([sim, bounds](py::handle x) { return sim->energy(clip(to_vector(x), bounds)); });
    auto grad_at = [sim, bounds](const std::vector<double>& x) {
        std::vector<double> g = sim->gradient(clip(x, bounds));
        if (bounds.given)
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i] < bounds.lo[i] || x[i] > bounds.hi[i]) g[i] = 0.0;
        return g;
    };
    x0 = clip(std::move(x0), bounds);

    if (std::string(method.name) == "Gontral") {
        py::dict kw;
        if (bounds.given) kw["bounds"] = bounds_list(bounds, false);
        if (!tol.is_none()) kw["tol"] = tol;
        if (!options.is_none())
            for (auto item : py::dict(options)) kw[item.first] = item.second;
        py::object x = G("gontral_minimize")(f, to_array(x0), **kw);
        return clip(to_vector(x), bounds);
    }

    py::dict kw;
    kw["method"] = py::str(method.name);
    if (method.gradient)
        kw["jac"] = py::cpp_function([grad_at](py::handle x) { return to_array(grad_at(to_vector(x))); });
    if (method.hessian) {
        kw["hess"] = py::cpp_function([grad_at](py::handle xh) {
            const std::vector<double> x = to_vector(xh);
            const std::size_t d = x.size();
            const double h = 1e-5;
            std::vector<double> hm(d * d);
            for (std::size_t j = 0; j < d; ++j) {
                std::vector<double> xp = x, xm = x;
                xp[j] += h;
                xm[j] -= h;
                const auto gp = grad_at(xp), gm = grad_at(xm);
                for (std::size_t i = 0; i < d; ++i) hm[i * d + j] = (gp[i] - gm[i]) / (2 * h);
            }
            py::array_t<double> out({static_cast<py::ssize_t>(d), static_cast<py::ssize_t>(d)});
            auto o = out.mutable_unchecked<2>();
            for (std::size_t i = 0; i < d; ++i)
                for (std::size_t j = 0; j < d; ++j) o(i, j) = 0.5 * (hm[i * d + j] + hm[j * d + i]);
            return out;
        });
    }
    if (bounds.given && method.bounds) kw["bounds"] = bounds_list(bounds, true);
    if (!tol.is_none()) kw["tol"] = tol;
    if (!options.is_none()) kw["options"] = options;
    py::object res = G("minimize")(f, to_array(x0), **kw);
    return clip(to_vector(res.attr("x")), bounds);
}

// The table of every bit string holds 2^n entries, each several times the
// amplitude it comes from: checked before the work that leads to it, so that a
// table too large to build fails at once with MemoryError instead of
// exhausting the machine's memory after the optimisation.
void check_probability_table(int n) {
    tarvex3::check_distribution(n, sizeof(double) + dict_entry_bytes(static_cast<std::size_t>(n)),
                                tarvex3::kDefaultMemoryLimit);
}

// Every bit string of the state's qubits (qubit 0 rightmost, ascending) to its probability.
py::dict probability_table(const tarvex3::StateVector& s) {
    const int n = s.n_qubits();
    py::dict probs;
    for (std::size_t i = 0; i < s.dim(); ++i) {
        std::string key(static_cast<std::size_t>(n), '0');
        for (int b = 0; b < n; ++b)
            if ((i >> b) & 1U) key[static_cast<std::size_t>(n - 1 - b)] = '1';
        probs[py::str(key)] = py::float_(tarvex3::probability(s.data()[i]));
    }
    return probs;
}

// Angles given by a caller: an even number of finite reals, gammas first.
std::vector<double> angles_of(const py::handle& angles) {
    std::vector<double> x = to_vector(angles);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!std::isfinite(x[i]))
            throw value_error("angles[" + std::to_string(i) + "] must be a finite number, got " +
                              std::string(py::str(py::float_(x[i]))));
    if (x.size() % 2 != 0)
        throw value_error("angles must hold 2p values, [gamma_1..gamma_p, beta_1..beta_p]; got " +
                          std::to_string(x.size()));
    return x;
}

// --- Python entry points ----------------------------------------------------

py::object p_1(py::object k) {
    // No upper limit here: the operator words its own refusal of an index it cannot take.
    const py::int_ q = to_index(k, "k", 0, {nullptr, "p_1() expects an int qubit index, not {type}",
                                            "p_1() expects a non-negative qubit index"});

    py::dict terms;
    terms[py::str("")] = 0.5;
    terms[py::str("Z") + py::str(q)] = -0.5;
    try {
        return G("PauliOperator")(terms);
    } catch (py::error_already_set& e) {
        // The operator knows which qubit indexes it takes; say which argument was refused.
        if (!e.matches(PyExc_ValueError)) throw;
        throw value_error("p_1() cannot take the qubit index " + std::string(py::str(q)) + ": " +
                          std::string(py::str(e.value())));
    }
}

py::object qaoa_init(py::object self, py::object problem) {
    if (!py::isinstance(problem, G("PauliOperator")))
        throw type_error(std::string("problem must be a PauliOperator, not ") + Py_TYPE(problem.ptr())->tp_name);
    self.attr("problem") = problem;
    return py::none();
}

py::object qaoa_run(py::object self, py::object layer_obj, py::object loss_type_obj, py::object optimize_type_obj,
                    py::object optimizer, py::object optimizer_option) {
    const long long layer = layer_obj.is_none() ? 1 : to_index(layer_obj, "layer", 1, kMaxLayers, kLayerErrors);
    const std::string loss_type = to_choice(loss_type_obj, "loss_type");
    if (loss_type != "default")
        throw value_error("Unknown loss_type '" + loss_type +
                          "'; the driver offers 'default' (the expectation value of the cost Hamiltonian)");
    const std::string optimize_type = to_choice(optimize_type_obj, "optimize_type");
    if (optimize_type != "default" && optimize_type != "interp")
        throw value_error("Unknown optimize_type '" + optimize_type + "'; expected 'default' or 'interp'");
    const Method& method = find_method(optimizer);

    py::object bounds_obj = py::none(), options = py::none(), tol = py::none();
    if (!optimizer_option.is_none()) {
        if (!py::isinstance<py::dict>(optimizer_option))
            throw type_error(std::string("optimizer_option must be a dict or None, not ") +
                             Py_TYPE(optimizer_option.ptr())->tp_name);
        for (auto item : py::dict(optimizer_option)) {
            const std::string key = py::str(item.first);
            if (key == "bounds")
                bounds_obj = py::reinterpret_borrow<py::object>(item.second);
            else if (key == "options")
                options = py::reinterpret_borrow<py::object>(item.second);
            else if (key == "tol")
                tol = py::reinterpret_borrow<py::object>(item.second);
            else
                throw value_error("Unknown optimizer_option key '" + key +
                                  "'; expected 'bounds', 'options' or 'tol'");
        }
        if (!options.is_none() && !py::isinstance<py::dict>(options))
            throw type_error(std::string("optimizer_option['options'] must be a dict, not ") +
                             Py_TYPE(options.ptr())->tp_name);
    }

    std::shared_ptr<Simulator> sim = simulator_of(self);
    check_probability_table(sim->n());
    const bool interp = optimize_type == "interp";
    const std::size_t p = static_cast<std::size_t>(layer);

    std::vector<double> x;
    if (!interp) {
        const Bounds b = parse_bounds(bounds_obj, 2 * p, false);
        x = optimise(sim, method, ramp(p, *sim), b, options, tol);
    } else {
        x = ramp(1, *sim);
        for (std::size_t q = 1; q <= p; ++q) {
            if (q > 1) x = interpolate(x);
            const Bounds b = parse_bounds(bounds_obj, 2 * q, true);
            x = optimise(sim, method, x, b, options, tol);
        }
    }

    const tarvex3::StateVector s = sim->state(x);
    return py::make_tuple(probability_table(s), to_array(x), py::float_(sim->expectation(s)));
}

py::object qaoa_expectation(py::object self, py::object angles) {
    const std::vector<double> x = angles_of(angles);
    return py::float_(simulator_of(self)->energy(x));
}

py::object qaoa_gradient(py::object self, py::object angles) {
    const std::vector<double> x = angles_of(angles);
    return to_array(simulator_of(self)->gradient(x));
}

py::object qaoa_probabilities(py::object self, py::object angles) {
    const std::vector<double> x = angles_of(angles);
    std::shared_ptr<Simulator> sim = simulator_of(self);
    check_probability_table(sim->n());
    return probability_table(sim->state(x));
}

}  // namespace

TVX_MODULE(qaoa, m) {
    m.import_as("numpy", "np");
    m.import_from("tarvex3.core", {"PauliOperator"});
    m.import_from("scipy.optimize", {"minimize"});
    m.import_from(".gontral", {"gontral_minimize"});

    m.def("p_1", p_1, {"k"});

    m.cls("QAOA")
        .def("__init__", qaoa_init, {"self", "problem"})
        .def("run", qaoa_run,
             {"self", opt("layer"), opt("loss_type", "default"), opt("optimize_type", "default"),
              opt("optimizer", "SLSQP"), opt("optimizer_option")})
        .def("expectation", qaoa_expectation, {"self", "angles"})
        .def("gradient", qaoa_gradient, {"self", "angles"})
        .def("probabilities", qaoa_probabilities, {"self", "angles"});
}

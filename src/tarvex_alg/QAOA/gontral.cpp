// tarvex_alg.QAOA.gontral: simultaneous-perturbation stochastic approximation
// (SPSA) with two objective evaluations per iteration.
#include <pybind11/pybind11.h>

#include <string>

#include "callconv.hpp"
#include "pyops.hpp"

namespace py = pybind11;

namespace {

using tvx::compare;
using tvx::power;
using tvx::truthy;

py::handle g_module;  // owned by sys.modules for the life of the process

py::object G(const char* name) { return tvx::global(g_module, name); }

// A run given a tolerance that its gradient estimate never meets would iterate
// forever; it ends after this many iterations instead. The figure lies far
// beyond the iteration counts of runs that converge, which it leaves unchanged.
constexpr long long kTolIterationCap = 100000;

const char* kModuleDoc =
    "Simultaneous-perturbation stochastic approximation (SPSA) minimiser.\n\n"
    "gontral_minimize needs two evaluations of the objective per iteration, whatever the number of\n"
    "variables, which suits noisy or costly objectives such as measured expectation values.";

const char* kCheckBoundsDoc =
    "_check_bounds(d, bounds)\n\n"
    "Check a bounds list for d variables.\n\n"
    "Parameters\n"
    "    d: the number of variables.\n"
    "    bounds: a sequence of (lower, upper) pairs, one per variable, or a single pair for all of them.\n"
    "Returns\n"
    "    None for an empty sequence (after printing a warning line), otherwise a numpy array with one\n"
    "    (lower, upper) row per variable.\n"
    "Raises\n"
    "    ValueError when a lower bound exceeds its upper bound; IndexError when two or more pairs are\n"
    "    given and their number differs from d.";

const char* kJailDoc =
    "_jail_inside(x, bounds)\n\n"
    "Clip x into checked bounds.\n\n"
    "Parameters\n"
    "    x: the point.\n"
    "    bounds: None (x is returned itself) or the array returned by _check_bounds.\n"
    "Returns\n"
    "    x, or a new array with every element clipped into its own row's [lower, upper].";

const char* kMinimizeDoc =
    "gontral_minimize(func, x0, args=(), tol=None, bounds=None, callback=None, **options)\n\n"
    "Minimise func by simultaneous-perturbation stochastic approximation (SPSA).\n\n"
    "Every iteration k = 1, 2, ... draws a random direction delta of +-1 values from numpy's global random\n"
    "generator, evaluates func once at x + c_k*delta and once at x - c_k*delta (both clipped into the\n"
    "bounds), estimates the gradient from that single difference and steps x -= a_k*grad, with\n"
    "a_k = a / (k + A)**alpha and c_k = c / k**gamma. func is never evaluated at the current point: each\n"
    "iteration calls it exactly twice. Seed numpy's global generator for repeatable runs.\n\n"
    "Parameters\n"
    "    func: callable func(x, *args) returning a real number; x is a 1-D numpy array.\n"
    "    x0: sequence of n real numbers, the starting point (left unchanged).\n"
    "    args: extra positional arguments passed to func after x.\n"
    "    tol: None to run maxiter iterations; otherwise the run stops when the Euclidean norm of the\n"
    "        gradient estimate divided by n falls below tol, and maxiter is not used. A run whose estimate\n"
    "        never meets tol still ends, after 100000 iterations.\n"
    "    bounds: None, or a sequence of (lower, upper) pairs: one per variable, or a single pair for all\n"
    "        of them. Variables are clipped into them after every step, the perturbed points included.\n"
    "        An empty sequence prints a warning and is treated as no bounds. Where a variable's lower and\n"
    "        upper bounds are equal its gradient estimate is taken as 0, so it stays at that value.\n"
    "    callback: None or a callable called as callback(x) after every iteration.\n"
    "    **options: a (default 1.0) amplitude of the learning rate; c (default 1.0) amplitude of the\n"
    "        perturbation; alpha (default 0.602) decay exponent of the learning rate; gamma (default 0.101)\n"
    "        decay exponent of the perturbation; A (default 10) offset of the learning-rate decay, about a\n"
    "        tenth of maxiter is recommended; maxiter (default 100) number of iterations when tol is None\n"
    "        (at least one iteration is always made). Other keys are ignored.\n"
    "Returns\n"
    "    numpy array of n floats, the last point.\n"
    "Raises\n"
    "    ValueError when a, c, A, alpha or gamma is below 1e-8, or a lower bound exceeds its upper bound;\n"
    "    IndexError when two or more bound pairs are given and their number differs from n.";

py::object check_bounds(py::object d, py::object bounds) {
    py::object np = G("np");
    py::object arr = np.attr("array")(bounds);
    py::object bn = py::int_(py::len(arr));
    if (py::len(arr) == 0) {
        tvx::print({py::str("Warning: empty bounds are treated as no bounds.")});
        return py::none();
    }
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object lower = arr[py::make_tuple(all, 0)];
    py::object upper = arr[py::make_tuple(all, 1)];
    if (truthy(np.attr("any")(lower.attr("__gt__")(upper))))
        throw py::value_error("One of the lower bounds is greater than an upper bound.");
    const bool one = py::len(arr) == 1;
    if (!one && !bn.equal(d))
        throw py::index_error("Dimension of ``bounds`` does not match the dimension of variable ``x``.");
    if (bn.equal(d)) return arr;
    return np.attr("repeat")(arr, d, py::arg("axis") = 0);
}

py::object jail_inside(py::object x, py::object bounds) {
    if (bounds.is_none()) return x;
    py::object all = py::slice(py::none(), py::none(), py::none());
    return G("np").attr("clip")(x, bounds[py::make_tuple(all, 0)], bounds[py::make_tuple(all, 1)]);
}

const char* kParamNames[] = {"func", "x0", "args", "tol", "bounds", "callback"};

py::object minimize(py::args a, py::kwargs kw) {
    // The six named parameters bind as usual; every other keyword is an option.
    static const tvx::Signature sig("gontral_minimize",
                                    {tvx::req("func"), tvx::req("x0"), tvx::opt("args", py::tuple()),
                                     tvx::opt("tol"), tvx::opt("bounds"), tvx::opt("callback")});
    py::kwargs named;
    py::dict options;
    for (auto item : kw) {
        bool is_param = false;
        for (const char* p : kParamNames) {
            if (py::str(item.first).equal(py::str(p))) is_param = true;
        }
        if (is_param)
            named[item.first] = item.second;
        else
            options[item.first] = item.second;
    }
    auto v = sig.bind(a, named);
    py::object func = v[0], x0 = v[1], tol = v[3], bounds = v[4], callback = v[5];
    py::tuple args = py::tuple(v[2]);

    py::object pa = options.attr("get")("a", 1.0);
    py::object pc = options.attr("get")("c", 1.0);
    py::object alpha = options.attr("get")("alpha", 0.602);
    py::object gamma = options.attr("get")("gamma", 0.101);
    py::object A = options.attr("get")("A", 10);
    py::object maxiter = options.attr("get")("maxiter", 100);

    py::float_ tiny(1e-8);
    for (const py::object& p : {pa, pc, A, alpha, gamma}) {
        if (compare(p, tiny, Py_LT))
            throw py::value_error("Parameter is too small or is less than 0: " + std::string(py::str(p)));
    }

    py::object n = py::int_(py::len(x0));
    if (!bounds.is_none()) bounds = G("_check_bounds")(n, bounds);
    py::object jail = G("_jail_inside");
    py::object x = jail(x0, bounds);

    py::object np = G("np");
    py::object choice = np.attr("random").attr("choice");
    py::object norm = np.attr("linalg").attr("norm");
    py::list signs;
    signs.append(-1);
    signs.append(1);

    for (long long k = 1;; ++k) {
        py::int_ pk(k);
        py::object a_k = pa / power(pk + A, alpha);
        py::object c_k = pc / power(pk, gamma);
        py::object delta = choice(signs, py::arg("size") = n);
        py::object xp = jail(x + c_k * delta, bounds);
        py::object xm = jail(x - c_k * delta, bounds);
        py::object fp = func(xp, *args);
        py::object fm = func(xm, *args);
        py::object diff = fp - fm;
        py::object dx = xp - xm;
        py::object grad;
        py::object pinned = dx.attr("__eq__")(0);
        if (truthy(np.attr("any")(pinned))) {
            // A variable whose bounds coincide cannot move: its estimate is 0, not 0/0.
            grad = np.attr("where")(pinned, 0.0, diff / np.attr("where")(pinned, 1.0, dx));
        } else {
            grad = diff / dx;
        }
        x = jail(x - a_k * grad, bounds);
        if (!callback.is_none()) callback(x);
        if (tol.is_none()) {
            if (!compare(pk, maxiter, Py_LT)) break;
        } else {
            if (compare(norm(grad) / n, tol, Py_LT)) break;
            if (k >= kTolIterationCap) break;
        }
    }
    return x;
}

}  // namespace

PYBIND11_MODULE(gontral, m) {
    g_module = m;
    m.doc() = kModuleDoc;
    tvx::import_as(m, "numpy", "np");

    static const tvx::Signature check_sig("_check_bounds", {tvx::req("d"), tvx::req("bounds")});
    tvx::def_function(m, "_check_bounds", kCheckBoundsDoc, [](py::args a, py::kwargs k) {
        auto v = check_sig.bind(a, k);
        return check_bounds(v[0], v[1]);
    });

    static const tvx::Signature jail_sig("_jail_inside", {tvx::req("x"), tvx::req("bounds")});
    tvx::def_function(m, "_jail_inside", kJailDoc, [](py::args a, py::kwargs k) {
        auto v = jail_sig.bind(a, k);
        return jail_inside(v[0], v[1]);
    });

    tvx::def_function(m, "gontral_minimize", kMinimizeDoc, minimize);
}

// tarvex_alg.QAOA.gontral: simultaneous-perturbation stochastic approximation
// (SPSA) with two objective evaluations per iteration.
#include <string>

#include "kit.hpp"

using namespace tvx;

namespace {

// A run given a tolerance that its gradient estimate never meets would iterate
// forever; it ends after this many iterations instead. The figure lies far
// beyond the iteration counts of runs that converge, which it leaves unchanged.
constexpr long long kTolIterationCap = 100000;

py::object check_bounds(py::object d, py::object bounds) {
    py::object np = G("np");
    py::object arr = np.attr("array")(bounds);
    // Kept as a Python int so that the comparisons with d go through Python equality.
    py::object bn = py::int_(py::len(arr));
    if (py::len(arr) == 0) {
        print({py::str("Warning: empty bounds are treated as no bounds.")});
        return py::none();
    }
    py::object all = py::slice(py::none(), py::none(), py::none());
    py::object lower = arr[py::make_tuple(all, 0)];
    py::object upper = arr[py::make_tuple(all, 1)];
    // Compares row by row: lower bounds are column 0 and upper bounds are column 1.
    if (truthy(np.attr("any")(lower.attr("__gt__")(upper))))
        throw value_error("One of the lower bounds is greater than an upper bound.");
    const bool one = py::len(arr) == 1;
    if (!one && !bn.equal(d))
        throw index_error("Dimension of ``bounds`` does not match the dimension of variable ``x``.");
    if (bn.equal(d)) return arr;
    // A single row is repeated for every variable. For example, [[0, 1]] with d = 3 becomes a 3 x
    // 2 array.
    return np.attr("repeat")(arr, d, py::arg("axis") = 0);
}

py::object jail_inside(py::object x, py::object bounds) {
    if (bounds.is_none()) return x;
    py::object all = py::slice(py::none(), py::none(), py::none());
    // Clips each coordinate into its own row of bounds.
    return G("np").attr("clip")(x, bounds[py::make_tuple(all, 0)], bounds[py::make_tuple(all, 1)]);
}

// Every keyword that names no parameter is an option.
py::object minimize(py::object func, py::object x0, py::object extra_args, py::object tol, py::object bounds,
                    py::object callback, py::dict options) {
    py::tuple args = py::tuple(extra_args);

    py::object pa = options.attr("get")("a", 1.0);
    py::object pc = options.attr("get")("c", 1.0);
    py::object alpha = options.attr("get")("alpha", 0.602);
    py::object gamma = options.attr("get")("gamma", 0.101);
    // Any key missing from options takes the default on the same line.
    py::object A = options.attr("get")("A", 10);
    py::object maxiter = options.attr("get")("maxiter", 100);

    py::float_ tiny(1e-8);
    // Every gain parameter must be at least 1e-8, so an alpha or gamma of 0 is rejected.
    for (const py::object& p : {pa, pc, A, alpha, gamma}) {
        if (compare(p, tiny, Py_LT))
            throw value_error("Parameter is too small or is less than 0: " + std::string(py::str(p)));
    }

    py::object n = py::int_(py::len(x0));
    if (!bounds.is_none()) bounds = G("_check_bounds")(n, bounds);
    py::object jail = G("_jail_inside");
    // The start point is clipped first, so every evaluated point lies inside the bounds.
    py::object x = jail(x0, bounds);

    py::object np = G("np");
    py::object choice = np.attr("random").attr("choice");
    py::object norm = np.attr("linalg").attr("norm");
    py::list signs;
    signs.append(-1);
    signs.append(1);

    for (long long k = 1;; ++k) {
        py::int_ pk(k);
        // The step size and the perturbation size both shrink with k. With the defaults at k = 1,
        // a_k = 1/11^0.602, about 0.236, and c_k = 1.
        py::object a_k = pa / power(pk + A, alpha);
        py::object c_k = pc / power(pk, gamma);
        // Draws a random sign of -1 or 1 for each variable from numpy's global random state.
        py::object delta = choice(signs, py::arg("size") = n);
        py::object xp = jail(x + c_k * delta, bounds);
        py::object xm = jail(x - c_k * delta, bounds);
        py::object fp = func(xp, *args);
        py::object fm = func(xm, *args);
        py::object diff = fp - fm;
        // The gap is measured between the clipped points, so an estimate near a bound divides by
        // the distance actually probed. Without clipping, that distance is 2 c_k for each
        // variable.
        py::object dx = xp - xm;
        py::object grad;
        py::object pinned = dx.attr("__eq__")(0);
        if (truthy(np.attr("any")(pinned))) {
            // A variable whose bounds coincide cannot move: its estimate is 0, not 0/0.
            grad = np.attr("where")(pinned, 0.0, diff / np.attr("where")(pinned, 1.0, dx));
        } else {
            grad = diff / dx;
        }
        // The step is clipped back into the bounds before the callback sees x.
        x = jail(x - a_k * grad, bounds);
        if (!callback.is_none()) callback(x);
        if (tol.is_none()) {
            // Without a tolerance the loop stops once k reaches maxiter, but always runs at least
            // one iteration, even when maxiter is 0.
            if (!compare(pk, maxiter, Py_LT)) break;
        } else {
            // The norm of the gradient estimate divided by the number of variables is compared
            // with tol.
            if (compare(norm(grad) / n, tol, Py_LT)) break;
            if (k >= kTolIterationCap) break;
        }
    }
    return x;
}

}  // namespace

TVX_MODULE(gontral, m) {
    m.import_as("numpy", "np");

    m.def("_check_bounds", check_bounds, {"d", "bounds"});
    m.def("_jail_inside", jail_inside, {"x", "bounds"});
    m.def("gontral_minimize", minimize,
          {"func", "x0", opt("args", py::tuple()), opt("tol"), opt("bounds"), opt("callback"),
           var_keywords("options")});
}

// tarvex_alg.VoRIV.Windral: feature selection. A weight-preserving layered
// circuit starts from select_num ones, its angles are trained by
// simultaneous-perturbation stochastic approximation against the expected cost
// of the exact output distribution, and the most probable admissible bit string
// is the selection.
//
// Every outside name (pyplot, numpy, the library gates, the helper module's
// read-out, the module's own functions and classes) is looked up in the
// module's globals when it is used, and object attributes are read from `self`
// at call time, so callers may replace or subclass any of them.
#include <climits>
#include <string>
#include <vector>

#include "kit.hpp"

using namespace tvx;

namespace {

// ---------------------------------------------------------------------------
// plot_bar, plot_loss

py::object plot_bar(py::object dic) {
    py::object keys = G("list")(dic.attr("keys")());
    py::object values = G("list")(dic.attr("values")());
    py::object max_value_index = values.attr("index")(G("max")(values));
    const long long n = length(keys);
    py::list colors;
    for (long long i = 0; i < n; ++i)
        colors.append(py::str(compare(py::int_(i), max_value_index, Py_EQ) ? "red" : "blue"));
    py::object plt = G("plt");
    plt.attr("bar")(keys, values, py::arg("color") = colors);
    plt.attr("show")();
    plt.attr("clf")();
    return py::none();
}

py::object plot_loss(py::object los) {
    const long long n = length(los);
    py::list index;
    for (long long i = 0; i < n; ++i) index.append(py::int_(i + 1));
    py::object plt = G("plt");
    plt.attr("plot")(index, los);
    plt.attr("show")();
    plt.attr("clf")();
    return py::none();
}

// ---------------------------------------------------------------------------
// control

py::object control(py::object qubits1, py::object qubits2, py::object theta) {
    return G("RY")(qubits2, theta).attr("control")(qubits1);
}

// ---------------------------------------------------------------------------
// GontralOptimizer

py::object opt_init(py::object self, py::object objective_function, py::object a, py::object c, py::object alpha,
                    py::object beta, py::object max_iters) {
    // A zero perturbation scale makes every gradient component a division by
    // zero, and the run would go on to its end with NaN parameters. Compared
    // through numpy, so a per-parameter array of scales is checked entry by entry.
    py::object np = G("np");
    py::object is_zero = steal(PyObject_RichCompare(np.attr("asarray")(c).ptr(), py::int_(0).ptr(), Py_EQ));
    if (truthy(np.attr("any")(is_zero)))
        throw value_error("c must not be 0: every gradient component divides by the perturbation c");
    py::setattr(self, "objective_function", objective_function);
    py::setattr(self, "a", a);
    py::setattr(self, "c", c);
    py::setattr(self, "alpha", alpha);
    py::setattr(self, "beta", beta);
    py::setattr(self, "max_iters", max_iters);
    return py::none();
}

// float(objective(params.copy())): the objective never sees the run's own
// vector, a loss given as text ("1.5") is read as float() reads it, and a
// complex loss is refused rather than cut to its real part (float() would
// take the real part of a numpy complex).
py::object evaluate_copy(const py::object& self, const py::object& params) {
    py::object value = self.attr("objective_function")(params.attr("copy")());
    check_real(value);
    return G("float")(value);
}

py::object opt_optimize(py::object self, py::object initial_params) {
    py::object np = G("np");
    py::int_ m(length(initial_params));
    py::list history;
    py::object params = initial_params;
    history.append(evaluate_copy(self, params));

    // range(1, max_iters + 1): the bound is read once, here. A bound that the
    // loop's counter cannot reach would run for ever: OverflowError instead.
    py::object max_iters = self.attr("max_iters");
    const long long stop = clamp_index(add(max_iters, py::int_(1)), "max_iters", 1, LLONG_MAX, kAsRange);
    if (stop == LLONG_MAX)
        throw overflow_error("max_iters " + std::string(py::str(max_iters)) + " is too large (at most " +
                             std::to_string(LLONG_MAX - 2) + ")");
    py::list signs;
    signs.append(py::int_(-1));
    signs.append(py::int_(1));
    py::int_ two(2);
    for (long long k = 1; k < stop; ++k) {
        py::int_ k1(k + 1);
        py::object a = self.attr("a");
        py::object ak = true_div(a, power(k1, self.attr("alpha")));
        py::object c = self.attr("c");
        py::object ck = true_div(c, power(k1, self.attr("beta")));
        py::object delta = np.attr("random").attr("choice")(signs, py::arg("size") = m);
        py::object params_plus = add(params, mul(ck, delta));
        py::object params_minus = sub(params, mul(ck, delta));
        py::object f_plus = self.attr("objective_function")(params_plus);
        py::object f_minus = self.attr("objective_function")(params_minus);
        py::object difference = sub(f_plus, f_minus);
        py::object grad_estimate = true_div(difference, mul(mul(two, ck), delta));
        params = sub(params, mul(ak, grad_estimate));
        history.append(evaluate_copy(self, params));
    }
    return py::make_tuple(params, history);
}

// ---------------------------------------------------------------------------
// Feature_Selection

py::object fs_init(py::object self, py::object quadratic, py::object linear, py::object select_num) {
    // Complex costs would make every loss complex, refused only once the optimiser reads one.
    refuse_complex(quadratic, "quadratic");
    refuse_complex(linear, "linear");
    py::setattr(self, "quadratic", quadratic);
    py::setattr(self, "linear", linear);
    py::setattr(self, "qb_num", py::int_(length(linear)));
    py::setattr(self, "select_num", select_num);
    py::setattr(self, "l1", py::list());
    py::setattr(self, "l2", py::list());
    return py::none();
}

py::object fs_circuit(py::object self, py::object qbs, py::object para) {
    py::object cir = G("QCircuit")();
    const long long n = length(qbs);
    // range(self.select_num): past the register, item() raises IndexError.
    const long long select_num = clamp_index(self.attr("select_num"), "select_num", 0, LLONG_MAX, kAsRange);
    for (long long i = 0; i < select_num; ++i) lshift(cir, G("X")(item(qbs, i)));

    // Neighbour pairs [t, t+1]: even ones from t = 0, odd ones from t = 1.
    std::vector<long long> even, odd;
    for (long long t = 0; t < n - 1; t += 2) even.push_back(t);
    for (long long t = 1; t < n - 1; t += 2) odd.push_back(t);

    // Exchange block: a real rotation between (0,1) and (1,0) on the pair, so
    // the number of ones set by the X gates is kept.
    long long index = -1;
    auto block = [&](long long t) {
        ++index;
        py::object a = item(qbs, t), b = item(qbs, t + 1);
        py::object c = lshift(cir, G("CNOT")(b, a));
        c = lshift(c, G("control")(a, b, item(para, index)));
        lshift(c, G("CNOT")(b, a));
    };
    for (long long layer = 0; layer < n / 2; ++layer) {
        for (long long t : even) block(t);
        for (long long t : odd) block(t);
    }
    return cir;
}

// The exact distribution of the circuit with these angles, as the helper
// module reads it out: the program has no measurement.
py::object simulate(const py::object& self, const py::object& para) {
    py::object machine = G("CPUQVM")();
    py::object prog = G("QProg")(self.attr("qb_num"));
    py::object qv = prog.attr("qubits")();
    lshift(prog, self.attr("Circuit")(py::arg("qbs") = qv, py::arg("para") = para));
    machine.attr("run")(prog, 1000);
    py::object res = machine.attr("result")().attr("get_prob_dict")(qv);
    return G("parse_quantum_result_dict")(res, qv, py::arg("select_max") = -1);
}

py::object fs_get_theory(py::object self, py::object para) { return simulate(self, para); }

py::object fs_cal_loss(py::object self, py::object para) {
    py::object table = simulate(self, para);
    py::object np = G("np");
    py::object int_type = G("int");
    py::object s1 = py::int_(0), s2 = py::int_(0), r = py::int_(0);
    for (py::handle key : py::iter(table)) {
        py::object p = item(table, key);
        py::list bits;
        for (py::handle ch : py::iter(key)) bits.append(int_type(ch));
        py::object x = np.attr("array")(bits);
        py::object minus_x = neg(x);
        s1 = add(mul(matmul(minus_x, self.attr("linear")), p), s1);
        s2 = add(mul(matmul(matmul(x, self.attr("quadratic")), x), p), s2);
        r = sub(s2, s1);
    }
    self.attr("l1").attr("append")(s1);
    self.attr("l2").attr("append")(s2);
    return r;
}

// Raised when no outcome is admissible: an empty choice must fail loudly, and
// a StopIteration here would silently end a caller's generator or loop.
[[noreturn]] void raise_no_selection(const py::object& self) {
    const std::string select_num = py::repr(self.attr("select_num"));
    const std::string qb_num = py::str(self.attr("qb_num"));
    throw value_error("no outcome selects select_num = " + select_num + " of the " + qb_num + " features");
}

py::object fs_select_key(py::object self, py::object dit) {
    py::object select_num = self.attr("select_num");
    py::dict admissible;
    for (py::handle key : py::iter(dit))
        if (compare(key.attr("count")("1"), select_num, Py_EQ)) admissible[key] = item(dit, key);

    // Stable sort by probability, highest first, then the ten best.
    py::object by_value = py::module_::import("operator").attr("itemgetter")(1);
    py::object ranked = G("sorted")(admissible.attr("items")(), py::arg("key") = by_value, py::arg("reverse") = true);
    py::object dic = G("dict")(item(ranked, py::slice(py::none(), py::int_(10), py::none())));
    py::object round = G("round");
    py::object keys = G("list")(dic);
    for (py::handle key : keys) dic[key] = round(item(dic, key), 3);

    if (length(keys) == 0) raise_no_selection(self);
    return py::make_tuple(item(keys, 0), dic);
}

py::object fs_get_his_res(py::object self, py::object ini_para) {
    // No admissible string can come out of a weight outside 0..qb_num: say so
    // before the optimisation spends its 601 simulations, with the TypeError
    // that range() in Circuit would raise for a non-integer.
    const long long select_num = clamp_index(self.attr("select_num"), "select_num", -1, LLONG_MAX, kAsRange);
    if (select_num < 0 || compare(py::int_(select_num), self.attr("qb_num"), Py_GT)) raise_no_selection(self);

    py::object np = G("np");
    np.attr("random").attr("seed")(1234);
    py::object optimizer = G("GontralOptimizer")(self.attr("cal_loss"), py::arg("max_iters") = 200);
    std::vector<py::object> res = unpack(optimizer.attr("optimize")(ini_para), 2);
    py::object x = self.attr("get_theory")(res[0]);
    std::vector<py::object> sel = unpack(self.attr("select_key")(x), 2);
    py::list choice;
    py::object int_type = G("int");
    for (py::handle ch : py::iter(sel[0])) choice.append(int_type(ch));
    return py::make_tuple(res[1], choice, sel[1]);
}

}  // namespace

TVX_MODULE(Windral, m) {
    m.import_as("matplotlib.pyplot", "plt");
    m.import_as("numpy", "np");
    m.import_from("tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "CNOT", "X", "RY"});
    m.import_star("..plugin");

    m.def("plot_bar", plot_bar, {"dic"});
    m.def("plot_loss", plot_loss, {"los"});
    m.def("control", control, {"qubits1", "qubits2", "theta"});

    m.cls("GontralOptimizer")
        .def("__init__", opt_init,
             {"self", "objective_function", opt("a", 0.1), opt("c", 0.1), opt("alpha", 0.602), opt("beta", 0.101),
              opt("max_iters", 1000)})
        .def("optimize", opt_optimize, {"self", "initial_params"});

    m.cls("Feature_Selection")
        .def("__init__", fs_init, {"self", "quadratic", "linear", "select_num"})
        .def("Circuit", fs_circuit, {"self", "qbs", "para"})
        .def("select_key", fs_select_key, {"self", "dit"})
        .def("get_theory", fs_get_theory, {"self", "para"})
        .def("cal_loss", fs_cal_loss, {"self", "para"})
        .def("get_his_res", fs_get_his_res, {"self", "ini_para"});
}

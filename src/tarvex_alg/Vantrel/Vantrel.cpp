// tarvex_alg.Vantrel.Vantrel: quantum amplitude estimation.
//
// Two estimators of the probability that target qubits of a caller's
// preparation read a given bit string:
//   Vantrel  - canonical estimation: phase estimation on a Grover iterate built here;
//   IVantrel - iterative estimation: Chernoff-Hoeffding intervals over powers of the
//              amplification operator of the Grover module.
//
// Every outside name is looked up in the module's globals when it is used and
// every attribute is read from the object at the moment it is needed, so
// callers who replace an attribute or subclass an estimator see the change in
// the next call. Numbers that feed a truncation are computed with numpy scalars
// in one fixed order of steps, because a different rounding of the last bit
// changes shot counts.
#include <cmath>
#include <string>

#include "kit.hpp"

using namespace tvx;

namespace {

py::object np_(const char* name) { return G("np").attr(name); }

py::object range(const py::handle& n) { return G("range")(n); }

// ------------------------------------------------------------------------ Vantrel

py::object vantrel_init(py::object self, py::object operator_in, py::int_ qnumber, py::object res_index,
                        py::float_ epsilon, py::str target_state) {
    // The number of counting qubits is read off log2(epsilon), which has no
    // integer value for 0, a negative number, NaN or infinity.
    const double eps = epsilon.cast<double>();
    if (!(eps > 0.0) || !std::isfinite(eps))
        throw value_error("epsilon must be a finite number greater than 0, got " + std::string(py::str(epsilon)));
    py::setattr(self, "operator", operator_in);
    py::setattr(self, "epsilon", epsilon);
    py::setattr(self, "qnumber", qnumber);
    py::setattr(self, "machine_type", py::str("CPU"));
    py::setattr(self, "machine", G("CPUQVM")());
    py::setattr(self, "n_anc", neg(to_int(np_("floor")(np_("log2")(epsilon)))));
    py::setattr(self, "max_anc_qubits", py::int_(14));
    py::setattr(self, "res_index", res_index);
    py::setattr(self, "target_state", target_state);
    if (!PyList_CheckExact(res_index.ptr())) {
        py::list wrapped;
        wrapped.append(res_index);
        py::setattr(self, "res_index", wrapped);
    }

    // Raised for an epsilon that is too small; the message reads the other way
    // round but is the one callers match.
    py::object max_anc_qubits = self.attr("max_anc_qubits");
    if (compare(max_anc_qubits, self.attr("n_anc"), Py_LT)) throw value_error("Require lower epsilon");
    const std::size_t n_res_index = py::len(self.attr("res_index"));
    if (n_res_index != py::len(self.attr("target_state")))
        throw value_error("the length of res_index and target_state not equal");
    return py::none();
}

// Does nothing: the class declares a finaliser that callers may call or look up,
// and nothing needs releasing.
py::object vantrel_del(py::object /*self*/) { return py::none(); }

// The target qubits of a Qubit list: entries of res_index are read as list
// indexes over the work register, repeated entries count once, and the targets
// come in ascending address order whatever the order of the entries.
struct Targets {
    py::list q_target;  // selected work qubits, ascending
    py::object k_top;   // work index of the highest target (None when there is none)
};

Targets select_targets(const py::object& self, const py::object& q) {
    py::object qnumber = self.attr("qnumber");
    py::object index_list = G("list")(range(qnumber));
    py::list selected;
    for (py::handle i : self.attr("res_index")) selected.append(item(index_list, i));
    Targets t{py::list(), py::none()};
    for (py::handle kk : range(qnumber)) {
        if (contains(selected, kk)) {
            t.q_target.append(item(q, kk));
            t.k_top = py::reinterpret_borrow<py::object>(kk);
        }
    }
    return t;
}

// X on every target qubit whose character asks for 0: after it the target
// state reads all ones.
void append_target_layer(const py::object& dst, const py::object& self, const py::list& q_target) {
    py::object target_state = self.attr("target_state");
    py::object X = G("X");
    py::str zero("0");
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(target_state));
    for (Py_ssize_t j = 0; j < n; ++j) {
        if (compare(item(target_state, j), zero, Py_EQ)) lshift(dst, X(item(q_target, -1 - j)));
    }
}

py::object vantrel_q_cir(py::object self, py::object q_operator) {
    if (!PyList_CheckExact(self.attr("res_index").ptr())) {
        py::list wrapped;
        wrapped.append(self.attr("res_index"));
        py::setattr(self, "res_index", wrapped);
    }
    Targets tg = select_targets(self, q_operator);
    py::object t = item(tg.q_target, -1);
    py::list q1;
    for (py::handle kk : range(self.attr("qnumber"))) {
        if (!compare(kk, tg.k_top, Py_EQ)) q1.append(item(q_operator, kk));
    }

    py::object X = G("X"), Z = G("Z"), RX = G("RX");
    py::object two_pi = mul(py::int_(2), G("pi"));
    py::object cir = G("QCircuit")();

    // M = 2P - I: Z marks the target state, RX(2*pi) = -I supplies the sign.
    if (py::len(tg.q_target) == 1) {
        lshift(cir, Z(t));
    } else {
        lshift(cir, Z(t).attr("control")(slice(tg.q_target, py::none(), py::int_(-1))));
    }
    lshift(cir, RX(t, two_pi));
    append_target_layer(cir, self, tg.q_target);

    lshift(cir, self.attr("operator")(q_operator).attr("dagger")());
    // S0 = I - 2|0><0| over the whole work register; the controlled RX(2*pi)
    // keeps the relative sign right when the iterate itself runs under control.
    for (py::handle q : q1) lshift(cir, X(q));
    lshift(cir, Z(t).attr("control")(q1));
    lshift(cir, RX(t, two_pi).attr("control")(q1));
    for (py::handle q : q1) lshift(cir, X(q));
    lshift(cir, self.attr("operator")(q_operator));

    append_target_layer(cir, self, tg.q_target);
    return cir;
}

py::object vantrel_run(py::object self) {
    py::object m = self.attr("n_anc");
    py::object qnumber = self.attr("qnumber");
    // Without a counting qubit there is no phase to read: refuse rather than
    // return a number that estimates nothing.
    if (compare(m, py::int_(1), Py_LT))
        throw value_error("run needs at least one counting qubit: n_anc is " + std::string(py::str(m)) +
                          " (epsilon must be below 1)");

    py::object q_operator = G("QProg")(add(qnumber, m)).attr("qubits")();
    py::object work = slice(q_operator, py::none(), qnumber);
    py::object count = slice(q_operator, qnumber, py::none());

    Targets tg = select_targets(self, q_operator);
    py::object prog = G("QProg")();
    lshift(prog, self.attr("operator")(work));
    append_target_layer(prog, self, tg.q_target);

    py::object H = G("H");
    for (py::handle q : count) lshift(prog, H(q));

    for (py::handle i : range(m)) {
        py::list ctrl;
        ctrl.append(item(count, i));
        for (py::handle rep : range(power(py::int_(2), i))) {
            (void)rep;
            lshift(prog, self.attr("_Q_cir")(work).attr("control")(ctrl));
        }
    }
    lshift(prog, G("QFT")(count).attr("dagger")());

    self.attr("machine").attr("run")(prog, 1000);
    py::object res = self.attr("machine").attr("result")().attr("get_prob_dict")(count);
    py::object res_state = G("max")(res, py::arg("key") = res.attr("get"));
    py::object y = G("int")(res_state, 2);
    // y and 2^m - y belong to the eigenphases +2theta and -2theta: their exact
    // probabilities are equal and the simulator's rounding alone decides which
    // one comes out on top. Both give the same estimate; reading it from the
    // smaller one makes the result independent of that rounding.
    py::object mirror = sub(power(py::int_(2), m), y);
    if (compare(mirror, y, Py_LT)) y = mirror;
    return power(np_("sin")(true_div(mul(y, G("pi")), power(py::int_(2), m))), py::int_(2));
}

// ----------------------------------------------------------------------- IVantrel

// The precisions the iterative estimator accepts. At 0.75 and above the run
// has no round to measure (from pi/4 on) or no shot to spend on it (its shot
// bound N_max falls below one near 0.772), so it would return 0.5 whatever the
// operator; below 1e-5 the highest power of the operator grows past 40,000
// copies in one program, and the memory and time with it (1e-7 takes 6 GiB).
constexpr double kIvantrelEpsilonMin = 1e-5;
constexpr double kIvantrelEpsilonMax = 0.75;

void check_ivantrel_epsilon(const py::handle& epsilon) {
    const double eps = to_float(epsilon).cast<double>();
    if (!(eps >= kIvantrelEpsilonMin && eps < kIvantrelEpsilonMax))
        throw value_error("epsilon must be at least 1e-05 and below 0.75, got " + std::string(py::str(epsilon)));
}

py::object ivantrel_init(py::object self, py::object operator_in, py::int_ qnumber, py::int_ res_index,
                         py::float_ epsilon) {
    check_ivantrel_epsilon(epsilon);
    py::setattr(self, "epsilon", epsilon);
    py::setattr(self, "alpha", py::float_(0.05));
    py::setattr(self, "method", py::str("cher"));
    py::setattr(self, "ratio", py::float_(2.0));
    py::setattr(self, "qnumber", qnumber);
    py::setattr(self, "res_index", res_index);
    py::setattr(self, "machine_type", py::str("CPU"));
    py::setattr(self, "n_sum", py::int_(0));
    py::setattr(self, "machine", G("CPUQVM")());
    py::setattr(self, "qlist", G("QProg")(qnumber).attr("qubits")());
    py::setattr(self, "clist", G("QProg")(qnumber).attr("cbits")());
    py::setattr(self, "operatorA", operator_in);
    py::setattr(self, "a_l", py::int_(0));
    py::setattr(self, "a_u", py::int_(0));

    // N_max = 32/(1 - 2 sin(pi/14))^2 * ln((2/alpha) * ln(pi/4/epsilon) / ln(ratio))
    py::object pi = np_("pi");
    py::object s = np_("sin")(true_div(pi, py::int_(14)));
    py::object d = power(sub(py::int_(1), mul(py::int_(2), s)), py::int_(2));
    py::object c = true_div(py::int_(32), d);
    py::object two_over_alpha = true_div(py::int_(2), self.attr("alpha"));
    py::object L = mul(two_over_alpha, np_("log")(true_div(true_div(pi, py::int_(4)), self.attr("epsilon"))));
    L = true_div(L, np_("log")(self.attr("ratio")));
    py::setattr(self, "N_max", mul(c, np_("log")(L)));

    py::setattr(self, "draw", py::bool_(false));
    return py::none();
}

// Does nothing, and is kept for the same reason as Vantrel.__del__.
py::object ivantrel_del(py::object /*self*/) { return py::none(); }

py::object ivantrel_measure(py::object self, py::int_ kpow, py::int_ n_round) {
    py::object machine = self.attr("machine");
    py::object qlist = self.attr("qlist");
    py::object clist = self.attr("clist");

    // The operator marks the qubit that is measured. With the default target
    // (the last work qubit) this is amp_operator's own default marking and the
    // call carries no q_flip; any other target is marked explicitly, since
    // amplifying one qubit and counting another estimates nothing.
    py::object target = item(qlist, self.attr("res_index"));
    py::object last = item(qlist, -1);
    py::object cir;
    if (compare(target, last, Py_EQ)) {
        cir = G("amp_operator")(py::arg("in_operator") = self.attr("operatorA"), py::arg("q_input") = qlist);
    } else {
        py::list q_flip;
        q_flip.append(target);
        cir = G("amp_operator")(py::arg("in_operator") = self.attr("operatorA"), py::arg("q_input") = qlist,
                           py::arg("q_flip") = q_flip);
    }

    py::object prog = G("QProg")();
    lshift(prog, self.attr("operatorA")(qlist));
    for (py::handle i : range(kpow)) {
        (void)i;
        lshift(prog, cir);
    }
    if (truthy(self.attr("draw"))) print({prog});

    py::list mq, mc;
    mq.append(item(qlist, self.attr("res_index")));
    mc.append(item(clist, sub(self.attr("qnumber"), py::int_(1))));
    lshift(prog, G("measure_all")(mq, mc));

    py::object machine_type = self.attr("machine_type");
    py::object m;
    if (compare(machine_type, py::str("CPU"), Py_EQ)) {
        machine.attr("run")(prog, n_round);
        m = machine.attr("result")().attr("get_counts")().attr("get")("1");
    } else if (compare(machine_type, py::str("Skyvane"), Py_EQ)) {
        py::object p = machine.attr("full_amplitude_measure")(prog, n_round);
        m = G("int")(mul(item(p, py::str("1")), n_round));
    } else {
        // A NameError, not a ValueError: the estimator reports an unknown machine
        // type so, and callers catch it by that type.
        throw name_error("Support 'CPU', 'Skyvane' only");
    }
    if (m.is_none()) m = py::int_(0);
    // The count must be an int: a machine that answers with another type is
    // refused with TypeError "Expected int, got <type>".
    if (!PyLong_CheckExact(m.ptr())) throw type_error("Expected int, got " + clipped_type_name(m));
    return m;
}

py::object ivantrel_findnextk(py::object self, py::int_ k_i, py::float_ theta_l, py::float_ theta_u, py::object up) {
    py::object ratio = self.attr("ratio");
    if (compare(ratio, py::int_(1), Py_LE)) throw value_error("ratio must be larger than 1");

    py::object K_i = add(mul(py::int_(4), k_i), py::int_(2));
    py::object d = mul(py::int_(2), sub(theta_u, theta_l));
    if (compare(d, py::int_(0), Py_EQ)) {
        // The message reads "float division", without "by zero": callers match it.
        throw zero_division_error("float division");
    }
    py::object k_max = to_int(true_div(py::int_(1), d));
    py::object two(py::int_(2)), four(py::int_(4)), half(py::float_(0.5));
    py::object K = sub(k_max, mod(sub(k_max, two), four));

    while (compare(K, mul(self.attr("ratio"), K_i), Py_GE)) {
        py::object a_ = mul(K, theta_l), b_ = mul(K, theta_u);
        py::object fa = sub(a_, to_int(a_)), fb = sub(b_, to_int(b_));
        py::object k_next = to_int(true_div(sub(K, two), four));
        if (compare(fa, fb, Py_LE) && compare(fb, half, Py_LE)) return py::make_tuple(k_next, true);
        if (compare(fb, fa, Py_GE) && compare(fa, half, Py_GE)) return py::make_tuple(k_next, false);
        K = sub(K, four);
    }
    return py::make_tuple(k_i, up);
}

py::object ivantrel_chernoff(py::object self, py::float_ value, py::int_ shots, py::int_ max_rounds) {
    py::object ln = np_("log")(true_div(mul(py::int_(2), max_rounds), self.attr("alpha")));
    py::object eps = np_("sqrt")(true_div(ln, mul(py::int_(2), shots)));
    py::object lower = sub(value, eps);
    if (compare(lower, py::int_(0), Py_LT)) lower = py::int_(0);
    py::object upper = add(value, eps);
    if (compare(upper, py::int_(1), Py_GT)) upper = py::int_(1);
    return py::make_tuple(lower, upper);
}

// The scaled interval [K theta_l, K theta_u] confidence bounds (ai_min, ai_max)
// mapped back onto the half turn given by `up`.
py::object half_turn(const py::object& ai) {
    py::object pi = np_("pi");
    return true_div(true_div(np_("arccos")(sub(py::int_(1), mul(py::int_(2), ai))), py::int_(2)), pi);
}

py::object ivantrel_run(py::object self) {
    check_ivantrel_epsilon(self.attr("epsilon"));  // a caller may have replaced it since
    py::object pi = np_("pi");
    py::object minimum = np_("minimum");
    py::object log = np_("log");

    py::list k;
    k.append(py::int_(0));
    py::object up = py::bool_(true);
    py::object theta_l = py::int_(0);
    py::object theta_u = py::float_(0.25);

    py::object log_range = log(true_div(true_div(pi, py::int_(8)), self.attr("epsilon")));
    py::object rounds_m = add(to_int(true_div(log_range, log(self.attr("ratio")))), py::int_(1));

    py::object l_max = py::int_(0);
    py::object method = self.attr("method");
    if (compare(method, py::str("cher"), Py_EQ)) {
        py::object f = true_div(py::int_(2), self.attr("N_max"));
        py::object g = log(true_div(mul(py::int_(2), rounds_m), self.attr("alpha")));
        l_max = np_("arcsin")(power(mul(f, g), py::float_(0.25)));
    } else if (compare(method, py::str("clop"), Py_EQ)) {
        // The Clopper-Pearson method is not implemented: "clop" prints this line
        // ("unfinished", in Chinese) and the run goes on with l_max 0.
        print({py::str("未完成")});
    }

    py::object m_add = py::int_(0), n_add = py::int_(0);
    long long i_count = 0;

    while (compare(sub(theta_u, theta_l), true_div(self.attr("epsilon"), pi), Py_GT) && i_count < 20) {
        py::object e = true_div(mul(sub(theta_u, theta_l), pi), py::int_(2));

        py::object n_shots;
        {
            py::object lead = mul(py::float_(1.5), rounds_m);
            py::object e_cap = minimum(e, true_div(pi, py::int_(8)));
            py::object q = true_div(log(true_div(pi, mul(e_cap, py::int_(4)))), log(self.attr("ratio")));
            py::object inner = log(mul(q, true_div(py::int_(2), self.attr("alpha"))));
            n_shots = to_int(mul(lead, inner));
        }
        n_shots = minimum(n_shots, to_int(self.attr("N_max")));

        py::object found = self.attr("_findnextk")(item(k, i_count), theta_l, theta_u, up);
        py::object k_next = item(found, 0);
        up = item(found, 1);
        k.append(k_next);

        py::object K = add(mul(py::int_(4), k_next), py::int_(2));

        py::object n_round;
        if (compare(K, add(to_int(true_div(l_max, self.attr("epsilon"))), py::int_(1)), Py_GT)) {
            // Large powers are nearly decided already: a tenth of the shots suffices.
            py::object x = true_div(true_div(true_div(mul(n_shots, l_max), self.attr("epsilon")), K), py::int_(10));
            n_round = add(to_int(x), py::int_(1));
        } else {
            n_round = to_int(n_shots);
        }

        py::setattr(self, "n_sum", add(self.attr("n_sum"), n_round));
        py::object m = self.attr("_measure")(k_next, n_round);
        py::setattr(self, "draw", py::bool_(false));

        py::object r, n_behind;
        if (compare(item(k, i_count + 1), item(k, i_count), Py_EQ)) {
            m_add = add(m_add, m);
            n_add = add(n_add, n_round);
            r = true_div(m_add, n_add);
            n_behind = n_add;
        } else {
            m_add = py::int_(0);
            n_add = py::int_(0);
            r = true_div(m, n_round);
            n_behind = n_round;
        }

        // The bounds count the shots the frequency r was measured with. Shots of
        // other powers or of earlier runs say nothing about r: counting them
        // would narrow the interval around the noise of a few shots and lose
        // the true angle.
        py::object shots = to_int(minimum(n_behind, self.attr("N_max")));
        py::object bounds = self.attr("_chernoff_confint")(r, shots, rounds_m);
        py::object ai_min = item(bounds, 0), ai_max = item(bounds, 1);

        py::object thetai_min, thetai_max;
        if (truthy(up)) {
            thetai_min = half_turn(ai_min);
            thetai_max = half_turn(ai_max);
        } else {
            thetai_min = sub(py::int_(1), half_turn(ai_max));
            thetai_max = sub(py::int_(1), half_turn(ai_min));
        }

        // Both ends move within the half turn that holds the scaled interval.
        // Its upper end may sit exactly on the next whole turn (a lower bound
        // of 0 in the lower half), so the turn is read at the midpoint: taken
        // from that end it would shift the interval by a whole turn.
        py::object turn = to_int(true_div(mul(K, add(theta_l, theta_u)), py::int_(2)));
        theta_u = true_div(add(turn, thetai_max), K);
        theta_l = true_div(add(turn, thetai_min), K);
        ++i_count;
    }

    py::object two_pi = mul(py::int_(2), pi);
    py::object a_l = power(np_("sin")(mul(two_pi, theta_l)), py::int_(2));
    py::object a_u = power(np_("sin")(mul(two_pi, theta_u)), py::int_(2));
    py::setattr(self, "a_l", a_l);
    py::setattr(self, "a_u", a_u);
    return true_div(add(a_l, a_u), py::int_(2));
}

}  // namespace

TVX_MODULE(Vantrel, m) {
    m.import_from("tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "X", "H", "Z", "RX"});
    m.import_as("numpy", "np");
    m.import_from("numpy", {"pi"});
    m.import_from("tarvex_alg.Grover", {"Grover", "amp_operator"});
    m.import_from("typing", {"Union", "List"});
    m.import_star("..plugin");

    m.cls("Vantrel")
        .def("__init__", vantrel_init,
             {"self", opt("operator_in"), opt("qnumber", 0, Int), opt("res_index", -1), opt("epsilon", 1e-3, Float),
              opt("target_state", "1", Str)},
             annotations({{"qnumber", "int"},
                          {"res_index", "Union[int, List[int]]"},
                          {"epsilon", "float"},
                          {"target_state", "str"}}))
        .def("__del__", vantrel_del, {"self"})
        .def("_Q_cir", vantrel_q_cir, {"self", "q_operator"})
        .def("run", vantrel_run, {"self"});

    m.cls("IVantrel")
        .def("__init__", ivantrel_init,
             {"self", opt("operator_in"), opt("qnumber", 0, Int), opt("res_index", -1, Int),
              opt("epsilon", 1e-3, Float)},
             annotations({{"qnumber", "int"}, {"res_index", "int"}, {"epsilon", "float"}}))
        .def("__del__", ivantrel_del, {"self"})
        .def("run", ivantrel_run, {"self"})
        .def("_measure", ivantrel_measure, {"self", {"k", Int}, {"n_round", Int}},
             annotations({{"k", "int"}, {"n_round", "int"}, {"return", "int"}}))
        .def("_findnextk", ivantrel_findnextk, {"self", {"k_i", Int}, {"theta_l", Float}, {"theta_u", Float}, "up"},
             annotations({{"k_i", "int"},
                          {"theta_l", "float"},
                          {"theta_u", "float"},
                          {"up", "bool"},
                          {"return", "(int, bool)"}}))
        .def("_chernoff_confint", ivantrel_chernoff, {"self", {"value", Float}, {"shots", Int}, {"max_rounds", Int}},
             annotations({{"value", "float"}, {"shots", "int"}, {"max_rounds", "int"}}));
}

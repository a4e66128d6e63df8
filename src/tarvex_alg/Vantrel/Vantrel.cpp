// tarvex_alg.Vantrel.Vantrel: quantum amplitude estimation.
//
// Two estimators of the probability that target qubits of a caller's
// preparation read a given bit string:
//   Vantrel  - canonical estimation: phase estimation on a Grover iterate built here;
//   IVantrel - iterative estimation: Chernoff-Hoeffding intervals over powers of the
//              amplification operator of the Grover module.
//
// The module is written the way its Python counterpart reads: every outside name
// is looked up in the module's globals when it is used and every attribute is
// read from the object at the moment it is needed, so callers who replace an
// attribute or subclass an estimator see the change in the next call. Numbers
// that feed a truncation are computed with numpy scalars in the documented
// order, because a different rounding of the last bit changes shot counts.
#include <pybind11/pybind11.h>

#include <string>

#include "callconv.hpp"
#include "pyops.hpp"

namespace py = pybind11;

namespace {

using tvx::annotations;
using tvx::add;
using tvx::compare;
using tvx::contains;
using tvx::item;
using tvx::lshift;
using tvx::mod;
using tvx::mul;
using tvx::neg;
using tvx::power;
using tvx::slice;
using tvx::steal;
using tvx::sub;
using tvx::to_int;
using tvx::true_div;
using tvx::truthy;

py::handle g_module;  // owned by sys.modules for the life of the process

py::object G(const char* name) { return tvx::global(g_module, name); }
py::object np_(const char* name) { return G("np").attr(name); }

py::object range(const py::handle& n) { return G("range")(n); }

// --------------------------------------------------------------------- help texts

const char* kModuleDoc =
    "Quantum amplitude estimation.\n\n"
    "Vantrel estimates the probability of a target bit string of a preparation circuit by phase estimation\n"
    "on a Grover iterate; IVantrel estimates the probability that one qubit reads 1 iteratively, from\n"
    "Chernoff-Hoeffding confidence intervals over powers of the amplitude-amplification operator.";

// The example that the class help text repeats from run's.
#define VANTREL_EXAMPLE \
    "Example:\n" \
    "    >>> from tarvex3.core import QCircuit, RY, X\n" \
    "    >>> from tarvex_alg import Vantrel\n" \
    "    >>> import numpy as np\n" \
    "    >>> def create_cir(qlist):\n" \
    "    ...     cir = QCircuit()\n" \
    "    ...     cir << RY(qlist[0], np.pi / 3) << X(qlist[1]).control([qlist[0]])\n" \
    "    ...     return cir\n" \
    "    >>> # q_0: --RY(1.047198)--*--\n" \
    "    >>> # q_1: ----------------X--\n" \
    "    >>> print(Vantrel.Vantrel(operator_in=create_cir, qnumber=2, epsilon=0.01, res_index=[0, 1],\n" \
    "    ...                       target_state='11').run())\n" \
    "    0.24294862790338914\n"

const char* kVantrelDoc =
    "A framework for the canonical quantum amplitude estimation algorithm.\n\n"
    "The preparation A is followed by quantum phase estimation of the Grover iterate\n"
    "Q = A' S0 A'^dagger M, where A' is A followed by X gates that turn the target state into all ones, M\n"
    "flips the sign of the target state and S0 that of the all-zero state. The eigenphases of Q are\n"
    "+-2*theta with a = sin^2(theta) the probability of the target state, so the most probable outcome y of\n"
    "the m counting qubits gives the estimate sin^2(pi*y/2^m). The program is simulated without\n"
    "measurement: the estimate is computed from exact probabilities and is the same on every run.\n\n"
    "Args:\n"
    "    operator_in (callable f(qubits)): Operator/Circuit of the estimated qubits state.\n"
    "    qnumber (int): The number of all qubits used in circuit.\n"
    "    res_index (int or list): The index of the estimated qubit(s).\n"
    "    epsilon (float): Estimated precision, i.e. the minimum error.\n"
    "        The number of counting qubits is m = -floor(log2(epsilon)), at most 14.\n"
    "    target_state (str): Estimated target state.\n"
    "        Its first character belongs to the highest target qubit, its last to the lowest;\n"
    "        '0' asks for 0, any other character for 1.\n\n"
    "Raises:\n"
    "    TypeError: qnumber not exactly an int, or target_state not exactly a str.\n"
    "    ValueError: \"Require lower epsilon\" when epsilon is below 2^-14 (more than 14 counting qubits);\n"
    "        \"the length of res_index and target_state not equal\".\n\n"
    "References:\n"
    "    G. Brassard, P. Hoyer, M. Mosca and A. Tapp, Quantum amplitude amplification and estimation,\n"
    "    Contemporary Mathematics 305, 53-74 (2002), arXiv:quant-ph/0005055.\n\n"
    VANTREL_EXAMPLE;

const char* kVantrelInitDoc =
    "Vantrel.__init__(self, operator_in=None, int qnumber: int = 0, res_index: Union[int, List[int]] = -1, "
    "double epsilon: float = 1e-3, unicode target_state: str = u'1')";

const char* kVantrelDelDoc = "Vantrel.__del__(self)";

const char* kVantrelQCirDoc = "Vantrel._Q_cir(self, q_operator)";

const char* kVantrelRunDoc =
    "Vantrel.run(self)\n\n"
    "Run the quantum amplitude estimation algorithm.\n\n"
    "Builds the preparation on qubits 0..qnumber-1, the phase estimation of the Grover iterate with\n"
    "counting qubits qnumber..qnumber+m-1 (counting qubit i controls 2^i iterates) and the inverse quantum\n"
    "Fourier transform, simulates it once and takes the most probable counting outcome y (the smaller one\n"
    "when two compare equal).\n\n"
    "Returns:\n"
    "    prob (float): A probability value as the amplitude estimation result.\n"
    "        It is sin^2(pi*y/2^m), a numpy float64 in [0, 1].\n\n"
    "Raises:\n"
    "    ValueError: when the object has no counting qubit (epsilon of 1 or more).\n\n"
    VANTREL_EXAMPLE;

// The example that the class help text repeats from run's.
#define IVANTREL_EXAMPLE \
    "Example:\n" \
    "    >>> from tarvex3.core import QCircuit, RY, X\n" \
    "    >>> from tarvex_alg.Vantrel import IVantrel\n" \
    "    >>> import numpy as np\n" \
    "    >>> def create_cir(qlist):\n" \
    "    ...     cir = QCircuit()\n" \
    "    ...     cir << RY(qlist[0], np.pi / 3) << X(qlist[1]).control([qlist[0]])\n" \
    "    ...     return cir\n" \
    "    >>> # q_0: --RY(1.047198)--*--\n" \
    "    >>> # q_1: ----------------X--   (true value 0.25)\n" \
    "    >>> print(IVantrel(operator_in=create_cir, qnumber=2, epsilon=0.01, res_index=-1).run())\n" \
    "    0.25735228001322236\n" \
    "    (a sampled value: it varies from run to run)\n"

const char* kIVantrelDoc =
    "A framework for the iterative quantum amplitude estimation algorithm.\n\n"
    "The estimated target state is |1> of one qubit. With a = sin^2(2*pi*theta), theta in [0, 0.25], every\n"
    "round runs A Q^k with a measurement of the target qubit, turns the frequency of ones into a\n"
    "Chernoff-Hoeffding confidence interval and narrows [theta_l, theta_u]; the run stops when the interval\n"
    "is at most epsilon/pi wide or after 20 rounds, and returns the mean of the probabilities at its ends\n"
    "(kept in the attributes a_l and a_u).\n\n"
    "Args:\n"
    "    operator_in (callable f(qubits)): Operator/Circuit of the estimated qubits state.\n"
    "    qnumber (int): The number of all qubits used in circuit.\n"
    "    res_index (int): The index of the estimated qubit.\n"
    "    epsilon (float): Estimated precision, i.e. the minimum error.\n\n"
    "Attributes set by the constructor: epsilon, alpha (0.05), method ('cher'), ratio (2.0), qnumber,\n"
    "res_index, machine_type ('CPU'; 'Skyvane' runs on an object placed in machine through its\n"
    "full_amplitude_measure(prog, shots)), n_sum (the running total of shots, never reset), machine, qlist,\n"
    "clist, operatorA, a_l, a_u, N_max (the bound on the shots of a round) and draw (False; when set, the\n"
    "next round's program is printed).\n\n"
    "References:\n"
    "    D. Grinko, J. Gacon, C. Zoufal and S. Woerner, Iterative quantum amplitude estimation,\n"
    "    npj Quantum Information 7, 52 (2021), arXiv:1912.05559.\n\n"
    IVANTREL_EXAMPLE;

const char* kIVantrelInitDoc =
    "IVantrel.__init__(self, operator_in=None, int qnumber: int = 0, int res_index: int = -1, "
    "double epsilon: float = 1e-3)";

const char* kIVantrelDelDoc = "IVantrel.__del__(self)";

const char* kIVantrelRunDoc =
    "IVantrel.run(self)\n\n"
    "Run the iterative quantum amplitude estimation algorithm.\n\n"
    "Returns:\n"
    "    prob (float): The probability value estimated.\n\n"
    IVANTREL_EXAMPLE;

const char* kMeasureDoc = "IVantrel._measure(self, int k: int, int n_round: int) -> int";

const char* kFindNextKDoc =
    "IVantrel._findnextk(self, int k_i: int, double theta_l: float, double theta_u: float, up: bool) -> (int, bool)";

const char* kChernoffDoc = "IVantrel._chernoff_confint(self, double value: float, int shots: int, int max_rounds: int)";

// ------------------------------------------------------------------------ Vantrel

using tvx::ArgType;
using tvx::opt;
using tvx::req;

py::object vantrel_init(py::args a, py::kwargs k) {
    static const tvx::Signature sig(
        "__init__", {req("self"), opt("operator_in"), opt("qnumber", py::int_(0), ArgType::Int),
                     opt("res_index", py::int_(-1)), opt("epsilon", py::float_(1e-3), ArgType::Float),
                     opt("target_state", py::str("1"), ArgType::Str)});
    auto v = sig.bind(a, k);
    py::object self = v[0], operator_in = v[1], qnumber = v[2], res_index = v[3], epsilon = v[4],
               target_state = v[5];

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

    if (compare(self.attr("max_anc_qubits"), self.attr("n_anc"), Py_LT)) throw py::value_error("Require lower epsilon");
    if (py::len(self.attr("res_index")) != py::len(self.attr("target_state")))
        throw py::value_error("the length of res_index and target_state not equal");
    return py::none();
}

py::object vantrel_del(py::args a, py::kwargs k) {
    static const tvx::Signature sig("__del__", {req("self")});
    sig.bind(a, k);
    return py::none();
}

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

py::object vantrel_q_cir(py::args a, py::kwargs k) {
    static const tvx::Signature sig("_Q_cir", {req("self"), req("q_operator")});
    auto v = sig.bind(a, k);
    py::object self = v[0], q_operator = v[1];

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

py::object vantrel_run(py::args a, py::kwargs k) {
    static const tvx::Signature sig("run", {req("self")});
    auto v = sig.bind(a, k);
    py::object self = v[0];

    py::object m = self.attr("n_anc");
    py::object qnumber = self.attr("qnumber");
    // Without a counting qubit there is no phase to read: refuse rather than
    // return a number that estimates nothing.
    if (compare(m, py::int_(1), Py_LT))
        throw py::value_error("run needs at least one counting qubit: n_anc is " + std::string(py::str(m)) +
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

py::object ivantrel_init(py::args a, py::kwargs k) {
    static const tvx::Signature sig(
        "__init__", {req("self"), opt("operator_in"), opt("qnumber", py::int_(0), ArgType::Int),
                     opt("res_index", py::int_(-1), ArgType::Int), opt("epsilon", py::float_(1e-3), ArgType::Float)});
    auto v = sig.bind(a, k);
    py::object self = v[0], operator_in = v[1], qnumber = v[2], res_index = v[3], epsilon = v[4];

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
    py::object L = mul(true_div(py::int_(2), self.attr("alpha")),
                       np_("log")(true_div(true_div(pi, py::int_(4)), self.attr("epsilon"))));
    L = true_div(L, np_("log")(self.attr("ratio")));
    py::setattr(self, "N_max", mul(c, np_("log")(L)));

    py::setattr(self, "draw", py::bool_(false));
    return py::none();
}

py::object ivantrel_del(py::args a, py::kwargs k) {
    static const tvx::Signature sig("__del__", {req("self")});
    sig.bind(a, k);
    return py::none();
}

py::object ivantrel_measure(py::args a, py::kwargs k) {
    static const tvx::Signature sig("_measure",
                                    {req("self"), req("k", ArgType::Int), req("n_round", ArgType::Int)});
    auto v = sig.bind(a, k);
    py::object self = v[0], kpow = v[1], n_round = v[2];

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
    if (truthy(self.attr("draw"))) tvx::print({prog});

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
        PyErr_SetString(PyExc_NameError, "Support 'CPU', 'Skyvane' only");
        throw py::error_already_set();
    }
    if (m.is_none()) m = py::int_(0);
    if (!PyLong_CheckExact(m.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(m.ptr())->tp_name);
        throw py::error_already_set();
    }
    return m;
}

py::object ivantrel_findnextk(py::args a, py::kwargs k) {
    static const tvx::Signature sig("_findnextk", {req("self"), req("k_i", ArgType::Int), req("theta_l", ArgType::Float),
                                                   req("theta_u", ArgType::Float), req("up")});
    auto v = sig.bind(a, k);
    py::object self = v[0], k_i = v[1], theta_l = v[2], theta_u = v[3], up = v[4];

    py::object ratio = self.attr("ratio");
    if (compare(ratio, py::int_(1), Py_LE)) throw py::value_error("ratio must be larger than 1");

    py::object K_i = add(mul(py::int_(4), k_i), py::int_(2));
    py::object d = mul(py::int_(2), sub(theta_u, theta_l));
    if (compare(d, py::int_(0), Py_EQ)) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        throw py::error_already_set();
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

py::object ivantrel_chernoff(py::args a, py::kwargs k) {
    static const tvx::Signature sig("_chernoff_confint", {req("self"), req("value", ArgType::Float),
                                                          req("shots", ArgType::Int), req("max_rounds", ArgType::Int)});
    auto v = sig.bind(a, k);
    py::object self = v[0], value = v[1], shots = v[2], max_rounds = v[3];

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

py::object ivantrel_run(py::args a, py::kwargs kw) {
    static const tvx::Signature sig("run", {req("self")});
    auto v = sig.bind(a, kw);
    py::object self = v[0];
    py::object pi = np_("pi");
    py::object minimum = np_("minimum");
    py::object log = np_("log");

    py::list k;
    k.append(py::int_(0));
    py::object up = py::bool_(true);
    py::object theta_l = py::int_(0);
    py::object theta_u = py::float_(0.25);

    py::object rounds_m =
        add(to_int(true_div(log(true_div(true_div(pi, py::int_(8)), self.attr("epsilon"))), log(self.attr("ratio")))), py::int_(1));

    py::object l_max = py::int_(0);
    py::object method = self.attr("method");
    if (compare(method, py::str("cher"), Py_EQ)) {
        py::object f = true_div(py::int_(2), self.attr("N_max"));
        py::object g = log(true_div(mul(py::int_(2), rounds_m), self.attr("alpha")));
        l_max = np_("arcsin")(power(mul(f, g), py::float_(0.25)));
    } else if (compare(method, py::str("clop"), Py_EQ)) {
        tvx::print({py::str("未完成")});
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

PYBIND11_MODULE(Vantrel, m) {
    g_module = m;
    m.doc() = kModuleDoc;

    tvx::import_from(m, "tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "X", "H", "Z", "RX"});
    tvx::import_as(m, "numpy", "np");
    tvx::import_from(m, "numpy", {"pi"});
    tvx::import_from(m, "tarvex_alg.Grover", {"Grover", "amp_operator"});
    tvx::import_from(m, "typing", {"Union", "List"});
    tvx::import_star(m, "..plugin");

    py::object vantrel = tvx::make_class(m, "Vantrel", kVantrelDoc);
    tvx::def_method(vantrel, "__init__", kVantrelInitDoc, vantrel_init,
                    annotations({{"qnumber", "int"},
                                 {"res_index", "Union[int, List[int]]"},
                                 {"epsilon", "float"},
                                 {"target_state", "str"}}));
    tvx::def_method(vantrel, "__del__", kVantrelDelDoc, vantrel_del, py::dict());
    tvx::def_method(vantrel, "_Q_cir", kVantrelQCirDoc, vantrel_q_cir, py::dict());
    tvx::def_method(vantrel, "run", kVantrelRunDoc, vantrel_run, py::dict());

    py::object ivantrel = tvx::make_class(m, "IVantrel", kIVantrelDoc);
    tvx::def_method(ivantrel, "__init__", kIVantrelInitDoc, ivantrel_init,
                    annotations({{"qnumber", "int"}, {"res_index", "int"}, {"epsilon", "float"}}));
    tvx::def_method(ivantrel, "__del__", kIVantrelDelDoc, ivantrel_del, py::dict());
    tvx::def_method(ivantrel, "run", kIVantrelRunDoc, ivantrel_run, py::dict());
    tvx::def_method(ivantrel, "_measure", kMeasureDoc, ivantrel_measure,
                    annotations({{"k", "int"}, {"n_round", "int"}, {"return", "int"}}));
    tvx::def_method(ivantrel, "_findnextk", kFindNextKDoc, ivantrel_findnextk,
                    annotations({{"k_i", "int"},
                                 {"theta_l", "float"},
                                 {"theta_u", "float"},
                                 {"up", "bool"},
                                 {"return", "(int, bool)"}}));
    tvx::def_method(ivantrel, "_chernoff_confint", kChernoffDoc, ivantrel_chernoff,
                    annotations({{"value", "float"}, {"shots", "int"}, {"max_rounds", "int"}}));
}

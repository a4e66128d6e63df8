// tarvex_alg.Grover.Haskett: amplitude amplification. The Grover search class,
// the amplification operator, the phase-flip oracle of known bit strings, the
// iteration-count formulas and Grover adaptive search.
//
// The module behaves like Python code: every outside name (library gates,
// helper-module circuits, numpy, the module's own functions and classes) is
// looked up in the module's globals when it is used, and object attributes are
// read from `self` at call time, so callers may replace or subclass any of them.
#include <pybind11/pybind11.h>

#include <string>

#include "callconv.hpp"
#include "pyops.hpp"

namespace py = pybind11;

namespace {

using tvx::add;
using tvx::compare;
using tvx::contains;
using tvx::item;
using tvx::lshift;
using tvx::mul;
using tvx::power;
using tvx::slice;
using tvx::steal;
using tvx::sub;
using tvx::true_div;
using tvx::truthy;

py::handle g_module;  // owned by sys.modules for the life of the process

py::object G(const char* name) { return tvx::global(g_module, name); }

// A qubit argument without a length is a single address: it stands for the
// register holding it alone. Registers with a length are used as they are.
py::object wrap_register(const py::object& q) {
    if (tvx::has_len(q)) return q;
    py::list l;
    l.append(q);
    return l;
}

// ---------------------------------------------------------------------------
// Help texts.

const char* kModuleDoc =
    "Grover search and amplitude amplification.\n\n"
    "Grover (search circuit), iter_num and iter_analysis (iteration counts and success probability),\n"
    "amp_operator (the amplification operator), mark_data_reflection (phase-flip oracle of known bit\n"
    "strings) and GroverAdaptiveSearch (Grover adaptive search for a minimum).";

const char* kGroverDoc =
    " This class provides a framework for Grover Search algorithm [1].\n\n"
    "Parameters\n"
    "    in_operator : callable f(qubits), optional\n"
    "        The circuit of the initial search state. Default: Hadamard gates on the qubits.\n"
    "    flip_operator : callable f(qubits), optional\n"
    "        Marks the good states by phase flip. Default: a Pauli-Z gate on the last qubit.\n"
    "    zero_flip : callable f(qubits), optional\n"
    "        Reflects the zeros by phase flip. Default: a zero-controlled Pauli-Z gate on the qubits.\n"
    "    mark_data : str or list of str, optional\n"
    "        The marked target state(s). Default None. Only used when simply marking a known state as\n"
    "        the flip operator (flip_operator not given); the oracle is then\n"
    "        mark_data_reflection(qubits, mark_data).\n"
    "    amplify_operator : callable f(qubits), optional\n"
    "        A complete amplification-operator circuit of the user's own design. Default None.\n\n"
    "Attributes\n"
    "    in_operator, flip_operator, u_s (the zero reflection), amplify: read by every cir call.\n\n"
    "References\n"
    "    [1] L. K. Grover, A fast quantum mechanical algorithm for database search, Proceedings of the\n"
    "        28th Annual ACM Symposium on Theory of Computing (STOC), 1996, pp. 212-219.\n\n"
    "Example\n"
    "    >>> from tarvex3.core import CPUQVM, QProg\n"
    "    >>> from tarvex_alg.Grover import Grover\n"
    "    >>> q = QProg(3).qubits()\n"
    "    >>> prog = QProg(3) << Grover(mark_data=['101', '001']).cir(q_input=q)\n"
    "    >>> machine = CPUQVM(); machine.run(prog, 1)\n"
    "    >>> machine.result().get_prob_dict(q)['101']\n"
    "    0.5\n";

const char* kGroverInitDoc =
    "Grover.__init__(self, in_operator=None, flip_operator=None, zero_flip=None, mark_data=None, "
    "amplify_operator=None)";

const char* kCirDoc =
    "Grover.cir(self, q_input=None, q_flip=None, q_zero=None, int iternum: int = 1)\n\n"
    "Build the full search circuit: the preparation on q_input followed by iternum copies of one\n"
    "amplification operator.\n\n"
    "Parameters\n"
    "    q_input : QVec\n"
    "        The target qubits of the preparation (a single address stands for [address]).\n"
    "    q_flip : QVec, optional\n"
    "        The target qubits of the flip operator. Default: q_input.\n"
    "    q_zero : QVec, optional\n"
    "        The target qubits of the zero reflection. Default: q_input.\n"
    "    iternum : int\n"
    "        The number of iterations. In another word number of repetition of applying the Grover "
    "operator.\n"
    "        Exactly an int; 0 or less gives the preparation alone.\n\n"
    "Returns\n"
    "    QCircuit\n"
    "        The full quantum circuit of the Grover search.\n\n"
    "Example\n"
    "    >>> from tarvex3.core import CPUQVM, QProg, QCircuit, TOFFOLI, Z\n"
    "    >>> from tarvex_alg.Grover import Grover\n"
    "    >>> q_state = QProg(3).qubits()\n"
    "    >>> def mark(q):\n"
    "    ...     return QCircuit() << TOFFOLI(q[0], q[1], q[2]) << Z(q[2]) << TOFFOLI(q[0], q[1], q[2])\n"
    "    >>> cir = Grover(flip_operator=mark).cir(q_input=q_state[:2], q_flip=q_state,\n"
    "    ...                                      q_zero=q_state[:2], iternum=1)\n"
    "    >>> machine = CPUQVM(); machine.run(QProg(3) << cir, 1)\n"
    "    >>> print(machine.result().get_prob_dict(q_state[:2]))\n"
    "    {'00': 0.0, '01': 0.0, '10': 0.0, '11': 1.0000000000000004}\n"
    "    >>> print(cir)   # H on both, the marking, H on both, X on both, controlled Z, X on both, H on both\n";

const char* kIterNumDoc =
    "iter_num(q_num, sol_num)\n\n"
    "The optimal number of Grover iterations, floor(pi * sqrt(N / sol_num) / 4).\n\n"
    "Parameters\n"
    "    q_num : int\n"
    "        The number of qubits of the search space, N = 2^q_num.\n"
    "    sol_num : int\n"
    "        The number of solutions.\n\n"
    "Returns\n"
    "    num : int\n"
    "        The optimal number of iterations.\n\n"
    "Example\n"
    "    >>> print('best iter num: ', iter_num(3, 2))\n"
    "    best iter num:  1\n";

const char* kIterAnalysisDoc =
    "iter_analysis(q_num, sol_num, iternum=1)\n\n"
    "The success probability and rotation angle of a Grover search after a given number of iterations.\n\n"
    "Parameters\n"
    "    q_num : int\n"
    "        The number of qubits of the search space, N = 2^q_num.\n"
    "    sol_num : int\n"
    "        The number of solutions.\n"
    "    iternum : int\n"
    "        The given number of iterations. Default 1.\n\n"
    "Returns\n"
    "    prob, theta : float, float\n"
    "        The amplification probability (of measuring a solution) and the rotation angle in radians\n"
    "        of one iteration, for the given iteration count.\n\n"
    "Example\n"
    "    >>> print(iter_analysis(3, 2, 1)[0])\n"
    "    1.0\n"
    "    >>> print(iter_analysis(3, 2, 2)[0])\n"
    "    0.24999999999999956\n";

const char* kAmpDoc =
    "amp_operator(q_input=None, q_flip=None, q_zero=None, in_operator=None, flip_operator=None, "
    "zero_flip=None)\n\n"
    "Construct the complete Grover amplitude-amplification operator Q = A S0 A^dagger Sf, usable as part\n"
    "of Grover search, quantum counting, amplitude estimation and other amplitude-amplification\n"
    "algorithms.\n\n"
    "Parameters\n"
    "    q_input : QVec\n"
    "        The target qubits of the preparation A, usually Hadamard gates that create the uniform\n"
    "        superposition over the whole workspace; auxiliary qubits may be left out of it.\n"
    "    q_flip : QVec, optional\n"
    "        The target qubits of the flip operator. Default: [q_input[-1]].\n"
    "    q_zero : QVec, optional\n"
    "        The target qubits of the zero reflection. Default: q_input.\n"
    "    in_operator : callable f(qubits), optional\n"
    "        The preparation, called twice with q_input. Default: Hadamard gates.\n"
    "    flip_operator : callable f(qubits), optional\n"
    "        The flip operator, called once with q_flip. Default: a Pauli-Z gate on the last qubit.\n"
    "    zero_flip : callable f(qubits), optional\n"
    "        The zero reflection, called once with q_zero. Default: a zero-controlled Pauli-Z gate on the\n"
    "        qubits.\n\n"
    "Returns\n"
    "    QCircuit\n"
    "        The amplitude-amplification operator: Sf, then A^dagger, S0 and A.\n\n"
    "Example\n"
    "    >>> from tarvex3.core import QProg, QCircuit, TOFFOLI, Z\n"
    "    >>> from tarvex_alg.Grover import amp_operator\n"
    "    >>> q = QProg(3).qubits()\n"
    "    >>> def mark(qs):\n"
    "    ...     return QCircuit() << TOFFOLI(qs[0], qs[1], qs[2]) << Z(qs[2]) << TOFFOLI(qs[0], qs[1], qs[2])\n"
    "    >>> print(amp_operator(q_input=q[:2], q_flip=q, q_zero=q[:2], flip_operator=mark))\n"
    "    # the marking, then H on both input qubits, X on both, Z on the second controlled by the first,\n"
    "    # X on both, H on both\n";

const char* kMarkDoc =
    "mark_data_reflection(list qubits: list = None, mark_data=None)\n\n"
    "Construct a phase-flip operator for given target states: the sign of every marked basis state is\n"
    "flipped.\n\n"
    "Parameters\n"
    "    qubits : QVec\n"
    "        The target qubits of the flip operator, exactly a list.\n"
    "    mark_data : str or list of str\n"
    "        The marked target state(s). Character k from the right belongs to qubits[k], so the last\n"
    "        character belongs to the first listed qubit.\n\n"
    "Returns\n"
    "    QCircuit\n"
    "        The phase-flip operator.\n\n"
    "Example\n"
    "    >>> from tarvex3.core import CPUQVM, QProg\n"
    "    >>> from tarvex_alg.Grover import Grover, mark_data_reflection\n"
    "    >>> q = QProg(3).qubits()\n"
    "    >>> oracle = lambda qs: mark_data_reflection(qs, ['101', '001'])\n"
    "    >>> machine = CPUQVM(); machine.run(QProg(3) << Grover(flip_operator=oracle).cir(q, iternum=1), 1)\n"
    "    >>> print(machine.result().get_prob_dict(q))\n"
    "    {'000': 0.0, '001': 0.5, '010': 0.0, '011': 0.0, '100': 0.0, '101': 0.5, '110': 0.0, '111': 0.0}\n";

const char* kGasDoc =
    "This class provides a framework for Grover Adaptive Search [2].\n\n"
    "GroverAdaptiveSearch(init_value, n_index, init_circuit=None, oracle_circuit=None)\n\n"
    "Parameters\n"
    "    init_value : float\n"
    "        The given initial value of the optimisation function (the first threshold).\n"
    "    n_index : int\n"
    "        The number of qubits of the search space, N = 2 ** n_index.\n"
    "    init_circuit : callable f(qubits, value), optional\n"
    "        The circuit of the initial search state. Default: Hadamard gates on the index qubits.\n"
    "    oracle_circuit : callable f(qubits, value), optional\n"
    "        Marks the better states (objective below value) by phase flip. Default: a Pauli-Z gate on\n"
    "        the last qubit.\n\n"
    "References\n"
    "    [2] A. Gilliam, S. Woerner, C. Gonciulea, Grover Adaptive Search for Constrained Polynomial\n"
    "        Binary Optimization, Quantum 5, 428 (2021).\n\n"
    "Example\n"
    "    Minimise x0*x1 + x0 - x1 over two binary variables:\n\n"
    "    >>> from tarvex3.core import QCircuit, H, U1, CR, SWAP, Z\n"
    "    >>> from tarvex_alg.Grover import GroverAdaptiveSearch\n"
    "    >>> import numpy as np\n"
    "    >>> def iqft(q):\n"
    "    ...     cir = QCircuit()\n"
    "    ...     for i in range(len(q) // 2):\n"
    "    ...         cir << SWAP(q[i], q[len(q) - 1 - i])\n"
    "    ...     for j in range(len(q)):\n"
    "    ...         for k in range(j):\n"
    "    ...             cir << CR(q[k], q[j], -np.pi / 2 ** (j - k))\n"
    "    ...         cir << H(q[j])\n"
    "    ...     return cir\n"
    "    >>> def oracle(qubits, current_min):\n"
    "    ...     x, val = qubits[:2], qubits[2:]\n"
    "    ...     m = len(val)\n"
    "    ...     cir = QCircuit()\n"
    "    ...     for q in val:\n"
    "    ...         cir << H(q)\n"
    "    ...     for k, q in enumerate(val):\n"
    "    ...         a = 2 * np.pi * 2 ** k / 2 ** m\n"
    "    ...         cir << U1(q, -current_min * a)\n"
    "    ...         cir << U1(q, a).control([x[0]]) << U1(q, -a).control([x[1]])\n"
    "    ...         cir << U1(q, a).control([x[0], x[1]])\n"
    "    ...     cir << iqft(val)\n"
    "    ...     return QCircuit() << cir << Z(val[-1]) << cir.dagger()\n"
    "    >>> def size(current_min):\n"
    "    ...     return 2 if current_min == 0 else 3\n"
    "    >>> def value(bits):\n"
    "    ...     x = [int(c) for c in bits[::-1]]\n"
    "    ...     return x[0] * x[1] + x[0] - x[1]\n"
    "    >>> gas = GroverAdaptiveSearch(init_value=0, n_index=2, oracle_circuit=oracle)\n"
    "    >>> gas.run(continue_times=3, n_value_function=size, value_function=value, process_show=True)\n"
    "    ======searching 1 ,rotation = 1 ======\n"
    "    Current minimum Key:  10\n"
    "    Current minimum Value:  -1\n"
    "    ======searching 1 ,rotation = 1 ======\n"
    "    ...                      (the measured keys vary from run to run)\n"
    "    rotations:  4\n"
    "    ([[0, 1]], -1)\n";

const char* kGasInitDoc = "GroverAdaptiveSearch.__init__(self, init_value, n_index, init_circuit=None, oracle_circuit=None)";

const char* kInitCircuitDoc =
    "GroverAdaptiveSearch._init_circuit(self, qlist)\n\n"
    "The preparation circuit for qlist: hadamard_circuit(qlist[:n_index]) without a caller's builder,\n"
    "otherwise init_circuit(qlist, _current_min).";

const char* kOracleCircuitDoc =
    "GroverAdaptiveSearch._oracle_circuit(self, qlist)\n\n"
    "The oracle circuit for qlist: Z(qlist[-1]) without a caller's builder, otherwise\n"
    "oracle_circuit(qlist, _current_min).";

const char* kRunDoc =
    "GroverAdaptiveSearch.run(self, int continue_times: int = 3, n_value_function=None, value_function=None, "
    "rotation_change='random', process_show=False)\n\n"
    "Run the Grover Adaptive Search algorithm to find the minimum.\n\n"
    "Parameters\n"
    "    continue_times : int\n"
    "        The maximum number of repeated searches at the current optimal point. Default 3.\n"
    "    n_value_function : callable f(current_min)\n"
    "        The number of qubits for marking the better states at the current best value, variable\n"
    "        qubits not included.\n"
    "    value_function : callable f(bits)\n"
    "        The problem value of a given variable array, given as a bit string (index qubit 0\n"
    "        rightmost).\n"
    "    rotation_change : str\n"
    "        'random' (default): the iteration count of each search of a cycle is drawn from an\n"
    "        increasing interval. 'increase': the iteration count increases.\n"
    "    process_show : bool\n"
    "        Print the details during the search. Default False.\n\n"
    "Returns\n"
    "    (list[list[int]], float)\n"
    "        The solutions (variable 0 first) and the optimal value.\n\n"
    "Raises\n"
    "    NameError\n"
    "        'Method not recognized' for another rotation_change.";

const char* kBinToIntDoc =
    "GroverAdaptiveSearch._bin_to_int(bin_value)\n\n"
    "Read a bit string as a two's-complement number: int(bin_value, 2) - 2.0 ** len(bin_value) when it\n"
    "starts with '1', otherwise int(bin_value, 2).";

// ---------------------------------------------------------------------------
// amp_operator, mark_data_reflection

py::object amp_operator(py::object q_input, py::object q_flip, py::object q_zero, py::object in_operator,
                        py::object flip_operator, py::object zero_flip) {
    q_input = wrap_register(q_input);
    if (q_flip.is_none()) {
        py::list l;
        l.append(item(q_input, -1));
        q_flip = l;
    }
    q_flip = wrap_register(q_flip);
    if (q_zero.is_none()) q_zero = q_input;
    q_zero = wrap_register(q_zero);

    // Two separate preparations: one is kept, the other inverted.
    py::object a1, a2;
    if (in_operator.is_none()) {
        a1 = G("apply_QGate")(q_input, G("H"));
        a2 = G("apply_QGate")(q_input, G("H"));
    } else {
        a1 = in_operator(q_input);
        a2 = in_operator(q_input);
    }

    py::object sf = flip_operator.is_none() ? G("Z")(item(q_flip, -1)) : flip_operator(q_flip);

    py::object s0;
    if (!zero_flip.is_none()) {
        s0 = zero_flip(q_zero);
    } else if (py::len(q_zero) == 1) {
        s0 = G("QCircuit")();
        lshift(s0, G("X")(item(q_zero, 0)));
        lshift(s0, G("Z")(item(q_zero, 0)));
        lshift(s0, G("X")(item(q_zero, 0)));
    } else {
        s0 = G("QCircuit")();
        lshift(s0, G("apply_QGate")(q_zero, G("X")));
        py::list last;
        last.append(item(q_zero, -1));
        py::object cz = G("apply_QGate")(last, G("Z"));
        lshift(s0, cz.attr("control")(slice(q_zero, py::none(), py::int_(-1))));
        lshift(s0, G("apply_QGate")(q_zero, G("X")));
    }

    py::object cir = G("QCircuit")();
    lshift(cir, sf);
    lshift(cir, a2.attr("dagger")());
    lshift(cir, s0);
    lshift(cir, a1);
    return cir;
}

// X where the marked bit is 0, a barrier where it is anything else.
void mark_layer(const py::object& cir, const py::object& qubits, const py::object& s, Py_ssize_t n) {
    py::str zero("0");
    for (Py_ssize_t j = 0; j < n; ++j) {
        const bool flip = compare(item(s, -1 - j), zero, Py_EQ);
        py::object q = item(qubits, j);
        if (flip) {
            lshift(cir, G("X")(q));
        } else {
            py::list one;
            one.append(q);
            lshift(cir, G("BARRIER")(one));
        }
    }
}

py::object mark_data_reflection(py::object qubits, py::object mark_data) {
    qubits = wrap_register(qubits);
    py::object cir = G("QCircuit")();
    if (PyUnicode_Check(mark_data.ptr())) {
        py::list l;
        l.append(mark_data);
        mark_data = l;
    }
    const Py_ssize_t n = py::len(qubits);
    py::iterator it = steal(PyObject_GetIter(mark_data.ptr()));
    for (py::handle h : it) {
        py::object s = py::reinterpret_borrow<py::object>(h);
        mark_layer(cir, qubits, s, n);
        py::object z = G("Z")(item(qubits, -1));
        lshift(cir, z.attr("control")(slice(qubits, py::none(), py::int_(-1))));
        mark_layer(cir, qubits, s, n);
    }
    return cir;
}

// ---------------------------------------------------------------------------
// The oracle closure made by Grover.__init__ for its mark_data. It is a small
// callable that reports itself like the nested function it stands for.

py::object make_marking_closure(const py::object& mark_data) {
    static const tvx::Signature closure_sig("s_f", {tvx::req("q_num")});
    py::object f = tvx::make_function("s_f", "Grover.__init__.<locals>.s_f", g_module.attr("__name__"), nullptr,
                                      [mark_data](py::args a, py::kwargs k) {
                                          auto v = closure_sig.bind(a, k);
                                          return G("mark_data_reflection")(v[0], mark_data);
                                      });
    f.attr("__closure__") = py::make_tuple(py::module_::import("types").attr("CellType")(mark_data));
    return f;
}

// ---------------------------------------------------------------------------
// Grover

py::object grover_init(py::object self, py::object in_operator, py::object flip_operator, py::object zero_flip,
                       py::object mark_data, py::object amplify_operator) {
    py::setattr(self, "in_operator", in_operator.is_none() ? G("hadamard_circuit") : in_operator);
    if (flip_operator.is_none() && !mark_data.is_none())
        py::setattr(self, "flip_operator", make_marking_closure(mark_data));
    else
        py::setattr(self, "flip_operator", flip_operator);
    py::setattr(self, "u_s", zero_flip);
    py::setattr(self, "amplify", amplify_operator);
    return py::none();
}

py::object grover_cir(py::object self, py::object q_input, py::object q_flip, py::object q_zero, py::object iternum) {
    q_input = wrap_register(q_input);
    if (q_flip.is_none()) q_flip = q_input;
    q_flip = wrap_register(q_flip);
    if (q_zero.is_none()) q_zero = q_input;
    q_zero = wrap_register(q_zero);

    py::object amplify = self.attr("amplify");
    py::object amp;
    if (!amplify.is_none()) {
        py::object all = add(add(q_input, q_zero), q_flip);
        py::object q_all = py::list(py::set(all));
        amp = amplify(q_all);
    } else {
        amp = G("amp_operator")(q_input, q_flip, q_zero, self.attr("in_operator"), self.attr("flip_operator"),
                                self.attr("u_s"));
    }

    py::object cir = G("QCircuit")();
    lshift(cir, self.attr("in_operator")(q_input));
    py::int_ one(1), zero(0);
    py::object k = iternum;
    while (compare(k, zero, Py_GT)) {
        lshift(cir, amp);
        k = sub(k, one);
    }
    return cir;
}

// ---------------------------------------------------------------------------
// iter_num, iter_analysis

py::object iter_num(py::object q_num, py::object sol_num) {
    py::object np = G("np");
    py::object x = true_div(power(py::int_(2), q_num), sol_num);
    x = np.attr("sqrt")(x);
    x = mul(np.attr("pi"), x);
    x = true_div(x, py::int_(4));
    x = np.attr("floor")(x);
    return G("int")(x);
}

py::object iter_analysis(py::object q_num, py::object sol_num, py::object iternum) {
    py::object np = G("np");
    py::object sol_prob = true_div(sol_num, power(py::int_(2), q_num));
    py::object theta = mul(np.attr("arcsin")(np.attr("sqrt")(sol_prob)), py::int_(2));
    py::object half = true_div(add(mul(py::int_(2), iternum), py::int_(1)), py::int_(2));
    py::object prob = power(np.attr("sin")(mul(half, theta)), py::int_(2));
    return py::make_tuple(prob, theta);
}

// ---------------------------------------------------------------------------
// GroverAdaptiveSearch

py::object gas_init(py::object self, py::object init_value, py::object n_index, py::object init_circuit,
                    py::object oracle_circuit) {
    py::setattr(self, "_current_min", init_value);
    py::setattr(self, "n_index", n_index);
    py::setattr(self, "n_value", py::none());
    py::setattr(self, "init_circuit", init_circuit);
    py::setattr(self, "oracle_circuit", oracle_circuit);
    return py::none();
}

py::object gas_init_circuit(py::object self, py::object qlist) {
    py::object builder = self.attr("init_circuit");
    if (builder.is_none()) return G("hadamard_circuit")(slice(qlist, py::none(), self.attr("n_index")));
    return builder(qlist, self.attr("_current_min"));
}

py::object gas_oracle_circuit(py::object self, py::object qlist) {
    py::object builder = self.attr("oracle_circuit");
    if (builder.is_none()) return G("Z")(item(qlist, -1));
    return builder(qlist, self.attr("_current_min"));
}

py::object gas_run(py::object self, py::object continue_times, py::object n_value_function,
                   py::object value_function, py::object rotation_change, py::object process_show) {
    py::object builtins_min = G("min");
    py::object np = G("np");
    py::int_ two(2);

    py::object num_all_solutions = power(two, self.attr("n_index"));
    py::object machine = G("CPUQVM")();

    py::object minimum_res = self.attr("_current_min");
    py::list minimum_indexes;
    py::list indexes_measured;
    py::object rotations = py::int_(0);

    py::str random_mode("random"), increase_mode("increase");
    bool searching = true;
    while (searching) {
        // A new cycle.
        py::object m = py::int_(1);
        py::object loops_with_no_improvement = py::int_(0);
        while (true) {
            loops_with_no_improvement = add(loops_with_no_improvement, py::int_(1));
            py::setattr(self, "n_value", n_value_function(self.attr("_current_min")));
            py::object width = add(self.attr("n_index"), self.attr("n_value"));
            py::object q_index_value = G("QProg")(width).attr("qubits")();

            py::object rotation_count;
            if (compare(rotation_change, random_mode, Py_EQ)) {
                if (compare(m, two, Py_LT))
                    rotation_count = py::int_(1);
                else
                    rotation_count = np.attr("random").attr("randint")(py::arg("low") = 1, py::arg("high") = m);
            } else if (compare(rotation_change, increase_mode, Py_EQ)) {
                rotation_count = G("int")(m);
            } else {
                PyErr_SetString(PyExc_NameError, "Method not recognized");
                throw py::error_already_set();
            }

            if (truthy(process_show))
                tvx::print({py::str("======searching"), loops_with_no_improvement, py::str(",rotation ="),
                            rotation_count, py::str("======")});

            py::object grover = G("Grover")(py::arg("in_operator") = self.attr("_init_circuit"),
                                            py::arg("flip_operator") = self.attr("_oracle_circuit"));
            py::object circuit = grover.attr("cir")(
                py::arg("q_input") = q_index_value, py::arg("q_flip") = q_index_value,
                py::arg("q_zero") = slice(q_index_value, py::none(), self.attr("n_index")),
                py::arg("iternum") = rotation_count);

            py::object prog = G("QProg")();
            lshift(prog, circuit);
            py::object index_register = slice(q_index_value, py::none(), self.attr("n_index"));
            lshift(prog, G("measure_all")(index_register, index_register));

            machine.attr("run")(prog, py::arg("shots") = 1);
            py::object probs = machine.attr("result")().attr("get_prob_dict")();
            py::iterator keys = steal(PyObject_GetIter(probs.ptr()));
            if (keys == py::iterator::sentinel()) throw py::value_error("the simulator returned no outcome");
            py::object outcome = py::reinterpret_borrow<py::object>(*keys);

            py::object current_value = value_function(outcome);
            py::object v = sub(current_value, self.attr("_current_min"));

            if (compare(v, py::int_(0), Py_LT)) {
                indexes_measured.append(outcome);
                minimum_res = current_value;
                minimum_indexes = py::list();
                minimum_indexes.append(outcome);
                if (truthy(process_show)) {
                    tvx::print({py::str("Current minimum Key: "), outcome});
                    tvx::print({py::str("Current minimum Value: "), current_value});
                }
                py::setattr(self, "_current_min", current_value);
                rotations = add(rotations, loops_with_no_improvement);
                break;  // a new cycle at the lower threshold
            }

            if (!contains(indexes_measured, outcome)) indexes_measured.append(outcome);
            if (compare(v, py::int_(0), Py_EQ)) {
                if (!contains(minimum_indexes, outcome)) minimum_indexes.append(outcome);
                if (truthy(process_show)) {
                    tvx::print({py::str("minimum Key Again: "), outcome});
                    tvx::print({py::str("minimum Value No Change: "), minimum_res});
                }
            }
            m = builtins_min(mul(m, py::float_(1.34)), power(two, true_div(self.attr("n_index"), two)));
            if (compare(loops_with_no_improvement, continue_times, Py_GE) ||
                compare(py::int_(py::len(indexes_measured)), num_all_solutions, Py_EQ)) {
                rotations = add(rotations, loops_with_no_improvement);
                searching = false;
                break;
            }
        }
    }

    py::list keys = py::list(py::set(minimum_indexes));
    py::list opt_xs;
    py::str spec = py::str(steal(PyUnicode_Format(py::str("{0:%s}").ptr(), py::make_tuple(self.attr("n_index")).ptr())));
    py::str one("1");
    for (py::handle key : keys) {
        py::object padded = spec.attr("format")(key);
        py::list bits;
        for (py::handle c : padded) bits.append(py::int_(compare(c, one, Py_EQ) ? 1 : 0));
        py::object as_list = np.attr("array")(bits).attr("tolist")();
        py::slice reverse(py::none(), py::none(), py::int_(-1));
        opt_xs.append(steal(PyObject_GetItem(as_list.ptr(), reverse.ptr())));
    }
    if (truthy(process_show)) tvx::print({py::str("rotations: "), rotations});
    return py::make_tuple(opt_xs, minimum_res);
}

py::object bin_to_int(py::object bin_value) {
    py::object n = py::int_(py::len(bin_value));
    py::object value = G("int")(bin_value, 2);
    if (truthy(bin_value.attr("startswith")("1"))) return value - power(py::float_(2.0), n);
    return value;
}

}  // namespace

PYBIND11_MODULE(Haskett, m) {
    g_module = m;
    m.doc() = kModuleDoc;

    tvx::import_from(m, "tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "Z", "X", "H", "BARRIER"});
    tvx::import_as(m, "numpy", "np");
    tvx::import_star(m, "..plugin");

    // class Grover
    py::object grover = tvx::make_class(m, "Grover", kGroverDoc);
    static const tvx::Signature grover_init_sig(
        "__init__", {tvx::req("self"), tvx::opt("in_operator"), tvx::opt("flip_operator"), tvx::opt("zero_flip"),
                     tvx::opt("mark_data"), tvx::opt("amplify_operator")});
    tvx::def_method(grover, "__init__", kGroverInitDoc, [](py::args a, py::kwargs k) {
        auto v = grover_init_sig.bind(a, k);
        return grover_init(v[0], v[1], v[2], v[3], v[4], v[5]);
    });
    static const tvx::Signature cir_sig("cir", {tvx::req("self"), tvx::opt("q_input"), tvx::opt("q_flip"),
                                                tvx::opt("q_zero"), tvx::opt("iternum", py::int_(1), tvx::ArgType::Int)});
    tvx::def_method(grover, "cir", kCirDoc, [](py::args a, py::kwargs k) {
        auto v = cir_sig.bind(a, k);
        return grover_cir(v[0], v[1], v[2], v[3], v[4]);
    });

    static const tvx::Signature iter_num_sig("iter_num", {tvx::req("q_num"), tvx::req("sol_num")});
    tvx::def_function(m, "iter_num", kIterNumDoc, [](py::args a, py::kwargs k) {
        auto v = iter_num_sig.bind(a, k);
        return iter_num(v[0], v[1]);
    });

    static const tvx::Signature iter_analysis_sig(
        "iter_analysis", {tvx::req("q_num"), tvx::req("sol_num"), tvx::opt("iternum", py::int_(1))});
    tvx::def_function(m, "iter_analysis", kIterAnalysisDoc, [](py::args a, py::kwargs k) {
        auto v = iter_analysis_sig.bind(a, k);
        return iter_analysis(v[0], v[1], v[2]);
    });

    static const tvx::Signature amp_sig("amp_operator", {tvx::opt("q_input"), tvx::opt("q_flip"), tvx::opt("q_zero"),
                                                         tvx::opt("in_operator"), tvx::opt("flip_operator"),
                                                         tvx::opt("zero_flip")});
    tvx::def_function(m, "amp_operator", kAmpDoc, [](py::args a, py::kwargs k) {
        auto v = amp_sig.bind(a, k);
        return amp_operator(v[0], v[1], v[2], v[3], v[4], v[5]);
    });

    static const tvx::Signature mark_sig(
        "mark_data_reflection", {tvx::opt("qubits", py::none(), tvx::ArgType::List), tvx::opt("mark_data")});
    tvx::def_function(m, "mark_data_reflection", kMarkDoc, [](py::args a, py::kwargs k) {
        auto v = mark_sig.bind(a, k);
        return mark_data_reflection(v[0], v[1]);
    });

    // class GroverAdaptiveSearch
    py::object gas = tvx::make_class(m, "GroverAdaptiveSearch", kGasDoc);
    static const tvx::Signature gas_init_sig("__init__", {tvx::req("self"), tvx::req("init_value"), tvx::req("n_index"),
                                                          tvx::opt("init_circuit"), tvx::opt("oracle_circuit")});
    tvx::def_method(gas, "__init__", kGasInitDoc, [](py::args a, py::kwargs k) {
        auto v = gas_init_sig.bind(a, k);
        return gas_init(v[0], v[1], v[2], v[3], v[4]);
    });
    static const tvx::Signature init_circuit_sig("_init_circuit", {tvx::req("self"), tvx::req("qlist")});
    tvx::def_method(gas, "_init_circuit", kInitCircuitDoc, [](py::args a, py::kwargs k) {
        auto v = init_circuit_sig.bind(a, k);
        return gas_init_circuit(v[0], v[1]);
    });
    static const tvx::Signature oracle_circuit_sig("_oracle_circuit", {tvx::req("self"), tvx::req("qlist")});
    tvx::def_method(gas, "_oracle_circuit", kOracleCircuitDoc, [](py::args a, py::kwargs k) {
        auto v = oracle_circuit_sig.bind(a, k);
        return gas_oracle_circuit(v[0], v[1]);
    });
    static const tvx::Signature run_sig(
        "run", {tvx::req("self"), tvx::opt("continue_times", py::int_(3), tvx::ArgType::Int),
                tvx::opt("n_value_function"), tvx::opt("value_function"), tvx::opt("rotation_change", py::str("random")),
                tvx::opt("process_show", py::bool_(false))});
    tvx::def_method(gas, "run", kRunDoc, [](py::args a, py::kwargs k) {
        auto v = run_sig.bind(a, k);
        return gas_run(v[0], v[1], v[2], v[3], v[4], v[5]);
    });
    static const tvx::Signature bin_sig("_bin_to_int", {tvx::req("bin_value")});
    tvx::def_static(gas, "_bin_to_int", kBinToIntDoc, [](py::args a, py::kwargs k) {
        auto v = bin_sig.bind(a, k);
        return bin_to_int(v[0]);
    });
}

// tarvex_alg.Celdrin.Celdrin: quadratic binary optimisation.
//
// A problem Q(x) = x^T A x + x^T b + c over binary x is held by QuadraticBinary,
// written into a result register by a phase-encoding circuit, evaluated
// exhaustively, and minimised by Grover adaptive search (Celdrin_GAS_halvane)
// or by QAOA on the equivalent diagonal Hamiltonian (Celdrin_QAOA).
//
// The module behaves like the Python code it replaces: every outside name is
// looked up in the module's globals at call time, and attributes and methods
// are reached through the instance, so subclasses and replaced attributes take
// effect.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "callconv.hpp"
#include "pyops.hpp"

namespace py = pybind11;

namespace {

using tvx::annotations;
using tvx::append;
using tvx::add;
using tvx::compare;
using tvx::iadd;
using tvx::item;
using tvx::mul;
using tvx::slice;
using tvx::steal;
using tvx::sub;
using tvx::truthy;

py::handle g_module;  // owned by sys.modules for the life of the process

py::object G(const char* name) { return tvx::global(g_module, name); }

py::object item2(const py::handle& m, long long i, long long j) { return item(item(m, i), j); }

long long length(const py::handle& obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<long long>(n);
}

// --- Help texts -------------------------------------------------------------

const char* kModuleDoc =
    "Quadratic binary optimisation.\n\n"
    "QuadraticBinary holds Q(x) = x^T A x + x^T b + c over x in {0, 1}^n, builds the circuit that writes\n"
    "Q(x) into a result register and evaluates Q classically; Celdrin_GAS_halvane minimises Q by Grover\n"
    "adaptive search, Celdrin_QAOA by the quantum approximate optimisation algorithm.";

#define CELDRIN_PROBLEM_TEXT                                                                              \
    "The problem is Q(x) = x^T A x + x^T b + c with x a vector of binary variables (variable i is row and\n" \
    "column i of A and position i of b). Its circuit maps |x>|0> to |x>|(Q(x) + 2^m) mod 2^m> on a result\n"  \
    "register of m qubits, negative values in two's complement.\n\n"                                        \
    "Parameters\n"                                                                                          \
    "    problem: a sympy expression of the binary variables, or a dict with the keys\n"                     \
    "        'quadratic': A, optional (None), an array or a list of lists of floats;\n"                      \
    "        'linear': b, optional (None), an array or a list of floats;\n"                                  \
    "        'constant': c, a float.\n"

const char* kFuncToCoeffDoc =
    "_quadratic_func_to_coeff(quadratic_func)\n\n"
    "Read the coefficients of a quadratic sympy expression.\n\n"
    "Parameters\n"
    "    quadratic_func: sympy expression; its generators, in sympy's order, are the variables.\n"
    "Returns\n"
    "    (quadratic, linear, constant): numpy float64 arrays of n x n (upper triangle) and n, and a\n"
    "    numpy float64 number. A squared variable counts as the variable itself.\n"
    "Raises\n"
    "    ValueError when the expression has no free symbol.";

const char* kQuadraticBinaryDoc =
    "A quadratic unconstrained binary optimisation problem.\n\n" CELDRIN_PROBLEM_TEXT
    "\n"
    "Attributes\n"
    "    quadratic, linear, constant: A, b and c, read by every method when it is called.\n\n"
    "Raises\n"
    "    ValueError for a problem that is neither a sympy expression nor a dict, or when A and b differ\n"
    "    in length; KeyError for a dict without one of the three keys.";

const char* kInitDoc = "QuadraticBinary.__init__(self, problem)";

const char* kQueryQnumberDoc =
    "QuadraticBinary.query_qnumber(self) -> List[int]\n\n"
    "The register sizes of the problem.\n\n"
    "Returns\n"
    "    [n_key, n_res]: the number of variable qubits (at least 1) and the number of result qubits\n"
    "    that hold the largest positive bound unsigned or the most negative bound in two's complement.";

const char* kCirDoc =
    "QuadraticBinary.cir(self, q_key, q_res)\n\n"
    "The circuit that writes Q(x) into the result register: |x>|0> -> |x>|(Q(x) + 2^m) mod 2^m>.\n\n"
    "Parameters\n"
    "    q_key: Qubit(s) for the variable register; q_key[i] holds variable i.\n"
    "    q_res: Qubit(s) for the result register, q_res[0] the least significant bit.\n"
    "Returns\n"
    "    QCircuit: the quantum circuit for computing the function. An integer Q(x) is written exactly;\n"
    "    a fractional one leaves the register spread over the neighbouring integers.";

const char* kFunctionValueDoc =
    "QuadraticBinary.function_value(self, var_array)\n\n"
    "Q at the given binary values.\n\n"
    "Parameters\n"
    "    var_array: sequence of binary values, variable 0 first.\n"
    "Returns\n"
    "    float.";

const char* kTraversalDoc =
    "QuadraticBinary.celdrinbytraversal(self)\n\n"
    "Traverse the entire solution space to find the minimum value solution.\n\n"
    "Returns\n"
    "    index_list, min_value (list, float): every assignment of the minimum (lists of 0/1, variable 0\n"
    "    first, in ascending order with variable 0 as the most significant bit) and the minimum.\n\n"
    "Example\n"
    "    >>> import sympy as sp\n"
    "    >>> from tarvex_alg.Celdrin.Celdrin import QuadraticBinary\n"
    "    >>> x0, x1, x2 = sp.symbols('x0 x1 x2')\n"
    "    >>> f = -0.5*x0*x1 - 0.7*x0*x1 + 0.9*x1*x2 + 1.3*x0 - x1 - 0.5*x2\n"
    "    >>> print('result of traversal: ', QuadraticBinary(f).celdrinbytraversal())\n"
    "    result of traversal:  ([[0, 1, 0]], -1.0)";

const char* kBitToListDoc =
    "_bit_to_list(t, n)\n\n"
    "The n bits of the integer t, most significant first.\n\n"
    "Parameters\n"
    "    t: int >= 0, below 2^n.\n"
    "    n: int, the number of bits.\n"
    "Returns\n"
    "    list of n ints 0/1.\n"
    "Raises\n"
    "    IndexError when t needs more than n bits or is negative.";

const char* kGetIndexDoc =
    "_get_index(lst, item)\n\n"
    "The ascending positions i with lst[i] == item.\n\n"
    "Parameters\n"
    "    lst: sequence.\n"
    "    item: value.\n"
    "Returns\n"
    "    list of int.";

const char* kPreInitSelectDoc =
    "_pre_init_select(quadratic, linear, constant)\n\n"
    "The expected value of the problem when every variable is 1 independently with probability\n"
    "1/n, pairs counted from the upper triangle of the matrix.\n\n"
    "Parameters\n"
    "    quadratic: A, n x n; linear: b; constant: c.\n"
    "Returns\n"
    "    number.\n"
    "Raises\n"
    "    ZeroDivisionError for an empty matrix.";

const char* kGasDoc =
    "A quadratic unconstrained binary optimisation problem solved by Grover adaptive search; a subclass\n"
    "of QuadraticBinary. The oracle of every search writes Q(x) minus the current minimum into a value\n"
    "register with the circuit of QuadraticBinary.cir, flips the phase of the negative values and\n"
    "uncomputes the register.\n\n" CELDRIN_PROBLEM_TEXT
    "\n"
    "Attributes\n"
    "    init_value: the problem's constant, set by the constructor.\n\n"
    "Example\n"
    "    >>> import sympy as sp\n"
    "    >>> from tarvex_alg.Celdrin.Celdrin import Celdrin_GAS_halvane\n"
    "    >>> x0, x1, x2 = sp.symbols('x0 x1 x2')\n"
    "    >>> f = -0.5*x0*x1 - 0.7*x0*x1 + 0.9*x1*x2 + 1.3*x0 - x1 - 0.5*x2\n"
    "    >>> res = Celdrin_GAS_halvane(f).run(init_value=0, continue_times=10, process_show=False)\n"
    "    >>> print('result of Grover adaptive search: ', res)\n"
    "    result of Grover adaptive search:  ([[0, 1, 0]], -1.0)\n"
    "    (numpy 2 prints the value as np.float64(-1.0); a run that never measures [0, 1, 0] stops\n"
    "    at a worse value)";

const char* kGasInitDoc = "Celdrin_GAS_halvane.__init__(self, problem)";

const char* kOracleDoc =
    "Celdrin_GAS_halvane._flip_oracle_function(self, q_index_value, current_min)\n\n"
    "The oracle of the adaptive search: flips the phase of the index states whose value is below\n"
    "current_min.\n\n"
    "Parameters\n"
    "    q_index_value: the index register (one qubit per variable) followed by the value register.\n"
    "    current_min: the threshold.\n"
    "Returns\n"
    "    QCircuit: the encoding circuit of Q - current_min, Z on the last value qubit, the inverse.";

const char* kNValueDoc =
    "Celdrin_GAS_halvane._n_value_function(self, current_min)\n\n"
    "The number of value qubits for the threshold current_min.\n\n"
    "Parameters\n"
    "    current_min: the threshold.\n"
    "Returns\n"
    "    int: the result-register size of Q - current_min, at least 1 (the oracle marks on the sign\n"
    "    qubit).";

const char* kValueDoc =
    "Celdrin_GAS_halvane._value_function(self, var_array)\n\n"
    "Q of a measured index bit string.\n\n"
    "Parameters\n"
    "    var_array: bit string of the index register, variable 0 the rightmost character.\n"
    "Returns\n"
    "    the value of Q.";

const char* kGasRunDoc =
    "Celdrin_GAS_halvane.run(self, int continue_times: int = 5, init_value=None, process_show=False)\n\n"
    "Run the solver to find the minimum.\n\n"
    "Parameters\n"
    "    continue_times: int, the maximum number of repeated searches at the current optimal point.\n"
    "    init_value: the given initial value of the optimisation function; None (default) means the\n"
    "        problem's constant.\n"
    "    process_show: print the details during the search.\n"
    "Returns\n"
    "    (list[list[int]], float): the solution arrays (variable 0 first) and the optimal value.";

const char* kQaoaDoc =
    "A quadratic unconstrained binary optimisation problem solved by the quantum approximate\n"
    "optimisation algorithm (QAOA); a subclass of QuadraticBinary. The problem becomes the diagonal\n"
    "Hamiltonian sum_i w_i p_1(n-1-i) + sum_{j<k} w_jk p_1(n-1-j) p_1(n-1-k) + c, with w_i = b_i + A_ii,\n"
    "w_jk = A_jk + A_kj and p_1(q) = (I - Z_q)/2, so variable i sits on qubit n-1-i: in every key of the\n"
    "result variable 0 is the leftmost character.\n\n" CELDRIN_PROBLEM_TEXT
    "\n"
    "Example\n"
    "    >>> import sympy as sp\n"
    "    >>> from tarvex_alg.Celdrin.Celdrin import Celdrin_QAOA\n"
    "    >>> x0, x1, x2 = sp.symbols('x0 x1 x2')\n"
    "    >>> f = -0.5*x0*x1 - 0.7*x0*x1 + 0.9*x1*x2 + 1.3*x0 - x1 - 0.5*x2\n"
    "    >>> res = Celdrin_QAOA(f).run(layer=5, optimizer='SLSQP', optimizer_option={'options': {'eps': 1e-3}})\n"
    "    >>> print('result of QAOA: ', res)\n"
    "    result of QAOA:  {'000': 0.0004, '001': 0.0017, '010': 0.9597, '011': 0.0035, '100': 5.6e-07,\n"
    "    '101': 0.0003, '110': 0.0161, '111': 0.0183}   (rounded here)";

const char* kQaoaInitDoc = "Celdrin_QAOA.__init__(self, problem)";

const char* kQaoaRunDoc =
    "Celdrin_QAOA.run(self, layer=None, optimizer='SLSQP', optimizer_option=None)\n\n"
    "Run the solver to find the minimum.\n\n"
    "Parameters\n"
    "    layer: int, the number of QAOA layers; None means one layer. In the 'interp' optimisation mode it\n"
    "        is the final layer of the optimisation.\n"
    "    optimizer: str, the classical optimiser: 'Gontral' (the package's simultaneous-perturbation\n"
    "        minimiser gontral_minimize) or a method of scipy.optimize.minimize: 'Nelder-Mead', 'Powell',\n"
    "        'CG', 'BFGS', 'Newton-CG', 'TNC', 'COBYLA', 'SLSQP', 'trust-constr', 'dogleg', 'trust-ncg',\n"
    "        'trust-exact', 'trust-krylov'. Default 'SLSQP'.\n"
    "    optimizer_option: dict of optimiser options:\n"
    "        'bounds': a list of (min, max) pairs, one per parameter, None for no bound; the parameters\n"
    "            are clipped into them after each iteration.\n"
    "        'options': a dict such as {'maxiter': 100} (the iteration limit), or 'maxfun' for 'TNC'.\n"
    "Returns\n"
    "    dict: all possible solutions (bit strings, variable 0 leftmost) with their probabilities; the\n"
    "    solution sought is generally the one of maximum probability.";

// --- Module functions -------------------------------------------------------

py::object get_index(py::object lst, py::object value) {
    py::list out;
    long long i = 0;
    for (py::handle x : lst) {
        if (compare(x, value, Py_EQ)) out.append(py::int_(i));
        ++i;
    }
    return out;
}

py::object quadratic_func_to_coeff(py::object func) {
    if (!truthy(func.attr("free_symbols")))
        throw py::value_error("无法从给定函数创建多项式：函数中没有变量。");
    py::object np = G("np");
    py::object poly = G("sp").attr("Poly")(func);
    const long long n = length(poly.attr("gens"));
    py::object monoms = poly.attr("monoms")();
    py::object coeffs = poly.attr("coeffs")();
    py::object float64 = np.attr("float64");

    py::object constant = float64(0);
    py::object linear = np.attr("zeros")(n);
    py::object quadratic = np.attr("zeros")(py::make_tuple(n, n));

    py::object get_idx = G("_get_index");
    py::iterator c_it = py::iter(coeffs);
    for (py::handle monom : monoms) {
        py::object coeff = py::reinterpret_borrow<py::object>(*c_it);
        ++c_it;
        py::object ones = get_idx(monom, 1);
        py::object twos = get_idx(monom, 2);
        if (length(twos) > 0) {
            // x_i * x_i == x_i for a binary variable
            py::object i = item(twos, 0);
            linear[i] = add(item(linear, i), float64(coeff));
        } else if (length(ones) == 0) {
            constant = float64(coeff);
        } else if (length(ones) == 1) {
            py::object i = item(ones, 0);
            linear[i] = add(item(linear, i), float64(coeff));
        } else {
            quadratic[py::make_tuple(item(ones, 0), item(ones, 1))] = float64(coeff);
        }
    }
    return py::make_tuple(quadratic, linear, constant);
}

py::object bit_to_list(py::object t, py::object n) {
    py::list zero;
    zero.append(py::int_(0));
    py::object res = mul(zero, n);
    long long i = -1;
    py::int_ two(2), one(1);
    while (compare(t, py::int_(0), Py_NE)) {
        res[py::int_(i)] = steal(PyNumber_Remainder(t.ptr(), two.ptr()));
        t = steal(PyNumber_Rshift(t.ptr(), one.ptr()));
        i -= 1;
    }
    return res;
}

py::object pre_init_select(py::object quadratic, py::object linear, py::object constant) {
    const long long n = length(quadratic);
    if (n == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        throw py::error_already_set();
    }
    py::float_ m(1.0 / static_cast<double>(n));
    py::object res = constant;
    for (py::handle v : linear) res = iadd(res, mul(v, m));
    for (long long i = 0; i < n; ++i) res = iadd(res, mul(item2(quadratic, i, i), m));
    py::float_ mm(static_cast<double>(m) * static_cast<double>(m));
    for (long long i = 0; i < n; ++i)
        for (long long j = i + 1; j < n; ++j) res = iadd(res, mul(item2(quadratic, i, j), mm));
    return res;
}

// --- QuadraticBinary --------------------------------------------------------

py::object qb_init(py::object self, py::object problem) {
    py::object quadratic, linear, constant;
    if (py::isinstance(problem, G("sp").attr("Basic"))) {
        py::tuple coeff = G("_quadratic_func_to_coeff")(problem);
        quadratic = coeff[0];
        linear = coeff[1];
        constant = coeff[2];
    } else if (PyDict_Check(problem.ptr())) {
        quadratic = item(problem, py::str("quadratic"));
        linear = item(problem, py::str("linear"));
        constant = item(problem, py::str("constant"));
    } else {
        throw py::value_error("Input error.");
    }
    if (!quadratic.is_none() && !linear.is_none() && length(quadratic) != length(linear))
        throw py::value_error("Quadratic size should be eqaul to linear size");
    if (quadratic.is_none() && !linear.is_none()) {
        const long long n = length(linear);
        py::list rows;
        for (long long i = 0; i < n; ++i) {
            py::list row;
            for (long long j = 0; j < n; ++j) row.append(py::int_(0));
            rows.append(row);
        }
        quadratic = rows;
    }
    if (linear.is_none() && !quadratic.is_none()) {
        py::list zeros;
        for (long long i = 0, n = length(quadratic); i < n; ++i) zeros.append(py::int_(0));
        linear = zeros;
    }
    if (linear.is_none() && quadratic.is_none()) {
        // one variable with all coefficients zero
        py::list zeros, row, rows;
        zeros.append(py::int_(0));
        row.append(py::int_(0));
        rows.append(row);
        linear = zeros;
        quadratic = rows;
    }
    self.attr("constant") = constant;
    self.attr("linear") = linear;
    self.attr("quadratic") = quadratic;
    return py::none();
}

// Sum of the entries of a sequence that satisfy `op` against 0, from the int 0.
py::object signed_sum(const py::handle& seq, int op) {
    py::object s = py::int_(0);
    py::int_ zero(0);
    for (py::handle x : seq)
        if (compare(x, zero, op)) s = add(s, x);
    return s;
}

// Bounds of Q from above (op = Py_GT) or below (op = Py_LT).
py::object value_bound(const py::object& self, int op) {
    py::object quadratic = self.attr("quadratic");
    py::object rows = py::int_(0);
    for (py::handle row : quadratic) rows = add(rows, signed_sum(row, op));
    py::object v = add(py::int_(0), rows);
    v = add(v, signed_sum(self.attr("linear"), op));
    py::object c = self.attr("constant");
    if (compare(c, py::int_(0), op)) v = add(v, c);
    return v;
}

py::object qb_query_qnumber(py::object self) {
    py::object np = G("np");
    py::list sizes;
    sizes.append(py::int_(1));
    sizes.append(py::int_(length(self.attr("linear"))));
    sizes.append(py::int_(length(self.attr("quadratic"))));
    py::object n_key = np.attr("max")(sizes);

    py::object max_val = value_bound(self, Py_GT);
    py::object min_val = value_bound(self, Py_LT);
    py::int_ zero(0);
    long long pos_bits = 0, neg_bits = 0;
    if (compare(max_val, zero, Py_GT))
        pos_bits = py::int_(np.attr("ceil")(np.attr("log2")(add(max_val, py::int_(1))))).cast<long long>();
    if (compare(min_val, zero, Py_LT))
        neg_bits = py::int_(np.attr("ceil")(np.attr("log2")(G("abs")(min_val)))).cast<long long>() + 1;
    py::list out;
    out.append(n_key);
    out.append(py::int_(std::max(pos_bits, neg_bits)));
    return out;
}

py::object qb_cir(py::object self, py::object q_key, py::object q_res) {
    const long long n_key = length(q_key);
    const long long m = length(q_res);
    const double factor = M_PI * std::pow(2.0, static_cast<double>(1 - m));
    py::object U1 = G("U1");
    py::int_ zero(0);

    py::object circuit = G("QCircuit")();
    append(circuit, G("hadamard_circuit")(q_res));

    // Each term adds factor * 2^k * w to the phase of q_res[k] where its
    // variables are all 1, so the register collects exp(2*pi*i*Q(x)*y/2^m).
    auto phase_gates = [&](const py::object& w, const py::object& controls) {
        for (long long k = 0; k < m; ++k) {
            py::object angle = mul(py::float_(factor * std::ldexp(1.0, static_cast<int>(k))), w);
            py::object gate = U1(item(q_res, k), angle);
            if (!controls.is_none()) gate = gate.attr("control")(controls);
            append(circuit, gate);
        }
    };

    py::object constant = self.attr("constant");
    if (compare(constant, zero, Py_NE)) phase_gates(constant, py::none());

    py::object linear = self.attr("linear");
    py::object quadratic = self.attr("quadratic");
    for (long long i = 0; i < n_key; ++i) {
        py::object w = linear.is_none() ? py::object(py::int_(0)) : item(linear, i);
        w = add(w, quadratic.is_none() ? py::object(py::int_(0)) : item2(quadratic, i, i));
        if (compare(w, zero, Py_NE)) phase_gates(w, item(q_key, i));
    }
    if (!quadratic.is_none()) {
        for (long long i = 0; i < n_key; ++i) {
            for (long long j = i + 1; j < n_key; ++j) {
                py::object w = add(item2(quadratic, i, j), item2(quadratic, j, i));
                if (compare(w, zero, Py_NE)) {
                    py::list controls;
                    controls.append(item(q_key, i));
                    controls.append(item(q_key, j));
                    phase_gates(w, controls);
                }
            }
        }
    }
    append(circuit, G("QFT")(q_res).attr("dagger")());
    return circuit;
}

py::object qb_function_value(py::object self, py::object var_array) {
    py::object var_linear = G("sum")(mul(self.attr("linear"), G("np").attr("array")(var_array)));
    py::object quadratic = self.attr("quadratic");
    double var_quadratic = 0.0;
    const long long n = length(var_array);
    for (long long i = 0; i < n; ++i) {
        for (long long j = 0; j < n; ++j) {
            py::object t = mul(mul(item2(quadratic, i, j), item(var_array, i)), item(var_array, j));
            var_quadratic += tvx::to_float(t).cast<double>();
        }
    }
    py::object total = add(add(self.attr("constant"), var_linear), py::float_(var_quadratic));
    return tvx::to_float(total);
}

py::object qb_traversal(py::object self) {
    double min_value = G("np").attr("inf").cast<double>();
    py::list min_index;
    py::object n = py::int_(length(self.attr("linear")));
    py::object bit_to_list = G("_bit_to_list");
    py::object total = steal(PyNumber_Lshift(py::int_(1).ptr(), n.ptr()));
    const long long count = total.cast<long long>();
    for (long long i = 0; i < count; ++i) {
        py::object index = bit_to_list(py::int_(i), n);
        const double value = tvx::to_float(self.attr("function_value")(index)).cast<double>();
        if (value < min_value) {
            min_value = value;
            min_index = py::list();
            min_index.append(index);
        } else if (value == min_value) {
            min_index.append(index);
        }
    }
    return py::make_tuple(min_index, py::float_(min_value));
}

// --- Celdrin_GAS_halvane ----------------------------------------------------

py::object call_base_init(const char* cls_name, py::object self, py::object problem) {
    py::object cls = G(cls_name);
    G("super")(cls, self).attr("__init__")(problem);
    return py::none();
}

// The problem Q - current_min, sharing the matrix and vector objects.
py::object shifted_problem(const py::object& self, const py::object& current_min) {
    py::dict d;
    d["quadratic"] = self.attr("quadratic");
    d["linear"] = self.attr("linear");
    d["constant"] = sub(self.attr("constant"), current_min);
    return G("QuadraticBinary")(d);
}

py::object gas_oracle(py::object self, py::object q_index_value, py::object current_min) {
    py::object n_index = py::int_(length(self.attr("quadratic")));
    py::object q_index = slice(q_index_value, py::none(), n_index);
    py::object q_value = slice(q_index_value, n_index, py::none());
    py::object circuit = G("QCircuit")();
    py::object shifted = shifted_problem(self, current_min);
    append(circuit, shifted.attr("cir")(q_index, q_value));
    append(circuit, G("Z")(item(q_value, -1)));
    append(circuit, shifted.attr("cir")(q_index, q_value).attr("dagger")());
    return circuit;
}

py::object gas_n_value(py::object self, py::object current_min) {
    py::object n_res = item(shifted_problem(self, current_min).attr("query_qnumber")(), 1);
    // The oracle marks on the sign qubit, so it needs one value qubit even when
    // the shifted problem's bounds fit in none (all of |Q - current_min| <= 1/2).
    if (compare(n_res, py::int_(1), Py_LT)) return py::int_(1);
    return n_res;
}

py::object gas_value(py::object self, py::object var_array) {
    py::list bits;
    for (py::handle ch : var_array) bits.append(G("int")(ch));
    bits.attr("reverse")();
    py::object np = G("np");
    py::object var_linear = G("sum")(mul(np.attr("array")(self.attr("linear")), np.attr("array")(bits)));
    py::object quadratic = self.attr("quadratic");
    py::object var_quadratic = py::int_(0);
    const long long n = length(bits);
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < n; ++j)
            var_quadratic = iadd(var_quadratic, mul(mul(item2(quadratic, i, j), bits[i]), bits[j]));
    return add(add(self.attr("constant"), var_linear), var_quadratic);
}

py::object gas_run(py::object self, py::object continue_times, py::object init_value, py::object process_show) {
    py::object n_index = py::int_(length(self.attr("quadratic")));
    py::object init = init_value.is_none() ? py::object(self.attr("constant")) : init_value;
    py::object gas = G("GroverAdaptiveSearch")(py::arg("init_value") = init, py::arg("n_index") = n_index,
                                               py::arg("oracle_circuit") = self.attr("_flip_oracle_function"));
    return gas.attr("run")(py::arg("continue_times") = continue_times,
                           py::arg("n_value_function") = self.attr("_n_value_function"),
                           py::arg("value_function") = self.attr("_value_function"),
                           py::arg("process_show") = process_show);
}

// --- Celdrin_QAOA -----------------------------------------------------------

py::object zero_operator() {
    py::dict identity;
    identity[py::str("")] = py::int_(1);
    return mul(py::int_(0), G("PauliOperator")(identity));
}

py::object qaoa_run(py::object self, py::object layer, py::object optimizer, py::object optimizer_option) {
    py::object H_linear = zero_operator();
    py::object quadratic = self.attr("quadratic");
    const long long n_key = length(quadratic);
    py::object linear = self.attr("linear");
    for (long long i = 0; i < n_key; ++i) {
        py::object linear_i = linear.is_none() ? py::object(py::int_(0)) : item(linear, i);
        linear_i = iadd(linear_i, item2(quadratic, i, i));
        py::object term = mul(linear_i, G("qaoa").attr("p_1")(py::int_(n_key - 1 - i)));
        H_linear = iadd(H_linear, term);
    }
    py::object H_quadratic = zero_operator();
    for (long long j = 0; j < n_key; ++j) {
        for (long long k = j + 1; k < n_key; ++k) {
            py::object quadratic_jk = add(item2(quadratic, j, k), item2(quadratic, k, j));
            py::object term = mul(quadratic_jk, G("qaoa").attr("p_1")(py::int_(n_key - 1 - j)));
            term = mul(term, G("qaoa").attr("p_1")(py::int_(n_key - 1 - k)));
            H_quadratic = iadd(H_quadratic, term);
        }
    }
    py::dict c;
    c[py::str("")] = self.attr("constant");
    py::object H_constant = G("PauliOperator")(c);
    py::object H = add(add(H_linear, H_quadratic), H_constant);

    py::object qaoa_model = G("qaoa").attr("QAOA")(py::arg("problem") = H);
    py::object qaoa_result = qaoa_model.attr("run")(
        py::arg("layer") = layer, py::arg("loss_type") = "default", py::arg("optimize_type") = "default",
        py::arg("optimizer") = optimizer, py::arg("optimizer_option") = optimizer_option);
    return item(qaoa_result, 0);
}

}  // namespace

PYBIND11_MODULE(Celdrin, m) {
    g_module = m;
    m.doc() = kModuleDoc;

    tvx::import_from(m, "typing", {"Union", "Optional", "List"});
    tvx::import_as(m, "numpy", "np");
    tvx::import_from(m, "tarvex3.core", {"QCircuit", "U1", "Z"});
    tvx::import_from(m, "tarvex3.hamiltonian", {"PauliOperator"});
    tvx::import_as(m, "sympy", "sp");
    tvx::import_star(m, "..plugin");
    tvx::import_from(m, "tarvex_alg.Grover", {"Grover", "GroverAdaptiveSearch"});
    tvx::import_from(m, "tarvex_alg.QAOA", {"qaoa"});

    // Definitions, in order.
    static const tvx::Signature coeff_sig("_quadratic_func_to_coeff", {tvx::req("quadratic_func")});
    tvx::def_function(m, "_quadratic_func_to_coeff", kFuncToCoeffDoc, [](py::args a, py::kwargs k) {
        auto v = coeff_sig.bind(a, k);
        return quadratic_func_to_coeff(v[0]);
    });

    py::object qb = tvx::make_class(m, "QuadraticBinary", kQuadraticBinaryDoc);
    static const tvx::Signature init_sig("__init__", {tvx::req("self"), tvx::req("problem")});
    tvx::def_method(qb, "__init__", kInitDoc, [](py::args a, py::kwargs k) {
        auto v = init_sig.bind(a, k);
        return qb_init(v[0], v[1]);
    }, py::dict());
    static const tvx::Signature qn_sig("query_qnumber", {tvx::req("self")});
    tvx::def_method(qb, "query_qnumber", kQueryQnumberDoc, [](py::args a, py::kwargs k) {
        auto v = qn_sig.bind(a, k);
        return qb_query_qnumber(v[0]);
    }, annotations({{"return", "List[int]"}}));
    static const tvx::Signature cir_sig("cir", {tvx::req("self"), tvx::req("q_key"), tvx::req("q_res")});
    tvx::def_method(qb, "cir", kCirDoc, [](py::args a, py::kwargs k) {
        auto v = cir_sig.bind(a, k);
        return qb_cir(v[0], v[1], v[2]);
    }, py::dict());
    static const tvx::Signature fv_sig("function_value", {tvx::req("self"), tvx::req("var_array")});
    tvx::def_method(qb, "function_value", kFunctionValueDoc, [](py::args a, py::kwargs k) {
        auto v = fv_sig.bind(a, k);
        return qb_function_value(v[0], v[1]);
    }, py::dict());
    static const tvx::Signature trav_sig("celdrinbytraversal", {tvx::req("self")});
    tvx::def_method(qb, "celdrinbytraversal", kTraversalDoc, [](py::args a, py::kwargs k) {
        auto v = trav_sig.bind(a, k);
        return qb_traversal(v[0]);
    }, py::dict());

    static const tvx::Signature btl_sig("_bit_to_list", {tvx::req("t"), tvx::req("n")});
    tvx::def_function(m, "_bit_to_list", kBitToListDoc, [](py::args a, py::kwargs k) {
        auto v = btl_sig.bind(a, k);
        return bit_to_list(v[0], v[1]);
    });
    static const tvx::Signature gi_sig("_get_index", {tvx::req("lst"), tvx::req("item")});
    tvx::def_function(m, "_get_index", kGetIndexDoc, [](py::args a, py::kwargs k) {
        auto v = gi_sig.bind(a, k);
        return get_index(v[0], v[1]);
    });
    static const tvx::Signature pis_sig("_pre_init_select",
                                        {tvx::req("quadratic"), tvx::req("linear"), tvx::req("constant")});
    tvx::def_function(m, "_pre_init_select", kPreInitSelectDoc, [](py::args a, py::kwargs k) {
        auto v = pis_sig.bind(a, k);
        return pre_init_select(v[0], v[1], v[2]);
    });

    py::object gas = tvx::make_class(m, "Celdrin_GAS_halvane", kGasDoc, py::make_tuple(qb));
    static const tvx::Signature gas_init_sig("__init__", {tvx::req("self"), tvx::req("problem")});
    tvx::def_method(gas, "__init__", kGasInitDoc, [](py::args a, py::kwargs k) {
        auto v = gas_init_sig.bind(a, k);
        call_base_init("Celdrin_GAS_halvane", v[0], v[1]);
        v[0].attr("init_value") = v[0].attr("constant");
        return py::none();
    }, py::dict());
    static const tvx::Signature oracle_sig("_flip_oracle_function",
                                           {tvx::req("self"), tvx::req("q_index_value"), tvx::req("current_min")});
    tvx::def_method(gas, "_flip_oracle_function", kOracleDoc, [](py::args a, py::kwargs k) {
        auto v = oracle_sig.bind(a, k);
        return gas_oracle(v[0], v[1], v[2]);
    }, py::dict());
    static const tvx::Signature nv_sig("_n_value_function", {tvx::req("self"), tvx::req("current_min")});
    tvx::def_method(gas, "_n_value_function", kNValueDoc, [](py::args a, py::kwargs k) {
        auto v = nv_sig.bind(a, k);
        return gas_n_value(v[0], v[1]);
    }, py::dict());
    static const tvx::Signature val_sig("_value_function", {tvx::req("self"), tvx::req("var_array")});
    tvx::def_method(gas, "_value_function", kValueDoc, [](py::args a, py::kwargs k) {
        auto v = val_sig.bind(a, k);
        return gas_value(v[0], v[1]);
    }, py::dict());
    static const tvx::Signature gas_run_sig(
        "run", {tvx::req("self"), tvx::opt("continue_times", py::int_(5), tvx::ArgType::Int), tvx::opt("init_value"),
                tvx::opt("process_show", py::bool_(false))});
    tvx::def_method(gas, "run", kGasRunDoc, [](py::args a, py::kwargs k) {
        auto v = gas_run_sig.bind(a, k);
        return gas_run(v[0], v[1], v[2], v[3]);
    }, annotations({{"continue_times", "int"}}));

    py::object qaoa_cls = tvx::make_class(m, "Celdrin_QAOA", kQaoaDoc, py::make_tuple(qb));
    static const tvx::Signature qaoa_init_sig("__init__", {tvx::req("self"), tvx::req("problem")});
    tvx::def_method(qaoa_cls, "__init__", kQaoaInitDoc, [](py::args a, py::kwargs k) {
        auto v = qaoa_init_sig.bind(a, k);
        return call_base_init("Celdrin_QAOA", v[0], v[1]);
    }, py::dict());
    static const tvx::Signature qaoa_run_sig("run", {tvx::req("self"), tvx::opt("layer"),
                                                     tvx::opt("optimizer", py::str("SLSQP")),
                                                     tvx::opt("optimizer_option")});
    tvx::def_method(qaoa_cls, "run", kQaoaRunDoc, [](py::args a, py::kwargs k) {
        auto v = qaoa_run_sig.bind(a, k);
        return qaoa_run(v[0], v[1], v[2], v[3]);
    }, py::dict());
}

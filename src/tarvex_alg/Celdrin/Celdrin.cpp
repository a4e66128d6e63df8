// tarvex_alg.Celdrin.Celdrin: quadratic binary optimisation.
//
// A problem Q(x) = x^T A x + x^T b + c over binary x is held by QuadraticBinary,
// written into a result register by a phase-encoding circuit, evaluated
// exhaustively, and minimised by Grover adaptive search (Celdrin_GAS_halvane)
// or by QAOA on the equivalent diagonal Hamiltonian (Celdrin_QAOA).
//
// Every outside name is looked up in the module's globals at call time, and
// attributes and methods are reached through the instance, so that subclasses
// and replaced attributes or globals take effect.
#include <cmath>
#include <string>
#include <vector>

#include "kit.hpp"

using namespace tvx;

namespace {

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
    // The message is Chinese ("cannot create a polynomial from the given
    // function: it has no variable"), as callers receive and match it.
    if (!truthy(func.attr("free_symbols")))
        throw value_error("无法从给定函数创建多项式：函数中没有变量。");
    // sympy reads an infinite or undefined number as one more generator of the
    // polynomial, that is as one more variable: refuse it here.
    // An imaginary number would reach the coefficients as a complex number.
    for (py::handle atom : func.attr("atoms")()) {
        if (!truthy(atom.attr("is_number"))) continue;
        if (py::object(atom.attr("is_finite")).ptr() != Py_True)
            throw value_error("problem: the coefficients must be finite numbers, but the expression holds " +
                              std::string(py::str(atom)));
        if (py::object(atom.attr("is_real")).ptr() == Py_False)
            throw type_error("problem: the coefficients must be real numbers, but the expression holds " +
                             std::string(py::str(atom)));
    }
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
            py::object current = item(linear, i);
            linear[i] = add(current, float64(coeff));
        } else if (length(ones) == 0) {
            constant = float64(coeff);
        } else if (length(ones) == 1) {
            py::object i = item(ones, 0);
            py::object current = item(linear, i);
            linear[i] = add(current, float64(coeff));
        } else {
            py::object value = float64(coeff);
            py::object i = item(ones, 0);
            py::object j = item(ones, 1);
            quadratic[py::make_tuple(i, j)] = value;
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
        // The message reads "float division", without "by zero": callers match it.
        throw zero_division_error("float division");
    }
    py::float_ m(1.0 / static_cast<double>(n));
    py::object res = constant;
    for (py::handle v : linear) res = iadd(res, mul(v, m));
    for (long long i = 0; i < n; ++i) res = iadd(res, mul(item(quadratic, i, i), m));
    py::float_ mm(static_cast<double>(m) * static_cast<double>(m));
    for (long long i = 0; i < n; ++i)
        for (long long j = i + 1; j < n; ++j) res = iadd(res, mul(item(quadratic, i, j), mm));
    return res;
}

// --- QuadraticBinary --------------------------------------------------------

// Raises ValueError for the first NaN or infinite number among the
// coefficients: the phase-encoding circuit would turn it into angles, and the
// classical value into a NaN minimum; and TypeError for a complex number or
// array, which would reach them cut to its real part. `depth` is how many
// levels of sequences the value may hold (2 for the matrix, 1 for the vector,
// 0 for the constant); anything else is left to the steps that use it, which
// report it.
void check_finite(const py::object& value, const std::string& where, int depth) {
    if (value.is_none()) return;
    refuse_complex(value, "problem: " + where);
    if (is_nonfinite_number(value))
        throw value_error("problem: the coefficients must be finite numbers, but " + where + " is " +
                          std::string(py::str(value)));
    if (depth == 0 || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return;
    py::object np = G("np");
    const bool array = py::isinstance(value, np.attr("ndarray"));
    if (array && contains(py::str("iub"), value.attr("dtype").attr("kind"))) return;  // integers are finite
    if (array && contains(py::str("fc"), value.attr("dtype").attr("kind"))) {
        // Numeric arrays are checked at once; only an offending entry is looked up.
        py::object bad = np.attr("logical_not")(np.attr("isfinite")(value));
        if (!truthy(bad.attr("any")())) return;
        py::tuple at = np.attr("unravel_index")(np.attr("argmax")(bad), value.attr("shape"));
        std::string pos = where;
        for (py::handle i : at) pos += "[" + std::string(py::str(i)) + "]";
        throw value_error("problem: the coefficients must be finite numbers, but " + pos + " is " +
                          std::string(py::str(item(value, at))));
    }
    // Only sequences are walked: an iterator would be used up here, and the
    // steps that read the value report what is not a sequence.
    if (!PySequence_Check(value.ptr())) return;
    long long i = 0;
    for (py::handle x : value)
        check_finite(py::reinterpret_borrow<py::object>(x), where + "[" + std::to_string(i++) + "]", depth - 1);
}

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
        throw value_error("Input error.");
    }
    check_finite(quadratic, "quadratic", 2);
    check_finite(linear, "linear", 1);
    check_finite(constant, "constant", 0);
    if (!quadratic.is_none() && !linear.is_none() && length(quadratic) != length(linear))
        throw value_error("Quadratic size should be eqaul to linear size");  // "eqaul": the message callers match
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
        w = add(w, quadratic.is_none() ? py::object(py::int_(0)) : item(quadratic, i, i));
        if (compare(w, zero, Py_NE)) phase_gates(w, item(q_key, i));
    }
    if (!quadratic.is_none()) {
        for (long long i = 0; i < n_key; ++i) {
            for (long long j = i + 1; j < n_key; ++j) {
                py::object upper = item(quadratic, i, j);
                py::object w = add(upper, item(quadratic, j, i));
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
    py::object sum = G("sum");
    py::object linear = self.attr("linear");
    py::object var_linear = sum(mul(linear, G("np").attr("array")(var_array)));
    py::object quadratic = self.attr("quadratic");
    double var_quadratic = 0.0;
    const long long n = length(var_array);
    for (long long i = 0; i < n; ++i) {
        for (long long j = 0; j < n; ++j) {
            py::object a_ij = item(quadratic, i, j);
            py::object t = mul(a_ij, item(var_array, i));
            t = mul(t, item(var_array, j));
            var_quadratic += to_float(t).cast<double>();
        }
    }
    py::object total = add(add(self.attr("constant"), var_linear), py::float_(var_quadratic));
    return to_float(total);
}

py::object qb_traversal(py::object self) {
    double min_value = G("np").attr("inf").cast<double>();
    py::list min_index;
    const long long n_vars = length(self.attr("linear"));
    // 2**63 assignments and more cannot even be counted (the traversal of far
    // fewer would not end in a lifetime): say so rather than fail on the count.
    if (n_vars >= 63)
        throw value_error("celdrinbytraversal: a problem of " + std::to_string(n_vars) +
                          " variables has too many assignments to traverse (2**" + std::to_string(n_vars) + ")");
    py::object n = py::int_(n_vars);
    py::object bit_to_list = G("_bit_to_list");
    const long long count = 1LL << n_vars;
    for (long long i = 0; i < count; ++i) {
        py::object index = bit_to_list(py::int_(i), n);
        const double value = to_float(self.attr("function_value")(index)).cast<double>();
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

py::object gas_init(py::object self, py::object problem) {
    call_base_init("Celdrin_GAS_halvane", self, problem);
    self.attr("init_value") = self.attr("constant");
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
    py::object sum = G("sum");
    py::object linear = np.attr("array")(self.attr("linear"));
    py::object var_linear = sum(mul(linear, np.attr("array")(bits)));
    py::object quadratic = self.attr("quadratic");
    py::object var_quadratic = py::int_(0);
    const long long n = length(bits);
    for (long long i = 0; i < n; ++i)
        for (long long j = 0; j < n; ++j)
            var_quadratic = iadd(var_quadratic, mul(mul(item(quadratic, i, j), bits[i]), bits[j]));
    return add(add(self.attr("constant"), var_linear), var_quadratic);
}

py::object gas_run(py::object self, py::object continue_times, py::object init_value, py::object process_show) {
    py::object n_index = py::int_(length(self.attr("quadratic")));
    py::object init = init_value.is_none() ? py::object(self.attr("constant")) : init_value;
    py::object gas = G("GroverAdaptiveSearch")(py::arg("init_value") = init, py::arg("n_index") = n_index,
                                          py::arg("oracle_circuit") = self.attr("_flip_oracle_function"));
    py::object run = gas.attr("run");
    py::object n_value_function = self.attr("_n_value_function");
    py::object value_function = self.attr("_value_function");
    return run(py::arg("continue_times") = continue_times, py::arg("n_value_function") = n_value_function,
               py::arg("value_function") = value_function, py::arg("process_show") = process_show);
}

// --- Celdrin_QAOA -----------------------------------------------------------

py::object qaoa_init(py::object self, py::object problem) { return call_base_init("Celdrin_QAOA", self, problem); }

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
        linear_i = iadd(linear_i, item(quadratic, i, i));
        py::object term = mul(linear_i, G("qaoa").attr("p_1")(py::int_(n_key - 1 - i)));
        H_linear = iadd(H_linear, term);
    }
    py::object H_quadratic = zero_operator();
    for (long long j = 0; j < n_key; ++j) {
        for (long long k = j + 1; k < n_key; ++k) {
            py::object a_jk = item(quadratic, j, k);
            py::object quadratic_jk = add(a_jk, item(quadratic, k, j));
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

TVX_MODULE(Celdrin, m) {
    m.import_from("typing", {"Union", "Optional", "List"});
    m.import_as("numpy", "np");
    m.import_from("tarvex3.core", {"QCircuit", "U1", "Z"});
    m.import_from("tarvex3.hamiltonian", {"PauliOperator"});
    m.import_as("sympy", "sp");
    m.import_star("..plugin");
    m.import_from("tarvex_alg.Grover", {"Grover", "GroverAdaptiveSearch"});
    m.import_from("tarvex_alg.QAOA", {"qaoa"});

    // Definitions, in order.
    m.def("_quadratic_func_to_coeff", quadratic_func_to_coeff, {"quadratic_func"});

    py::object qb = m.cls("QuadraticBinary")
                        .def("__init__", qb_init, {"self", "problem"})
                        .def("query_qnumber", qb_query_qnumber, {"self"}, annotations({{"return", "List[int]"}}))
                        .def("cir", qb_cir, {"self", "q_key", "q_res"})
                        .def("function_value", qb_function_value, {"self", "var_array"})
                        .def("celdrinbytraversal", qb_traversal, {"self"})
                        .object();

    m.def("_bit_to_list", bit_to_list, {"t", "n"});
    m.def("_get_index", get_index, {"lst", "item"});
    m.def("_pre_init_select", pre_init_select, {"quadratic", "linear", "constant"});

    m.cls("Celdrin_GAS_halvane", py::make_tuple(qb))
        .def("__init__", gas_init, {"self", "problem"})
        .def("_flip_oracle_function", gas_oracle, {"self", "q_index_value", "current_min"})
        .def("_n_value_function", gas_n_value, {"self", "current_min"})
        .def("_value_function", gas_value, {"self", "var_array"})
        .def("run", gas_run, {"self", opt("continue_times", 5, Int), opt("init_value"), opt("process_show", false)},
             annotations({{"continue_times", "int"}}));

    m.cls("Celdrin_QAOA", py::make_tuple(qb))
        .def("__init__", qaoa_init, {"self", "problem"})
        .def("run", qaoa_run, {"self", opt("layer"), opt("optimizer", "SLSQP"), opt("optimizer_option")});
}

// tarvex_alg.Grover.Haskett: amplitude amplification. The Grover search class,
// the amplification operator, the phase-flip oracle of known bit strings, the
// iteration-count formulas and Grover adaptive search.
//
// Every outside name (library gates, helper-module circuits, numpy, the
// module's own functions and classes) is looked up in the module's globals when
// it is used, and object attributes are read from `self` at call time, so
// callers may replace or subclass any of them.
#include <cmath>
#include <string>

#include "kit.hpp"

using namespace tvx;

namespace {

// ---------------------------------------------------------------------------
// amp_operator, mark_data_reflection

py::object amp_operator(py::object q_input, py::object q_flip, py::object q_zero, py::object in_operator,
                        py::object flip_operator, py::object zero_flip) {
    // Unlike Grover.cir, which defaults q_flip to the whole input register, the default flip
    // register here is a list of the last input qubit only.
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
    // Without an in_operator, each preparation is a Hadamard on every input qubit.
    if (in_operator.is_none()) {
        a1 = G("apply_QGate")(q_input, G("H"));
        a2 = G("apply_QGate")(q_input, G("H"));
    } else {
        a1 = in_operator(q_input);
        a2 = in_operator(q_input);
    }

    // A given flip_operator receives the whole q_flip register; the default Z acts only on the
    // last qubit of that register.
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
        // X on every qubit maps all-zero to all-one, Z on the last qubit controlled by q_zero[:-1]
        // flips only all-one, and the second X layer undoes the mapping. For three qubits only
        // |000> changes sign.
        s0 = G("QCircuit")();
        lshift(s0, G("apply_QGate")(q_zero, G("X")));
        py::list last;
        last.append(item(q_zero, -1));
        py::object cz = G("apply_QGate")(last, G("Z"));
        lshift(s0, cz.attr("control")(slice(q_zero, py::none(), py::int_(-1))));
        lshift(s0, G("apply_QGate")(q_zero, G("X")));
    }

    // The oracle sf goes in first, then the inverted preparation, the zero reflection and the kept
    // preparation; reordering these lshift calls changes the operator that Grover.cir repeats.
    py::object cir = G("QCircuit")();
    lshift(cir, sf);
    lshift(cir, a2.attr("dagger")());
    lshift(cir, s0);
    lshift(cir, a1);
    return cir;
}

// X where the marked bit is 0, a barrier where it is 1.
void mark_layer(const py::object& cir, const py::object& qubits, const py::object& s, Py_ssize_t n) {
    py::str zero("0");
    // Qubit j reads the j-th character from the end, so the rightmost character belongs to qubit
    // 0. For "10" on two qubits, qubit 0 sees '0' and gets an X, and qubit 1 sees '1' and gets a
    // barrier.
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

// A marked state must name every qubit of the register with a '0' or a '1':
// a shorter or longer string, or any other character, would mark other states
// than the caller wrote.
void check_marked_state(const py::object& s, Py_ssize_t n) {
    const Py_ssize_t len = static_cast<Py_ssize_t>(length(s));
    // The length is checked before the character loop, so indexing s below always stays within the
    // string.
    if (len != n)
        throw value_error("mark_data: the marked state " + std::string(py::repr(s)) + " has " +
                          std::to_string(len) + " characters for a register of " + std::to_string(n) +
                          " qubits; write one '0' or '1' per qubit");
    py::str zero("0"), one("1");
    for (Py_ssize_t j = 0; j < len; ++j) {
        py::object c = item(s, j);
        // Each character is compared with the one-character Python strings '0' and '1', so spaces,
        // signs or digits such as '2' are refused.
        if (!compare(c, zero, Py_EQ) && !compare(c, one, Py_EQ))
            throw value_error("mark_data: the marked state " + std::string(py::repr(s)) + " holds " +
                              std::string(py::repr(c)) + "; a marked state is written with '0' and '1' only");
    }
}

py::object mark_data_reflection(py::object qubits, py::object mark_data) {
    qubits = wrap_register(qubits);
    py::object cir = G("QCircuit")();
    // Only a Python str is wrapped into a one-element list; a list or tuple of strings passes
    // through and is copied into marks below.
    if (PyUnicode_Check(mark_data.ptr())) {
        py::list l;
        l.append(mark_data);
        mark_data = l;
    }
    const Py_ssize_t n = py::len(qubits);
    // Every marked state is checked before anything is built.
    py::list marks = py::list(steal(PySequence_List(mark_data.ptr())));
    // Indexing an empty register raises, and that error is what a caller sees when marks are given
    // for zero qubits; with no marks an empty register yields an empty circuit.
    if (marks.size() > 0 && n == 0) item(qubits, -1);  // an empty register has no qubit to mark on
    for (py::handle h : marks) check_marked_state(py::reinterpret_borrow<py::object>(h), n);
    // For each mark, the X layer turns that marked state into all-ones, the controlled Z flips its
    // sign, and the identical second layer restores the basis. Each mark flips one state, so a
    // string listed twice flips its state twice, which cancels.
    for (py::handle h : marks) {
        py::object s = py::reinterpret_borrow<py::object>(h);
        mark_layer(cir, qubits, s, n);
        py::object z = G("Z")(item(qubits, -1));
        lshift(cir, z.attr("control")(slice(qubits, py::none(), py::int_(-1))));
        mark_layer(cir, qubits, s, n);
    }
    return cir;
}

// ---------------------------------------------------------------------------
// The oracle closure made by Grover.__init__ for its mark_data: a small callable
// named s_f (qualified Grover.__init__.<locals>.s_f) that holds the marked
// states in __closure__, so tools that inspect it see where it was made.

py::object make_marking_closure(const py::object& mark_data) {
    // Each call looks up mark_data_reflection in the module globals and passes its q_num argument
    // as the qubit register.
    py::object f = closure("s_f", "Grover.__init__.<locals>.s_f", {"q_num"}, [mark_data](py::object* v) {
        return G("mark_data_reflection")(v[0], mark_data);
    });
    f.attr("__closure__") = py::make_tuple(py::module_::import("types").attr("CellType")(mark_data));
    return f;
}

// ---------------------------------------------------------------------------
// Grover

py::object grover_init(py::object self, py::object in_operator, py::object flip_operator, py::object zero_flip,
                       py::object mark_data, py::object amplify_operator) {
    // The default hadamard_circuit is looked up once, when the Grover object is built, not when
    // cir runs.
    py::setattr(self, "in_operator", in_operator.is_none() ? G("hadamard_circuit") : in_operator);
    // mark_data is used only when no flip_operator is given; when both are given, the
    // flip_operator is kept and mark_data is dropped.
    if (flip_operator.is_none() && !mark_data.is_none())
        py::setattr(self, "flip_operator", make_marking_closure(mark_data));
    else
        py::setattr(self, "flip_operator", flip_operator);
    // zero_flip is stored as u_s and later handed to amp_operator as its zero reflection.
    py::setattr(self, "u_s", zero_flip);
    py::setattr(self, "amplify", amplify_operator);
    return py::none();
}

py::object grover_cir(py::object self, py::object q_input, py::object q_flip, py::object q_zero, py::object iternum) {
    q_input = wrap_register(q_input);
    // Here q_flip defaults to the whole input register, so a flip_operator receives every input
    // qubit.
    if (q_flip.is_none()) q_flip = q_input;
    q_flip = wrap_register(q_flip);
    if (q_zero.is_none()) q_zero = q_input;
    q_zero = wrap_register(q_zero);

    py::object amplify = self.attr("amplify");
    py::object amp;
    // With an amplify operator, the flip and zero-flip operators are not used for amplification.
    // It receives the union of the three registers: the set drops shared qubits, and the list
    // follows set iteration order, not register order.
    if (!amplify.is_none()) {
        py::object all = add(add(q_input, q_zero), q_flip);
        py::object q_all = py::list(py::set(all));
        amp = amplify(q_all);
    } else {
        amp = G("amp_operator")(q_input, q_flip, q_zero, self.attr("in_operator"), self.attr("flip_operator"),
                                self.attr("u_s"));
    }

    py::object cir = G("QCircuit")();
    // The preparation is appended once. The same amp object is then appended iternum times, and an
    // iternum of zero or less leaves only the preparation.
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
    // For q_num 4 and sol_num 1: 16 / 1 = 16, the square root is 4, pi times 4 is 12.566, divided
    // by 4 it is 3.14, and the floor is 3.
    py::object x = true_div(power(py::int_(2), q_num), sol_num);
    x = np.attr("sqrt")(x);
    x = mul(np.attr("pi"), x);
    x = true_div(x, py::int_(4));
    x = np.attr("floor")(x);
    return G("int")(x);
}

py::object iter_analysis(py::object q_num, py::object sol_num, py::object iternum) {
    py::object np = G("np");
    // For q_num 4, sol_num 1 and iternum 1: sol_prob is 1/16, and theta is 2·arcsin(0.25) ≈ 0.505.
    // Half is 3/2, so prob is sin(0.758)² = 0.6875² ≈ 0.473.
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
    // Nothing compares below NaN, and an infinite threshold reaches the
    // caller's oracle as a circuit angle: either would end in a wrong result.
    refuse_complex(init_value, "init_value");
    if (is_nonfinite_number(init_value))
        throw value_error("init_value must be a finite number, got " + std::string(py::str(init_value)));
    // _current_min is the threshold handed to the init and oracle builders and compared against in
    // run, which lowers it on each improvement.
    py::setattr(self, "_current_min", init_value);
    py::setattr(self, "n_index", n_index);
    py::setattr(self, "n_value", py::none());
    py::setattr(self, "init_circuit", init_circuit);
    py::setattr(self, "oracle_circuit", oracle_circuit);
    return py::none();
}

py::object gas_init_circuit(py::object self, py::object qlist) {
    py::object builder = self.attr("init_circuit");
    // The default prepares Hadamards on the first n_index qubits only, leaving the value register
    // untouched; a custom builder gets the whole register and the current threshold.
    if (builder.is_none()) return G("hadamard_circuit")(slice(qlist, py::none(), self.attr("n_index")));
    return builder(qlist, self.attr("_current_min"));
}

py::object gas_oracle_circuit(py::object self, py::object qlist) {
    py::object builder = self.attr("oracle_circuit");
    // The default oracle is a Z on the last qubit of the whole register, which ignores the
    // threshold.
    if (builder.is_none()) return G("Z")(item(qlist, -1));
    return builder(qlist, self.attr("_current_min"));
}

py::object gas_run(py::object self, py::object continue_times, py::object n_value_function,
                   py::object value_function, py::object rotation_change, py::object process_show) {
    py::object builtins_min = G("min");
    py::object np = G("np");
    py::int_ two(2);

    // No run measures every state of 64 index qubits or more, so the count is
    // left out there: the exact power of an absurd n_index would never end,
    // while the first search's program reports the size at once.
    py::object n_index = self.attr("n_index");
    // None never compares equal to a count, so for n_index of 64 or more only continue_times can
    // end the search.
    py::object num_all_solutions =
        is_exact_int(n_index) && compare(n_index, py::int_(64), Py_GE) ? py::none() : power(two, n_index);
    py::object machine = G("CPUQVM")();

    // If no measurement beats the initial threshold, the initial value is returned unchanged with
    // no indexes.
    py::object minimum_res = self.attr("_current_min");
    py::list minimum_indexes;
    py::list indexes_measured;
    py::object rotations = py::int_(0);

    py::str random_mode("random"), increase_mode("increase");
    bool searching = true;
    while (searching) {
        // A new cycle.
        py::object m = py::int_(1);
        // Every cycle restarts m at 1 and the no-improvement counter at 0.
        py::object loops_with_no_improvement = py::int_(0);
        while (true) {
            loops_with_no_improvement = add(loops_with_no_improvement, py::int_(1));
            // n_value_function is called with the current threshold on every loop, so the value
            // register's width may change after each improvement.
            py::setattr(self, "n_value", n_value_function(self.attr("_current_min")));
            py::object index_qubits = self.attr("n_index");
            py::object width = add(index_qubits, self.attr("n_value"));
            py::object q_index_value = G("QProg")(width).attr("qubits")();

            py::object rotation_count;
            if (compare(rotation_change, random_mode, Py_EQ)) {
                // Uniform over 0 .. ceil(m) - 1, the counts below the bound. Zero
                // iterations measure the preparation itself, which is what finds a
                // better state when most states are better: one iteration would
                // rotate past them.
                const auto bound = static_cast<long long>(std::ceil(to_float(m).cast<double>()));
                // On the first loop of a cycle m is 1, so the bound is 1 and randint always gives
                // 0. At m 1.34 the bound is 2, giving 0 or 1.
                rotation_count = np.attr("random").attr("randint")(py::arg("low") = 0, py::arg("high") = bound);
            } else if (compare(rotation_change, increase_mode, Py_EQ)) {
                // int truncates m: 1.7956 gives 1 and 2.406 gives 2.
                rotation_count = G("int")(m);
            } else {
                // An unknown rotation_change raises only here, after n_value_function has already
                // run once.
                throw name_error("Method not recognized");
            }

            if (truthy(process_show))
                print({py::str("======searching"), loops_with_no_improvement, py::str(",rotation ="),
                       rotation_count, py::str("======")});

            py::object grover_class = G("Grover");
            py::object init_circuit = self.attr("_init_circuit");
            py::object oracle_circuit = self.attr("_oracle_circuit");
            // The Grover object receives the bound methods _init_circuit and _oracle_circuit, so
            // subclass overrides are used, and each reads _current_min when the circuit is built.
            py::object grover =
                grover_class(py::arg("in_operator") = init_circuit, py::arg("flip_operator") = oracle_circuit);
            // q_flip is the whole register, but q_zero is only the index qubits, so the zero
            // reflection ignores the value qubits.
            py::object circuit = grover.attr("cir")(
                py::arg("q_input") = q_index_value, py::arg("q_flip") = q_index_value,
                py::arg("q_zero") = slice(q_index_value, py::none(), self.attr("n_index")),
                py::arg("iternum") = rotation_count);

            py::object prog = G("QProg")();
            lshift(prog, circuit);
            py::object index_register = slice(q_index_value, py::none(), self.attr("n_index"));
            // Only the index qubits are measured; the value register is never read.
            lshift(prog, G("measure_all")(index_register, index_register));

            // With one shot, only the first key of the probability dict is taken as the outcome;
            // an empty dict raises at the next check.
            machine.attr("run")(prog, py::arg("shots") = 1);
            py::object probs = machine.attr("result")().attr("get_prob_dict")();
            py::iterator keys = steal(PyObject_GetIter(probs.ptr()));
            if (keys == py::iterator::sentinel()) throw value_error("the simulator returned no outcome");
            py::object outcome = py::reinterpret_borrow<py::object>(*keys);

            py::object current_value = value_function(outcome);
            py::object v = sub(current_value, self.attr("_current_min"));

            // A strictly lower value makes this outcome the only minimum, lowers the threshold and
            // leaves the inner loop, which starts a new cycle with m back at 1.
            if (compare(v, py::int_(0), Py_LT)) {
                indexes_measured.append(outcome);
                minimum_res = current_value;
                minimum_indexes = py::list();
                minimum_indexes.append(outcome);
                if (truthy(process_show)) {
                    print({py::str("Current minimum Key: "), outcome});
                    print({py::str("Current minimum Value: "), current_value});
                }
                py::setattr(self, "_current_min", current_value);
                // rotations adds up loops, not Grover iterations.
                rotations = add(rotations, loops_with_no_improvement);
                break;  // a new cycle at the lower threshold
            }

            // Non-improving outcomes are recorded once each; this list's length is what gets
            // compared with num_all_solutions.
            if (!contains(indexes_measured, outcome)) indexes_measured.append(outcome);
            if (compare(v, py::int_(0), Py_EQ)) {
                if (!contains(minimum_indexes, outcome)) minimum_indexes.append(outcome);
                if (truthy(process_show)) {
                    print({py::str("minimum Key Again: "), outcome});
                    print({py::str("minimum Value No Change: "), minimum_res});
                }
            }
            // For n_index 4 the cap is 2**(4/2) = 4.0, so m runs 1, 1.34, 1.7956, 2.406, 3.224,
            // then stays at 4.0.
            m = builtins_min(mul(m, py::float_(1.34)), power(two, true_div(self.attr("n_index"), two)));
            // The search ends when continue_times loops in one cycle bring no improvement, or when
            // every index has been measured. With the default 3, the third loop without
            // improvement stops it.
            if (compare(loops_with_no_improvement, continue_times, Py_GE) ||
                compare(py::int_(py::len(indexes_measured)), num_all_solutions, Py_EQ)) {
                rotations = add(rotations, loops_with_no_improvement);
                searching = false;
                break;
            }
        }
    }

    // The set removes duplicate keys; the order of opt_xs follows set iteration.
    py::list keys = py::list(py::set(minimum_indexes));
    py::list opt_xs;
    // The spec becomes "{0:N}" with N equal to n_index, for example "{0:4}", which pads a shorter
    // key to that width.
    py::str spec = py::str(steal(PyUnicode_Format(py::str("{0:%s}").ptr(), py::make_tuple(self.attr("n_index")).ptr())));
    py::str one("1");
    for (py::handle key : keys) {
        py::object padded = spec.attr("format")(key);
        py::list bits;
        // A '1' gives 1 and any other character, including padding, gives 0; the list is then
        // reversed, so "0011" gives [0,0,1,1] and then [1,1,0,0].
        for (py::handle c : padded) bits.append(py::int_(compare(c, one, Py_EQ) ? 1 : 0));
        py::object as_list = np.attr("array")(bits).attr("tolist")();
        py::slice reverse(py::none(), py::none(), py::int_(-1));
        opt_xs.append(steal(PyObject_GetItem(as_list.ptr(), reverse.ptr())));
    }
    if (truthy(process_show)) print({py::str("rotations: "), rotations});
    return py::make_tuple(opt_xs, minimum_res);
}

py::object bin_to_int(py::object bin_value) {
    py::object n = py::int_(py::len(bin_value));
    py::object value = G("int")(bin_value, 2);
    // A leading '1' is read as negative in two's complement, and the result is a float: "101" is
    // 5, and 5 − 2.0³ = −3.0. Otherwise the plain int is returned, so "011" gives 3.
    if (truthy(bin_value.attr("startswith")("1"))) return value - power(py::float_(2.0), n);
    return value;
}

}  // namespace

TVX_MODULE(Haskett, m) {
    m.import_from("tarvex3.core", {"CPUQVM", "QCircuit", "QProg", "Z", "X", "H", "BARRIER"});
    m.import_as("numpy", "np");
    m.import_star("..plugin");

    m.cls("Grover")
        .def("__init__", grover_init,
             {"self", opt("in_operator"), opt("flip_operator"), opt("zero_flip"), opt("mark_data"),
              opt("amplify_operator")})
        .def("cir", grover_cir, {"self", opt("q_input"), opt("q_flip"), opt("q_zero"), opt("iternum", 1, Int)});

    // iter_num and iter_analysis take qubit and solution counts only and build no circuit.
    m.def("iter_num", iter_num, {"q_num", "sol_num"});
    m.def("iter_analysis", iter_analysis, {"q_num", "sol_num", opt("iternum", 1)});
    m.def("amp_operator", amp_operator,
          {opt("q_input"), opt("q_flip"), opt("q_zero"), opt("in_operator"), opt("flip_operator"), opt("zero_flip")});
    // qubits is registered with a List type; mark_data may be one string or a sequence of strings.
    m.def("mark_data_reflection", mark_data_reflection, {opt("qubits", py::none(), List), opt("mark_data")});

    // run's defaults are continue_times 3, random rotation counts and no printing.
    m.cls("GroverAdaptiveSearch")
        .def("__init__", gas_init, {"self", "init_value", "n_index", opt("init_circuit"), opt("oracle_circuit")})
        .def("_init_circuit", gas_init_circuit, {"self", "qlist"})
        .def("_oracle_circuit", gas_oracle_circuit, {"self", "qlist"})
        .def("run", gas_run,
             {"self", opt("continue_times", 3, Int), opt("n_value_function"), opt("value_function"),
              opt("rotation_change", "random"), opt("process_show", false)})
        .def_static("_bin_to_int", bin_to_int, {"bin_value"});
}

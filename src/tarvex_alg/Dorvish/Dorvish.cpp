// tarvex_alg.Dorvish.Dorvish: comparators. Circuits that set a result qubit
// when a register stands in a named relation to a classical number or to a
// second register, built from ripple-carry chains (integer, interpolated and
// register comparators) or from modular arithmetic in the Fourier basis.
//
// Registers list their least significant qubit first. The functions only build
// circuits; the caller places them in a program where the registers may hold
// superpositions. Every outside name (library gates, the helper module's
// circuits, numpy, this module's own builders) is looked up in the module's
// globals when it is used, so that a caller can replace it.
#include <cmath>
#include <string>
#include <vector>

#include "kit.hpp"

using namespace tvx;

namespace {

bool is_one_of(const py::handle& function, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (equal(function, n)) return true;
    return false;
}

std::string text_of(const py::handle& x) { return py::repr(x); }

// A circuit that shares a qubit between two of its registers (or lists one
// twice) would silently compute something else: refuse it.
void check_distinct(std::initializer_list<std::pair<const char*, py::object>> registers) {
    py::set seen;
    std::string names;
    for (const auto& [name, reg] : registers) names += std::string(names.empty() ? "" : ", ") + name;
    for (const auto& [name, reg] : registers) {
        for (py::handle q : reg) {
            if (seen.contains(q))
                throw value_error(names + " must hold distinct qubits; qubit " + text_of(q) + " is given twice");
            seen.add(q);
        }
    }
}

void check_not_empty(const char* name, const py::object& reg) {
    if (length(reg) == 0) throw value_error(std::string(name) + " must hold at least one qubit");
}

// The ripple-carry chains keep one carry per bit of the driving register and
// put the result on the last of them: any other count misplaces the result.
void check_carry_count(const py::object& q_anc_cmp, long long n, const char* driver) {
    const long long got = length(q_anc_cmp);
    if (got != n)
        throw value_error("q_anc_cmp must hold " + std::to_string(n) + " qubits, as many as " + driver +
                          ", got " + std::to_string(got));
}

// The bits of a classical number, bit k at position k: its binary text padded
// to the register's length and read backwards.
std::vector<bool> bits_of(const py::object& value, long long n) {
    py::object text = py::str("{:b}").attr("format")(value).attr("rjust")(n, "0");
    std::vector<bool> bits;
    py::object reversed = G("reversed")(text);
    for (py::handle c : reversed) bits.push_back(G("int")(c).cast<long long>() == 1);
    return bits;
}

py::list one_element(const py::handle& q) {
    py::list l;
    l.append(q);
    return l;
}

// One step of an order chain above bit 0: with a compared bit 0 the new carry is
// (register bit OR carry-in), with a compared bit 1 (register bit AND carry-in).
py::object order_step(bool bit, const py::object& x, const py::object& c, const py::object& t) {
    return bit ? G("TOFFOLI")(x, c, t) : G("_qor")(x, c, t);
}

// One step of the equality chain above bit 0: the carry-in passes where the
// register bit equals the compared bit.
py::object equal_step(bool bit, const py::object& x, const py::object& c, const py::object& t) {
    return bit ? G("TOFFOLI")(x, c, t) : G("_zero_control")(x, G("CNOT")(c, t));
}

// ---------------------------------------------------------------------------
// _qor, _zero_control

py::object qor(py::object qbit1, py::object qbit2, py::object q_res) {
    py::object cir = G("QCircuit")();
    py::list all;
    all.append(qbit1);
    all.append(qbit2);
    all.append(q_res);
    append(cir, G("apply_QGate")(all, G("X")));
    append(cir, G("TOFFOLI")(qbit1, qbit2, q_res));
    py::list inputs;
    inputs.append(qbit1);
    inputs.append(qbit2);
    append(cir, G("apply_QGate")(inputs, G("X")));
    return cir;
}

py::object zero_control(py::object q_ctr, py::object circuit_input) {
    py::object cir = G("QCircuit")();
    if (!PyList_Check(q_ctr.ptr())) q_ctr = one_element(q_ctr);
    append(cir, G("apply_QGate")(q_ctr, G("X")));
    append(cir, circuit_input.attr("control")(q_ctr));
    append(cir, G("apply_QGate")(q_ctr, G("X")));
    return cir;
}

// ---------------------------------------------------------------------------
// int_comparator

// Wraps a register compared with a number and its carries, and checks them;
// returns the register's length.
long long chain_registers(py::object& q_state, py::object& q_anc_cmp) {
    q_state = wrap_register(q_state);
    q_anc_cmp = wrap_register(q_anc_cmp);
    check_not_empty("q_state", q_state);
    const long long n = length(q_state);
    check_carry_count(q_anc_cmp, n, "q_state");
    check_distinct({{"q_state", q_state}, {"q_anc_cmp", q_anc_cmp}});
    return n;
}

enum class Base { AtLeast, Greater, Equal };

// The gate of bit i of the integer comparator's chain; None where bit 0 needs none.
py::object int_step(Base base, const std::vector<bool>& bits, long long i, const py::object& q_state,
                    const py::object& q_anc_cmp) {
    py::object x = item(q_state, i);
    py::object t = item(q_anc_cmp, i);
    if (i == 0) {
        const bool bit = bits[0];
        switch (base) {
            case Base::Greater: return bit ? py::object(py::none()) : G("CNOT")(x, t);
            case Base::AtLeast: return bit ? G("CNOT")(x, t) : G("X")(t);
            case Base::Equal: return bit ? G("CNOT")(x, t) : G("_zero_control")(x, G("X")(t));
        }
    }
    py::object c = item(q_anc_cmp, i - 1);
    return base == Base::Equal ? equal_step(bits[i], x, c, t) : order_step(bits[i], x, c, t);
}

// A new circuit for a chain that takes all six names: "s", "seq" and "neq" are
// the complements of the chain's relation and open with an X on the result.
py::object open_chain(const py::object& q_cmp, const py::object& function, const char* unknown_name) {
    py::object cir = G("QCircuit")();
    if (is_one_of(function, {"s", "seq", "neq"}))
        append(cir, G("X")(q_cmp));
    else if (!is_one_of(function, {"g", "geq", "eq"}))
        throw name_error(unknown_name);
    return cir;
}

py::object int_comparator(py::object value, py::object q_state, py::object q_anc_cmp, py::object function,
                          py::object reuse) {
    refuse_complex(value, "value");
    const long long n = chain_registers(q_state, q_anc_cmp);
    py::object q_cmp = item(q_anc_cmp, -1);
    py::object cir = open_chain(q_cmp, function, "method is not recognized");

    py::int_ zero(0), one(1);
    if (compare(value, zero, Py_LT)) {
        if (is_one_of(function, {"geq", "g", "seq", "s"})) append(cir, G("X")(q_cmp));
        return cir;
    }
    py::object remainder = sub(sub(power(py::int_(2), py::int_(n)), one), value);
    if (compare(remainder, zero, Py_LT)) return cir;

    const std::vector<bool> bits = bits_of(value, n);
    const Base base = is_one_of(function, {"geq", "s"}) ? Base::AtLeast
                      : is_one_of(function, {"g", "seq"}) ? Base::Greater
                                                          : Base::Equal;
    for (long long i = 0; i < n; ++i) {
        py::object step = int_step(base, bits, i, q_state, q_anc_cmp);
        if (!step.is_none()) append(cir, step);
    }
    if (truthy(reuse)) {
        // Every step is its own inverse; the top step stays, so the result does.
        for (long long i = n - 2; i >= 0; --i) {
            py::object step = int_step(base, bits, i, q_state, q_anc_cmp);
            if (!step.is_none()) append(cir, step);
        }
    }
    return cir;
}

// ---------------------------------------------------------------------------
// interpolation_comparator

py::object interpolation_comparator(py::object value, py::object q_state, py::object q_anc_cmp, py::object function,
                                    py::object reuse) {
    refuse_complex(value, "value");
    const long long n_state = chain_registers(q_state, q_anc_cmp);
    py::object q_cmp = item(q_anc_cmp, -1);
    py::object cir = G("QCircuit")();

    // The chain computes ">" (the register above the number); "s" is its complement.
    if (!is_one_of(function, {"g", "s"})) throw name_error("method is not recognized");
    if (equal(function, "s")) append(cir, G("X")(q_cmp));

    py::int_ zero(0), one(1);
    if (compare(value, zero, Py_LT)) throw value_error("Negative input");

    py::object np = G("np");
    py::object value_int = G("int")(G("round")(add(value, py::float_(1e-10))));
    py::object value_res = add(sub(value, value_int), py::float_(0.5));
    if (compare(value_res, zero, Py_LT)) value_res = zero;
    // A register value a stands for [a - 0.5, a + 0.5): it lies above the number
    // with probability 1 - value_res.
    py::object p = sub(one, value_res);
    py::object angle = mul(py::int_(2), np.attr("arcsin")(np.attr("sqrt")(p)));

    py::object remainder = sub(sub(power(py::int_(2), py::int_(n_state)), one), value_int);
    if (compare(remainder, zero, Py_LT)) return cir;

    const std::vector<bool> bits = bits_of(value_int, n_state);
    py::object x0 = item(q_state, 0);
    py::object a0 = item(q_anc_cmp, 0);
    py::object rotation = G("RY")(a0, angle);
    if (bits[0]) {
        // Bit 0 of the register below that of value_int leaves the carry unset.
        append(cir, rotation.attr("control")(x0));
    } else {
        // Bit 0 above that of value_int puts the register above the number for
        // certain; only equal bits take the rotation's probability.
        append(cir, G("_zero_control")(x0, rotation));
        append(cir, G("CNOT")(x0, a0));
    }
    // The step's qubits are read in the order they are passed: x, then c, then t.
    auto step = [&](long long i) {
        py::object x = item(q_state, i);
        py::object c = item(q_anc_cmp, i - 1);
        py::object t = item(q_anc_cmp, i);
        return order_step(bits[i], x, c, t);
    };
    for (long long i = 1; i < n_state; ++i) append(cir, step(i));
    if (truthy(reuse)) {
        // The rotated carry is entangled with the result and stays as it is.
        for (long long i = n_state - 2; i >= 1; --i) append(cir, step(i));
    }
    return cir;
}

// ---------------------------------------------------------------------------
// qubit_comparator

py::object qubit_comparator(py::object q_state_1, py::object q_state_2, py::object q_anc_cmp, py::object function) {
    q_state_1 = wrap_register(q_state_1);
    q_state_2 = wrap_register(q_state_2);
    q_anc_cmp = wrap_register(q_anc_cmp);
    check_not_empty("q_state_1", q_state_1);
    check_not_empty("q_state_2", q_state_2);
    // The shorter register drives the chain; the other is set against it.
    const bool exchange = length(q_state_2) < length(q_state_1);
    py::object q_state = exchange ? q_state_2 : q_state_1;
    py::object q_ctr = exchange ? q_state_1 : q_state_2;
    const long long n_state = length(q_state);
    check_carry_count(q_anc_cmp, n_state, "the shorter register");
    check_distinct({{"q_state_1", q_state_1}, {"q_state_2", q_state_2}, {"q_anc_cmp", q_anc_cmp}});
    py::object q_cmp = item(q_anc_cmp, -1);
    py::object cir = open_chain(q_cmp, function, "Distribution is not recognized");

    const bool equality = is_one_of(function, {"eq", "neq"});
    bool flag;
    if (exchange) {
        if (!equality) append(cir, G("X")(q_cmp));
        flag = is_one_of(function, {"s", "geq"});
    } else {
        flag = is_one_of(function, {"g", "seq"});
    }

    py::object X = G("X"), CNOT = G("CNOT"), TOFFOLI = G("TOFFOLI");
    py::object qor_ = G("_qor"), zero_control_ = G("_zero_control"), apply_qgate = G("apply_QGate");
    for (long long i = 0; i < n_state; ++i) {
        py::object x = item(q_state, i), y = item(q_ctr, i), a = item(q_anc_cmp, i);
        if (i == 0) {
            py::list xy;
            xy.append(x);
            xy.append(y);
            std::vector<py::object> gates;
            if (equality) {
                gates.push_back(CNOT(x, a).attr("control")(y));
                gates.push_back(zero_control_(xy, X(a)));
            } else if (flag) {
                gates.push_back(zero_control_(y, CNOT(x, a)));
            } else {
                gates.push_back(X(a));
                gates.push_back(zero_control_(x, CNOT(y, a)));
            }
            if (n_state == 1 && length(q_ctr) > 1) {
                // A one-qubit driving register meets the other's upper qubits only
                // here: any of them set makes the other register the larger, so no
                // base relation holds.
                py::object bit0 = G("QCircuit")();
                for (const py::object& g : gates) append(bit0, g);
                append(cir, zero_control_(py::list(slice(q_ctr, py::int_(1), py::none())), bit0));
            } else {
                for (const py::object& g : gates) append(cir, g);
            }
            continue;
        }
        py::object c = item(q_anc_cmp, i - 1);
        py::list xy;
        xy.append(x);
        xy.append(y);
        if (i < n_state - 1) {
            append(cir, CNOT(c, a).attr("control")(xy));
            if (equality)
                append(cir, zero_control_(xy, CNOT(c, a)));
            else
                append(cir, zero_control_(y, qor_(x, c, a)));
            continue;
        }
        py::object upper = slice(q_ctr, py::int_(i), py::none());
        py::object g = equality ? zero_control_(x, CNOT(c, a)) : qor_(x, c, a);
        append(cir, apply_qgate(upper, X));
        append(cir, g.attr("control")(upper));
        append(cir, X(y));
        append(cir, TOFFOLI(x, c, a).attr("control")(upper));
        append(cir, X(y));
        append(cir, apply_qgate(upper, X));
    }
    return cir;
}

// ---------------------------------------------------------------------------
// qft_comparator, qft_qubit_comparator

// A new list holding the qubits of a and then those of b.
py::list concat(const py::object& a, const py::object& b) {
    py::list l;
    for (py::handle q : a) l.append(q);
    for (py::handle q : b) l.append(q);
    return l;
}

// The phase unit pi * 2^(1 - width) of a register of `width` qubits.
double phase_unit(long long width) { return M_PI * std::ldexp(1.0, static_cast<int>(1 - width)); }

void check_result_qubit(const py::object& q_cmp) {
    if (length(q_cmp) == 0) throw value_error("q_cmp must hold the result qubit");
}

// Adds `amount` times the phase unit's multiples to each qubit of `reg` between
// a Fourier transform and its inverse: (reg + amount) mod 2^len(reg).
void phase_stage(const py::object& cir, const py::object& reg, double unit, const py::object& amount) {
    append(cir, G("QFT")(reg));
    py::object U1 = G("U1");
    const long long n = length(reg);
    for (long long i = 0; i < n; ++i) {
        py::object q = item(reg, i);
        append(cir, U1(q, mul(mul(py::float_(unit), power(py::int_(2), py::int_(i))), amount)));
    }
    append(cir, G("QFT")(reg).attr("dagger")());
}

py::object qft_comparator(py::object value, py::object q_state, py::object q_cmp, py::object function) {
    refuse_complex(value, "value");
    py::object cir = G("QCircuit")();
    if (equal(function, "seq") || equal(function, "g")) value = add(value, py::int_(1));
    q_cmp = wrap_register(q_cmp);
    q_state = wrap_register(q_state);
    check_result_qubit(q_cmp);
    check_distinct({{"q_state", q_state}, {"q_cmp", q_cmp}});

    const long long n = length(q_state);
    py::list qlist = concat(q_state, q_cmp);
    const long long n_list = static_cast<long long>(qlist.size());

    // The result qubit receives the borrow of x - value, which is x < value only
    // for 0 <= value <= 2^n; beyond either end every register value lies on the
    // same side, as it does at the end itself.
    py::int_ zero(0);
    py::object top = power(py::int_(2), py::int_(n));
    if (compare(value, zero, Py_LT))
        value = zero;
    else if (compare(value, top, Py_GT))
        value = top;
    if (!is_index(value) && !truthy(G("float")(value).attr("is_integer")()))
        throw value_error("value must be a whole number, got " + text_of(value));

    phase_stage(cir, qlist, -phase_unit(n_list), value);
    phase_stage(cir, q_state, phase_unit(n), value);

    if (is_one_of(function, {"s", "seq"})) return cir;
    if (!is_one_of(function, {"g", "geq"})) throw name_error("method is not recognized");
    py::object X = G("X");
    for (py::handle q : q_cmp) append(cir, X(q));
    return cir;
}

// Subtracts (or adds back) the value of `ctl`, plus one if `unit`, on `reg`
// between a Fourier transform and its inverse.
void controlled_phase_stage(const py::object& cir, const py::object& reg, double unit_angle, const py::object& ctl,
                            bool unit) {
    append(cir, G("QFT")(reg));
    py::object U1 = G("U1");
    const long long n = length(reg), m = length(ctl);
    py::list bit_weights;
    for (long long j = 0; j < m; ++j) bit_weights.append(power(py::int_(2), py::int_(j)));
    for (long long j = 0; j < m; ++j)
        for (long long i = 0; i < n; ++i) {
            py::object angle = mul(mul(py::float_(unit_angle), power(py::int_(2), py::int_(i))), bit_weights[j]);
            append(cir, U1(item(reg, i), angle).attr("control")(item(ctl, j)));
        }
    if (unit)
        for (long long i = 0; i < n; ++i)
            append(cir, U1(item(reg, i), mul(py::float_(unit_angle), power(py::int_(2), py::int_(i)))));
    append(cir, G("QFT")(reg).attr("dagger")());
}

py::object qft_qubit_comparator(py::object q_state_1, py::object q_state_2, py::object q_cmp, py::object function) {
    py::object cir = G("QCircuit")();
    q_cmp = wrap_register(q_cmp);
    q_state_1 = wrap_register(q_state_1);
    q_state_2 = wrap_register(q_state_2);
    check_result_qubit(q_cmp);
    check_distinct({{"q_state_1", q_state_1}, {"q_state_2", q_state_2}, {"q_cmp", q_cmp}});

    // The borrow of work - amount marks work < amount only while the amount stays
    // within 2^len(work): the longer register does the arithmetic, so any amount
    // the other one holds fits.
    const bool exchange = length(q_state_1) > length(q_state_2);
    py::object work = exchange ? q_state_1 : q_state_2;
    py::object ctl = exchange ? q_state_2 : q_state_1;
    py::list qlist = concat(work, q_cmp);
    const long long n = length(work);
    const long long n_list = static_cast<long long>(qlist.size());
    py::object target = item(q_cmp, 0);

    // The borrow is q_state_2 < q_state_1 (+1), or, exchanged, q_state_1 < q_state_2 (+1).
    const bool unit = exchange ? is_one_of(function, {"g", "seq"}) : is_one_of(function, {"geq", "s"});
    controlled_phase_stage(cir, qlist, -phase_unit(n_list), ctl, unit);
    controlled_phase_stage(cir, work, phase_unit(n), ctl, unit);

    const bool complement = exchange ? is_one_of(function, {"g", "geq"}) : is_one_of(function, {"s", "seq"});
    if (complement)
        append(cir, G("X")(target));
    else if (!is_one_of(function, {"g", "geq", "s", "seq"}))
        throw name_error("method is not recognized");
    return cir;
}

}  // namespace

TVX_MODULE(Dorvish, m) {
    m.import_from("tarvex3.core", {"QCircuit", "TOFFOLI", "CNOT", "RY", "U1", "X"});
    m.import_as("numpy", "np");
    m.import_star("..plugin");

    m.def("int_comparator", int_comparator,
          {"value", "q_state", "q_anc_cmp", opt("function", "geq"), opt("reuse", false)});
    m.def("interpolation_comparator", interpolation_comparator,
          {"value", "q_state", "q_anc_cmp", opt("function", "g"), opt("reuse", false)});
    m.def("qubit_comparator", qubit_comparator, {"q_state_1", "q_state_2", "q_anc_cmp", opt("function", "geq")});
    m.def("_qor", qor, {"qbit1", "qbit2", "q_res"});
    m.def("_zero_control", zero_control, {"q_ctr", "circuit_input"});
    m.def("qft_comparator", qft_comparator, {"value", "q_state", "q_cmp", opt("function", "geq")});
    m.def("qft_qubit_comparator", qft_qubit_comparator, {"q_state_1", "q_state_2", "q_cmp", opt("function", "geq")});
}

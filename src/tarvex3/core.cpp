// tarvex3.core: the Python face of the tarvex3 engine.
//
// Every engine type is bound here exactly once, as a small CPython type that
// holds its C++ value inline (src/common/native.hpp); the tarvex_alg modules
// import this module and use these types through their Python API. Calls cross
// the boundary once per gate, circuit or run, never once per amplitude or shot.
// Help texts are in core.help.
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <cmath>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit.hpp"
#include "native.hpp"
#include "tarvex3/circuit.hpp"
#include "tarvex3/encode.hpp"
#include "tarvex3/export.hpp"
#include "tarvex3/halvaneir_reader.hpp"
#include "tarvex3/kernels.hpp"
#include "tarvex3/limits.hpp"
#include "tarvex3/pauli.hpp"
#include "tarvex3/raw_result.hpp"
#include "tarvex3/simulator.hpp"
#include "tarvex3/statevector.hpp"

namespace py = pybind11;
using namespace tarvex3;
using tvx::opt;

namespace {

// The values behind the Python objects. A gate is a tarvex3::Op.
struct QCircuit {
    Circuit circ;
};
struct QMeasure {
    Circuit circ;  // measurements only
};
struct QProg {
    Program prog;
};
struct QResult {
    std::shared_ptr<const RunResult> res;
};
struct CPUQVM {
    std::mt19937_64 rng;  // seeded by CPUQVM.__init__
    std::shared_ptr<const RunResult> last;
    std::uint64_t memory_limit = kDefaultMemoryLimit;
    ExecPolicy policy;
};
struct Encoder {
    Circuit circ;
};
struct PyStateVector {
    std::shared_ptr<const StateVector> sv;
};

}  // namespace

TVX_NATIVE(Op);
TVX_NATIVE(QCircuit);
TVX_NATIVE(QMeasure);
TVX_NATIVE(QProg);
TVX_NATIVE(QResult);
TVX_NATIVE(CPUQVM);
TVX_NATIVE(Encoder);
TVX_NATIVE(PyStateVector);
TVX_NATIVE(PauliOperator);

namespace {


// ---------------------------------------------------------------------------
// Conversions of arguments.

// A non-negative integer from any object with __index__ (not a bool); `what`
// names the argument in the errors.
long long to_count(py::handle h, const char* what, long long max, const char* noun) {
    // A bool is an int subclass with __index__, so it is refused explicitly, and the check runs
    // before PyNumber_Index so that a non-integer gets the argument-type error rather than the
    // interpreter's own message.
    if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr())) tvx::raise_arg_type(what, "int", h);
    // PyNumber_Index turns a numpy integer or any other __index__ object into a Python int, so the
    // range checks below read a single type.
    py::object idx = tvx::steal(PyNumber_Index(h.ptr()));
    int overflow = 0;
    // On overflow v is -1 and the flag gives the side: -1 below the range of long long, +1 above
    // it. No Python error is set in that case, so only the flag tells.
    const long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Example: -3 and -(2**70) both give "... must be non-negative, got ...", while 2**70 and max
    // + 1 give "... is too large". The message shows idx, the value after __index__.
    if (overflow < 0 || (overflow == 0 && v < 0))
        throw ValueError(std::string(noun) + " must be non-negative, got " + std::string(py::str(idx)));
    if (overflow > 0 || v > max) throw ValueError(std::string(noun) + " " + std::string(py::str(idx)) + " is too large");
    return v;
}

Qubit to_qubit(py::handle h, const char* what) {
    // The error noun is "qubit address", so a value of -1 reads "qubit address must be
    // non-negative, got -1".
    return static_cast<Qubit>(to_count(h, what, kMaxQubitAddress, "qubit address"));
}

// One address, or any iterable of addresses (list, tuple, range, numpy array).
// The sequence is copied before its items are read, so an item whose
// __index__ changes the caller's list cannot change what is read.
std::vector<Qubit> to_qubits(py::handle h, const char* what) {
    std::vector<Qubit> out;
    // Only a non-bool __index__ object that is not itself a sequence counts as one address. True
    // therefore goes on to PySequence_Tuple, fails there, and gets the "expected a qubit address
    // or a list of them" message.
    if (PyIndex_Check(h.ptr()) && !PyBool_Check(h.ptr()) && !PySequence_Check(h.ptr())) {
        out.push_back(to_qubit(h, what));
        return out;
    }
    // PySequence_Tuple accepts any iterable, so a generator or iterator is consumed here, once.
    PyObject* items = PySequence_Tuple(h.ptr());
    if (!items) {
        // Only a TypeError (not iterable) becomes the message below. Any other error, such as one
        // raised inside the caller's iterator, propagates as it was.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(std::string("expected a qubit address or a list of them, got ") + Py_TYPE(h.ptr())->tp_name);
    }
    py::tuple t = py::reinterpret_steal<py::tuple>(items);
    out.reserve(t.size());
    // Each item passes the same checks as a single address. An empty iterable gives an empty list,
    // and a nested list is refused by to_qubit as a non-int.
    for (py::handle item : t) out.push_back(to_qubit(item, what));
    return out;
}

// A finite angle from any real number; complex numbers of every kind are refused.
double to_angle(py::handle h, const char* gate, const char* what) {
    // as_real refuses complex numbers with a TypeError, which is reported here as an argument-type
    // error naming "float".
    const double d = tvx::as_real(h);
    // -1.0 is also a valid angle, so only PyErr_Occurred tells a failure apart from that value.
    if (d == -1.0 && PyErr_Occurred()) {
        // An OverflowError (an int too large for a double) and other non-TypeError errors pass
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        tvx::raise_arg_type(what, "float", h);
    }
    // NaN and both infinities are refused. For example, RX(0, float("inf")) raises "RX: the angle
    // 'angle' must be a finite number, got inf".
    if (!std::isfinite(d))
        throw ValueError(std::string(gate) + ": the angle '" + what + "' must be a finite number, got " +
                         std::string(py::str(h)));
    return d;
}

// A finite complex number, or nothing when `h` is not a number.
std::optional<cplx> as_scalar(py::handle h, const std::string& what) {
    // Ints and floats are read as well as complex numbers, so a real coefficient becomes a complex
    // one with a zero imaginary part.
    const Py_complex c = PyComplex_AsCComplex(h.ptr());
    // Failure shows as a real part of -1.0 with an error set. A TypeError means "not a number" and
    // gives nullopt, so each caller can return NotImplemented or raise its own message.
    if (c.real == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    // Either part being NaN or infinite is refused, e.g. complex(1, float("nan")) gives "<what>
    // must be a finite number, got (1+nanj)".
    if (!std::isfinite(c.real) || !std::isfinite(c.imag))
        throw ValueError(what + " must be a finite number, got " + std::string(py::str(h)));
    return cplx(c.real, c.imag);
}

std::vector<cplx> to_complex_vector(py::handle data) {
    // forcecast converts lists and arrays of ints, floats or complex values into a contiguous
    // complex128 array. ensure returns a null array instead of raising when conversion fails,
    // which the TypeError below reports.
    auto arr = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(data);
    if (!arr) throw py::type_error("data must be a sequence of real or complex numbers");
    // A scalar converts to zero dimensions and a nested list to two, so both are refused here.
    if (arr.ndim() != 1) throw ValueError("data must be one-dimensional");
    std::vector<cplx> out(static_cast<std::size_t>(arr.shape(0)));
    auto u = arr.unchecked<1>();
    for (py::ssize_t i = 0; i < arr.shape(0); ++i) out[static_cast<std::size_t>(i)] = u(i);
    return out;
}

// ---------------------------------------------------------------------------
// Read-out helpers.

py::list int_list(const QubitList& qs) {
    py::list l(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) l[i] = py::int_(qs[i]);
    return l;
}

py::tuple op_tuple(const Op& op) {
    py::list params;
    // A measurement carries its classical bit where other gates carry angles, so its params list
    // holds one int.
    if (op.kind == GateKind::MEASURE) {
        params.append(py::int_(op.cbit));
    } else {
        // Only the first gate_param_count entries of op.params are shown; U2, for example, shows
        // two floats, phi and lam.
        for (int i = 0; i < gate_param_count(op.kind); ++i) params.append(py::float_(op.params[std::size_t(i)]));
    }
    // The tuple is (name, targets, controls, params, dagger). A gate built as CNOT(0, 1) has
    // targets [1] and controls [0], since its kind is X with one control.
    return py::make_tuple(py::str(gate_name(op.kind)), int_list(op.targets), int_list(op.controls), params,
                          py::bool_(op.dagger));
}

py::list operations(const Circuit& c) {
    // The list is pre-sized and filled by index, one tuple per operation, in circuit order.
    py::list out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = op_tuple(c.ops()[i]);
    return out;
}

py::list range_list(int n) {
    // std::max keeps a negative count from turning into a huge size_t; such a count yields an
    // empty list.
    py::list l(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) l[static_cast<std::size_t>(i)] = py::int_(i);
    return l;
}

// A gate, circuit or program as a circuit (what a state vector evolves through).
Circuit as_circuit(py::handle h, const char* what) {
    // The circuit is returned by value, so the caller's QCircuit is copied and later changes to it
    // do not reach the result.
    if (tvx::is_instance<QCircuit>(h)) return tvx::unwrap<QCircuit>(h, what).circ;
    if (tvx::is_instance<Op>(h)) {
        Circuit c;
        c.append(tvx::unwrap<Op>(h, what));
        return c;
    }
    // A program contributes only its circuit, not its declared qubit count; state_evolve checks
    // the addresses against the state itself.
    if (tvx::is_instance<QProg>(h)) return tvx::unwrap<QProg>(h, what).prog.circuit();
    tvx::raise_arg_type(what, "QCircuit, QGate or QProg", h);
}

// What a picture or an export shows: a program with its sizes, or a circuit.
const Circuit& drawable(py::handle h, int& n_qubits, int& n_cbits) {
    // A program gives its declared sizes, so qubits that no gate uses still get a line in the
    // picture or export.
    if (tvx::is_instance<QProg>(h)) {
        const Program& p = tvx::unwrap<QProg>(h, "prog").prog;
        n_qubits = p.n_qubits();
        n_cbits = p.n_cbits();
        return p.circuit();
    }
    if (tvx::is_instance<QCircuit>(h)) {
        const Circuit& c = tvx::unwrap<QCircuit>(h, "prog").circ;
        // A circuit has no declared size, so its sizes are one past the highest addresses used:
        // gates on qubits 0 and 3 give 4 lines.
        n_qubits = c.max_qubit() + 1;
        n_cbits = c.max_cbit() + 1;
        return c;
    }
    tvx::raise_arg_type("prog", "QProg or QCircuit", h);
}

// The default width of 100 is the same as draw_qprog's default line_length.
std::string picture(const Circuit& c, int n_qubits, int line_length = 100) { return draw_text(c, n_qubits, line_length); }

// ---------------------------------------------------------------------------
// Gates. Building a circuit costs one factory call and one `<<` per gate, so
// the factories bind straight into an operation and `<<` is a type slot.

// One gate factory: its controls come first, then its targets, then its
// angles. The engine's gate table gives the number of targets and angles.
struct GateSpec {
    const char* name;
    GateKind kind;
    // Leading arguments that become controls: 1 for CNOT, CZ and CR, and 2 for TOFFOLI. Each of
    // these shares the GateKind of its uncontrolled base gate.
    int n_controls;
    // The Python parameter names in call order: controls, then targets, then angles. Only the
    // first n_controls + n_targets + n_params entries are used.
    std::array<const char*, 5> arg_names;
};

// The table has static storage, which matters because each factory lambda keeps a reference to its
// entry for the life of the module.
const GateSpec kGateSpecs[] = {
    {"H", GateKind::H, 0, {"qubit"}},
    {"X", GateKind::X, 0, {"qubit"}},
    {"Y", GateKind::Y, 0, {"qubit"}},
    {"Z", GateKind::Z, 0, {"qubit"}},
    {"I", GateKind::I, 0, {"qubit"}},
    {"S", GateKind::S, 0, {"qubit"}},
    {"T", GateKind::T, 0, {"qubit"}},
    {"U1", GateKind::U1, 0, {"qubit", "lam"}},
    {"U2", GateKind::U2, 0, {"qubit", "phi", "lam"}},
    {"U3", GateKind::U3, 0, {"qubit", "theta", "phi", "lam"}},
    {"RX", GateKind::RX, 0, {"qubit", "angle"}},
    {"RY", GateKind::RY, 0, {"qubit", "angle"}},
    {"RZ", GateKind::RZ, 0, {"qubit", "angle"}},
    {"CNOT", GateKind::X, 1, {"control", "target"}},
    {"CZ", GateKind::Z, 1, {"control", "target"}},
    {"CR", GateKind::U1, 1, {"control", "target", "angle"}},
    {"SWAP", GateKind::SWAP, 0, {"qubit1", "qubit2"}},
    {"TOFFOLI", GateKind::X, 2, {"control1", "control2", "target"}},
};

void def_gate_factory(tvx::Module& m, const GateSpec& spec) {
    const GateInfo& gate = gate_info(spec.kind);
    // n counts the Python arguments. For CR: 1 control + 1 target + 1 angle = 3, named control,
    // target and angle.
    const int n = spec.n_controls + gate.n_targets + gate.n_params;
    std::vector<tvx::Param> params;
    for (int i = 0; i < n; ++i) params.emplace_back(spec.arg_names[std::size_t(i)]);
    // Arguments arrive as the array v in signature order, and s[i].name is argument i's name, so
    // every error names the argument the caller passed.
    m.def_body(spec.name, std::move(params), [&spec, &gate](py::object* v, const tvx::Signature& s) {
        Op op;
        op.kind = spec.kind;
        int i = 0;
        for (; i < spec.n_controls; ++i) op.controls.push_back(to_qubit(v[i], s[i].name));
        for (int j = 0; j < gate.n_targets; ++j, ++i) op.targets.push_back(to_qubit(v[i], s[i].name));
        for (int j = 0; j < gate.n_params; ++j, ++i) op.params[std::size_t(j)] = to_angle(v[i], spec.name, s[i].name);
        // The finished op goes through the engine's validate_op before it becomes a Python object,
        // so an error surfaces at the factory call itself.
        validate_op(op);
        return tvx::wrap_native(std::move(op));
    });
}

// BARRIER accepts a single address or any iterable of them, read through to_qubits.
Op barrier(py::object qubits) { return make_barrier(to_qubits(qubits, "qubits")); }

Op gate_dagger(Op& g) {
    // The result is a copy, and the caller's gate is unchanged. A barrier keeps its flag; for
    // other gates, applying dagger twice restores the original flag.
    Op op = g;
    if (op.kind != GateKind::BARRIER) op.dagger = !op.dagger;
    return op;
}

Op gate_control(Op& g, py::object qubits) {
    Circuit c;
    c.append(g);
    // Controls are added through Circuit::controlled on a one-gate circuit and the op is taken
    // back out, so gates and circuits gain controls by the same rule.
    return c.controlled(to_qubits(qubits, "qubits")).ops()[0];
}

py::list gate_operations(Op& g) {
    py::list l;
    l.append(op_tuple(g));
    return l;
}

std::string plural(std::size_t n, const char* word) {
    // For example, plural(1, "qubit") gives "1 qubit", while plural(0, "qubit") gives "0 qubits".
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string qubit_text(const QubitList& qs) {
    std::string s;
    // {0, 2} gives "[0, 2]", and an empty list gives "[]".
    for (Qubit q : qs) s += (s.empty() ? "" : ", ") + std::to_string(q);
    return "[" + s + "]";
}

std::string gate_repr(Op& g) {
    // Gives for example "<QGate NAME.dagger() on [1] controlled by [0]>", where the "controlled
    // by" part appears only when the gate has controls.
    std::string s = std::string("<QGate ") + gate_name(g.kind) + (g.dagger ? ".dagger()" : "") + " on " +
                    qubit_text(g.targets);
    if (!g.controls.empty()) s += " controlled by " + qubit_text(g.controls);
    return s + ">";
}

std::string gate_str(Op& g) {
    Circuit c;
    c.append(g);
    // The gate is drawn as a one-gate circuit, with lines up to its highest address.
    return picture(c, c.max_qubit() + 1);
}

// ---------------------------------------------------------------------------
// Measurement, circuits and programs.

QMeasure measure(py::object qubit, py::object cbit) {
    // qubit and cbit are read by the same rules, so each can be one address or a list, and they
    // pair by position.
    const std::vector<Qubit> qs = to_qubits(qubit, "qubit"), cs = to_qubits(cbit, "cbit");
    // measure([0, 1], [0]) is refused with "got 2 qubits and 1 bits".
    if (qs.size() != cs.size())
        throw ValueError("measure needs as many classical bits as qubits, got " + std::to_string(qs.size()) +
                         " qubits and " + std::to_string(cs.size()) + " bits");
    QMeasure out;
    // One MEASURE op per pair, in the order given: measure([0, 1], [1, 0]) stores qubit 0 in bit 1
    // and qubit 1 in bit 0.
    for (std::size_t i = 0; i < qs.size(); ++i) out.circ.append(make_measure(qs[i], cs[i]));
    return out;
}

py::list measure_operations(QMeasure& q) { return operations(q.circ); }

QCircuit new_circuit() { return QCircuit{}; }
// dagger builds a new circuit; the caller's circuit is unchanged.
QCircuit circuit_dagger(QCircuit& c) { return QCircuit{c.circ.dagger()}; }
QCircuit circuit_control(QCircuit& c, py::object qubits) {
    return QCircuit{c.circ.controlled(to_qubits(qubits, "qubits"))};
}
py::list circuit_operations(QCircuit& c) { return operations(c.circ); }
std::size_t circuit_size(QCircuit& c) { return c.circ.size(); }
std::string circuit_str(QCircuit& c) { return picture(c.circ, c.circ.max_qubit() + 1); }
std::string circuit_repr(QCircuit& c) {
    // Gives for example "<QCircuit of 3 operations on 2 qubits>", where the qubit count is one
    // past the highest address used.
    return "<QCircuit of " + plural(c.circ.size(), "operation") + " on " +
           plural(static_cast<std::size_t>(c.circ.max_qubit() + 1), "qubit") + ">";
}

QProg new_prog(py::object n) {
    // Without n the program starts from Program's default sizes. With n, the count is bounded like
    // a qubit address.
    if (n.is_none()) return QProg{};
    return QProg{Program(static_cast<int>(to_count(n, "n", kMaxQubitAddress, "the number of qubits")))};
}
// Lists 0 to n-1 for the program's qubit count, not only the addresses its gates use.
py::list prog_qubits(QProg& p) { return range_list(p.prog.n_qubits()); }
py::list prog_cbits(QProg& p) { return range_list(p.prog.n_cbits()); }
py::list prog_operations(QProg& p) { return operations(p.prog.circuit()); }
std::string prog_str(QProg& p) { return picture(p.prog.circuit(), p.prog.n_qubits()); }
std::string prog_repr(QProg& p) {
    std::size_t measurements = 0;
    // A bool adds as 0 or 1, so this counts measurements. Every other op, barriers included, is
    // reported as a gate.
    for (const Op& op : p.prog.circuit().ops()) measurements += op.kind == GateKind::MEASURE;
    return "<QProg of " + plural(static_cast<std::size_t>(p.prog.n_qubits()), "qubit") + ", " +
           plural(p.prog.circuit().size() - measurements, "gate") + ", " + plural(measurements, "measurement") + ">";
}

// `circuit << x` and `prog << x`: append in place and return the left operand.
template <class F>
PyObject* guarded(F&& body) {
    // Slot functions are called by the interpreter directly, so no C++ exception may leave them.
    // Any exception is turned into the matching Python exception, and NULL signals it.
    try {
        return body();
    } catch (...) {
        tvx::raise_as_python();
        return nullptr;
    }
}

PyObject* circuit_lshift(PyObject* self, PyObject* x) {
    // Returning NotImplemented when self is not a QCircuit lets the interpreter try the other
    // operand, e.g. for `5 << circuit`.
    if (!tvx::is_instance<QCircuit>(self)) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject* {
        Circuit& c = tvx::unwrap<QCircuit>(self, "self").circ;
        // A QMeasure or a QProg is refused here; only programs take measurements.
        if (tvx::is_instance<Op>(x))
            c.append(tvx::unwrap<Op>(x, "x"));
        else if (tvx::is_instance<QCircuit>(x))
            c.append(tvx::unwrap<QCircuit>(x, "x").circ);
        else
            throw py::type_error(std::string("a QCircuit takes gates and circuits, not ") + Py_TYPE(x)->tp_name);
        // The slot must return a new reference. Returning self with an added reference lets `c <<
        // g << h` chain onto the same circuit.
        Py_INCREF(self);
        return self;
    });
}

PyObject* prog_lshift(PyObject* self, PyObject* x) {
    // As for circuits, NotImplemented hands the other operand its turn. Here measurements and
    // whole programs are accepted besides gates and circuits.
    if (!tvx::is_instance<QProg>(self)) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject* {
        Program& p = tvx::unwrap<QProg>(self, "self").prog;
        if (tvx::is_instance<Op>(x))
            p.append(tvx::unwrap<Op>(x, "x"));
        else if (tvx::is_instance<QCircuit>(x))
            p.append(tvx::unwrap<QCircuit>(x, "x").circ);
        else if (tvx::is_instance<QMeasure>(x))
            p.append(tvx::unwrap<QMeasure>(x, "x").circ);
        else if (tvx::is_instance<QProg>(x))
            p.append(tvx::unwrap<QProg>(x, "x").prog);
        else
            throw py::type_error(std::string("a QProg takes gates, circuits, programs and measurements, not ") +
                                 Py_TYPE(x)->tp_name);
        Py_INCREF(self);
        return self;
    });
}

std::string draw_qprog(py::object prog, py::object path, py::object line_length) {
    int nq = 0, nc = 0;
    const Circuit& c = drawable(prog, nq, nc);
    // line_length may be any int from 0 to 2**20, a range in which the cast to int is exact.
    const long long width = to_count(line_length, "line_length", 1 << 20, "line_length");
    std::string pic = picture(c, nq, static_cast<int>(width));
    if (!path.is_none()) {
        // Written as Python's open() writes: path-like objects, its errors.
        py::object f = tvx::global("open")(path, "wb");
        // The file is closed before the error is rethrown, so a failed write does not leave it
        // open.
        try {
            f.attr("write")(py::bytes(pic));
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    // The picture is returned whether or not it was also written to a file.
    return pic;
}

std::string convert_qprog_to_halvaneir(py::object prog) {
    int nq = 0, nc = 0;
    // Sizes come from drawable: a program exports its declared counts, and a circuit one past its
    // highest addresses.
    const Circuit& c = drawable(prog, nq, nc);
    return to_halvaneir(c, nq, nc);
}

QProg convert_halvaneir_to_qprog(py::str text) {
    Py_ssize_t size = 0;
    // The fast path reads the string's cached UTF-8 buffer without copying it.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return QProg{read_halvaneir(std::string_view(utf8, static_cast<std::size_t>(size)))};
    // Only the encoding failure of a lone surrogate is recovered; any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    // A lone surrogate has no UTF-8 form: passed through as it stands, the
    // reader refuses it with its line.
    py::object bytes = tvx::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return QProg{read_halvaneir(std::string_view(PyBytes_AS_STRING(bytes.ptr()),
                                                 static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))))};
}

// ---------------------------------------------------------------------------
// Simulation and results.

const RunResult& result_of(QResult& q) { return *q.res; }

std::vector<Qubit> addresses_or_default(const RunResult& r, const py::object& qubits) {
    // With no qubits given, the result's own default addresses are used. A given list keeps the
    // caller's order when passed on.
    if (qubits.is_none()) return r.default_addresses();
    std::vector<Qubit> qs = to_qubits(qubits, "qubits");
    std::vector<Qubit> sorted = qs;
    // A copy is sorted only to find repeats, so [2, 0, 2] is refused while [2, 0] keeps its order.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw ValueError("qubits: an address is listed twice");
    return qs;
}

// Result dictionaries are built directly: keys over the listed addresses, in
// ascending order of their integer value.
py::dict get_prob_dict(QResult& q, py::object qubits) {
    const RunResult& r = result_of(q);
    const std::vector<Qubit> qs = addresses_or_default(r, qubits);
    py::dict d;
    const int w = static_cast<int>(qs.size());
    // An unmeasured run holds exact probabilities, so every outcome appears, zeros included. A
    // measured run's dictionary holds what frequencies returns.
    if (!r.measured) {
        // Passing the dictionary's per-entry cost lets the marginal be refused against the memory
        // limit before any of the 2^k entries is built.
        const std::vector<double> m = r.marginal(qs, tvx::dict_entry_bytes(qs.size()));
        // Index v is the outcome's integer value, written by bit_string at width w, so keys come
        // in ascending value order.
        for (std::size_t v = 0; v < m.size(); ++v) d[py::str(bit_string(v, w))] = py::float_(m[v]);
    } else {
        for (const auto& [v, f] : r.frequencies(qs)) d[py::str(bit_string(v, w))] = py::float_(f);
    }
    return d;
}

py::list get_prob_list(QResult& q, py::object qubits) {
    const RunResult& r = result_of(q);
    // Goes through marginal whether the run was measured or not, with entries priced at
    // kListEntryBytes.
    const std::vector<double> m = r.marginal(addresses_or_default(r, qubits), tvx::kListEntryBytes);
    py::list l(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) l[i] = py::float_(m[i]);
    return l;
}

// Whether a dictionary of every outcome over the addresses, zeros included,
// fits the memory limit (the Skyvane client lists measured outcomes so).
void check_prob_dict(QResult& q, py::object qubits) {
    const RunResult& r = result_of(q);
    const std::size_t k = addresses_or_default(r, qubits).size();
    // Builds nothing: it only raises when a table of 2^k outcomes at dictionary cost would exceed
    // the limit.
    r.check_read_out(k, tvx::dict_entry_bytes(k));
}

py::dict get_counts(QResult& q) {
    const RunResult& r = result_of(q);
    py::dict d;
    const int w = static_cast<int>(r.cbits.size());
    // Keys are written at a width equal to the number of measured classical bits; values are shot
    // counts.
    for (const auto& [pattern, k] : r.counts) d[py::str(bit_string(pattern, w))] = py::int_(k);
    return d;
}

// Each simulator samples from its own stream. Reading the system's entropy
// source for every simulator would cost more than a small run, so one
// generator seeded from it once seeds them all.
std::string result_repr(QResult& q) {
    const RunResult& r = result_of(q);
    // Gives for example "<QResult: 100 shots over 2 measured bits, 3 outcomes seen>" for a
    // measured run.
    if (!r.measured) return "<QResult: exact probabilities of " + plural(static_cast<std::size_t>(r.n_qubits), "qubit") + ">";
    return "<QResult: " + plural(static_cast<std::size_t>(r.shots), "shot") + " over " +
           plural(r.cbits.size(), "measured bit") + ", " + plural(r.counts.size(), "outcome") + " seen>";
}

// The run's raw outcome and back: what a result is made of, for carrying it
// between processes (the job service ships results this way). The engine
// encodes the probabilities and checks every part that comes back; here the
// parts are only moved between Python values and the engine's RawResult.
py::dict result_raw(QResult& q) {
    const RunResult& r = result_of(q);
    py::dict d;
    d["n_qubits"] = r.n_qubits;
    d["shots"] = r.shots;
    d["measured"] = r.measured;
    // Probabilities travel as bytes only for an unmeasured run. The cbits, qubit_cbit and counts
    // lists are always written, even when empty.
    if (!r.measured) d["probs"] = py::bytes(probs_to_bytes(r.probs));
    py::list cbits, qubit_cbit, counts;
    for (std::int32_t c : r.cbits) cbits.append(c);
    // Each measured qubit and its bit travel as a (qubit, cbit) tuple.
    for (const auto& [qb, c] : r.qubit_cbit) qubit_cbit.append(py::make_tuple(qb, c));
    for (const auto& [pattern, k] : r.counts) counts.append(py::make_tuple(pattern, k));
    d["cbits"] = cbits;
    d["qubit_cbit"] = qubit_cbit;
    d["counts"] = counts;
    return d;
}

// An int as the engine reads it: a value beyond 64 bits stands as -1, which every range refuses.
std::int64_t raw_int(PyObject* v, const std::string& what) {
    // Only an exact int is accepted, so a bool, a float or an int subclass is malformed. An exact
    // int cannot fail otherwise, so overflow is the only case checked.
    if (!PyLong_CheckExact(v)) malformed_result(what + " is not an int");
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    return overflow ? -1 : x;
}

// The list or tuple under `key` (nullptr when it is missing). Read through the
// dict's own storage, so nothing of the caller's runs while the parts are read.
PyObject* raw_list(PyObject* d, const char* key) {
    // PyDict_GetItemString gives a borrowed reference or NULL, and the caller's dict keeps the
    // object alive while it is read.
    PyObject* v = PyDict_GetItemString(d, key);
    // Lists and tuples both pass, so PySequence_Fast_GET_SIZE and GET_ITEM can index them in
    // place.
    if (v != nullptr && !PyList_Check(v) && !PyTuple_Check(v)) malformed_result(std::string("'") + key + "' is not a list");
    return v;
}

std::vector<std::pair<std::int64_t, std::int64_t>> raw_pairs(PyObject* d, const char* key) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    PyObject* list = raw_list(d, key);
    if (list == nullptr) return out;
    const std::string what = std::string("'") + key + "'";
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(list); ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(list, i);
        // Each item must be a list or tuple of exactly two exact ints: [(0, 5), [3, 2]] is read,
        // while [(0, 5, 1)] is malformed.
        if ((!PyList_Check(pair) && !PyTuple_Check(pair)) || PySequence_Fast_GET_SIZE(pair) != 2)
            malformed_result(what + " holds something else than pairs");
        // first is read in its own statement so the two ints are read in order, since the order in
        // which emplace_back's arguments are evaluated is unspecified.
        const std::int64_t first = raw_int(PySequence_Fast_GET_ITEM(pair, 0), what);
        out.emplace_back(first, raw_int(PySequence_Fast_GET_ITEM(pair, 1), what));
    }
    return out;
}

QResult result_from_raw_dict(py::object raw) {
    // A dict subclass passes too, but its items are read from the dict's storage, so an overridden
    // __getitem__ is never called.
    if (!PyDict_Check(raw.ptr())) tvx::raise_arg_type("raw", "dict", raw);
    PyObject* d = raw.ptr();
    // Keys read through field are required, and a missing one is reported by name.
    auto field = [d](const char* key) {
        PyObject* v = PyDict_GetItemString(d, key);
        if (v == nullptr) malformed_result(std::string("no '") + key + "'");
        return v;
    };
    RawResult parts;
    // Ranges are judged by result_from_raw; a value beyond 64 bits arrives as -1.
    parts.n_qubits = raw_int(field("n_qubits"), "'n_qubits'");
    parts.shots = raw_int(field("shots"), "'shots'");
    PyObject* measured = PyDict_GetItemString(d, "measured");
    // Only True or False is accepted; 1 or 0 is malformed here.
    if (measured == nullptr || !PyBool_Check(measured)) malformed_result("'measured' is not a bool");
    parts.measured = measured == Py_True;
    if (!parts.measured) {
        PyObject* probs = PyDict_GetItemString(d, "probs");
        if (probs == nullptr || !PyBytes_Check(probs)) malformed_result("'probs' are not bytes");
        // The view points into the bytes object held by the caller's dict. It stays valid because
        // result_from_raw uses it before this function returns.
        parts.probs = std::string_view(PyBytes_AS_STRING(probs), static_cast<std::size_t>(PyBytes_GET_SIZE(probs)));
    } else {
        // For a measured result each list may be absent, which gives empty parts. For an
        // unmeasured one they are not read at all.
        if (PyObject* cbits = raw_list(d, "cbits"))
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(cbits); ++i)
                parts.cbits.push_back(raw_int(PySequence_Fast_GET_ITEM(cbits, i), "'cbits'"));
        parts.qubit_cbit = raw_pairs(d, "qubit_cbit");
        parts.counts = raw_pairs(d, "counts");
    }
    return QResult{std::make_shared<RunResult>(tarvex3::result_from_raw(parts))};
}

// What running `prog` gives in raw form: its number of qubits and whether it is
// measured (counts) or not (all 2^n probabilities), known before it runs.
py::tuple raw_shape(QProg& prog) { return py::make_tuple(prog.prog.n_qubits(), prog.prog.circuit().has_measure()); }

CPUQVM new_vm() {
    // A function-local static, seeded only on the first call. Every later simulator takes its next
    // value as a seed, which vm_seed can replace.
    static std::mt19937_64 seeds{std::random_device{}()};
    CPUQVM vm;
    vm.rng.seed(seeds());
    return vm;
}

// Amplitude updates a run of `c` on n qubits costs, roughly: every gate once,
// and every shot again when measurements stand in the middle.
double run_work(const Circuit& c, int n, long long shots) {
    // For 9 ops on 10 qubits: 10 × 1024 = 10240. With measurements and 99 shots this is ×100, i.e.
    // 1024000. The +1 terms keep an empty circuit or zero shots from costing nothing.
    return static_cast<double>(c.size() + 1) * std::ldexp(1.0, n) * (c.has_measure() ? double(shots + 1) : 1.0);
}

void vm_run(CPUQVM& vm, QProg& prog, py::object shots_obj) {
    // Shots are bounded by 2^31 − 1, so the cast to int below keeps the value; zero is allowed.
    const long long shots = to_count(shots_obj, "shots", (1LL << 31) - 1, "the number of shots");
    const Program& p = prog.prog;
    const double work = run_work(p.circuit(), p.n_qubits(), shots);
    // The caller's program may change while the lock is released: run a copy then.
    const Program copy = work < tvx::kReleaseWork ? Program() : p;
    const Program& what = work < tvx::kReleaseWork ? p : copy;
    // The lambda touches no Python object, since the lock may be released while it runs. vm.last
    // is assigned only after it returns, so a failed run keeps the previous result.
    vm.last = tvx::engine_work(work, [&] {
        return std::make_shared<RunResult>(run_program(what, static_cast<int>(shots), vm.rng, vm.policy, vm.memory_limit));
    });
}

QResult vm_result(CPUQVM& vm) {
    if (!vm.last) throw py::value_error("no program has been run yet");
    return QResult{vm.last};
}

std::uint64_t vm_memory_limit(CPUQVM& vm) { return vm.memory_limit; }
void vm_set_memory_limit(CPUQVM& vm, py::object v) {
    // Any int from 0 to LLONG_MAX is accepted, a range in which the cast to uint64 is exact.
    vm.memory_limit = static_cast<std::uint64_t>(to_count(v, "memory_limit", LLONG_MAX, "memory_limit"));
}
bool vm_fusion(CPUQVM& vm) { return vm.policy.fusion; }
// Any object is accepted and read by its truth value, as `if v:` would read it.
void vm_set_fusion(CPUQVM& vm, py::object v) { vm.policy.fusion = tvx::truthy(v); }
int vm_threads(CPUQVM& vm) { return vm.policy.threads; }
void vm_set_threads(CPUQVM& vm, py::object v) {
    // Bounded from 0 to kMaxThreads by to_count.
    vm.policy.threads = static_cast<int>(to_count(v, "threads", kMaxThreads, "threads"));
}
std::string vm_repr(CPUQVM& vm) {
    return "<CPUQVM threads=" + std::to_string(vm.policy.threads) + " fusion=" + (vm.policy.fusion ? "True" : "False") +
           " memory_limit=" + std::to_string(vm.memory_limit) + (vm.last ? " (has a result)>" : ">");
}
void vm_seed(CPUQVM& vm, py::object seed) {
    // The stored result is kept; only later runs draw from the reseeded stream.
    vm.rng.seed(static_cast<std::uint64_t>(to_count(seed, "seed", LLONG_MAX, "seed")));
}

// ---------------------------------------------------------------------------
// Encoding and state vectors.

Encoder new_encoder() { return Encoder{}; }
void encoder_amplitude_encode(Encoder& e, py::object qubits, py::object data) {
    const std::vector<Qubit> targets = to_qubits(qubits, "qubits");  // checked before the data, in argument order
    // e.circ is replaced only when amplitude_encode returns, so if it throws, the previous circuit
    // stays.
    e.circ = ::tarvex3::amplitude_encode(targets, to_complex_vector(data));
}
QCircuit encoder_circuit(Encoder& e) { return QCircuit{e.circ}; }

PyStateVector new_state(py::object n, py::object memory_limit) {
    const int qubits = static_cast<int>(to_count(n, "n", kMaxQubitAddress, "the number of qubits"));
    // The limit defaults to kDefaultMemoryLimit, the same default a simulator starts with.
    const auto limit = static_cast<std::uint64_t>(to_count(memory_limit, "memory_limit", LLONG_MAX, "memory_limit"));
    return PyStateVector{std::make_shared<StateVector>(qubits, limit)};
}

PyStateVector state_evolve(PyStateVector& s, py::object circuit) {
    // The circuit is copied out first, so its content is fixed before any work begins.
    const Circuit c = as_circuit(circuit, "circuit");
    check_fits(c.max_qubit(), s.sv->n_qubits());
    // Costed as an unmeasured run: (ops + 1) × 2^n amplitude updates.
    return tvx::engine_work(run_work(c, s.sv->n_qubits(), 0), [&] {
        // The new state starts as a copy of this one, so the original object and anyone sharing it
        // see no change.
        auto out = std::make_shared<StateVector>(*s.sv);
        out->apply(c);
        return PyStateVector{std::move(out)};
    });
}

std::string state_repr(PyStateVector& s) { return "<StateVector of " + plural(static_cast<std::size_t>(s.sv->n_qubits()), "qubit") + ">"; }

py::array state_ndarray(PyStateVector& s) {
    // A fresh complex128 array of dim() entries receives a copy, so writing to it never reaches
    // the state.
    py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(s.sv->dim()));
    std::copy(s.sv->data(), s.sv->data() + s.sv->dim(), a.mutable_data());
    return std::move(a);
}

// ---------------------------------------------------------------------------
// Pauli operators. Arithmetic with an operand of another kind returns
// NotImplemented, so the interpreter tries the other operand or raises its
// own TypeError.

PauliOperator new_pauli(py::object terms) {
    // With no terms given, the operator is empty.
    if (terms.is_none()) return PauliOperator();
    if (!PyDict_Check(terms.ptr())) tvx::raise_arg_type("terms", "dict", terms);
    std::vector<std::pair<std::string, cplx>> items;
    for (auto item : py::reinterpret_borrow<py::dict>(terms)) {
        // Keys must be str objects; what the text means is judged by PauliOperator's constructor.
        if (!PyUnicode_Check(item.first.ptr())) throw py::type_error("Pauli term keys must be strings such as \"Z0 Z1\"");
        const std::string key = py::str(item.first);
        const std::string what = "the coefficient of '" + key + "'";
        // Ints, floats and complex values all become complex coefficients. NaN or infinity raises
        // ValueError, and a non-number raises TypeError.
        const std::optional<cplx> c = as_scalar(item.second, what);
        if (!c)
            throw py::type_error(what + " must be a number, not " + std::string(Py_TYPE(item.second.ptr())->tp_name));
        items.emplace_back(key, *c);
    }
    return PauliOperator(items);
}

py::dict pauli_terms(PauliOperator& p) {
    py::dict d;
    for (const auto& [key, c] : p.text_terms()) d[py::str(key)] = py::cast(c);
    return d;
}

py::object pauli_add(PauliOperator& a, py::object b) {
    // reinterpret_borrow adds a reference to the NotImplemented singleton, as returning it
    // requires.
    if (!tvx::is_instance<PauliOperator>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return tvx::wrap_native(a + tvx::unwrap<PauliOperator>(b, "other"));
}
py::object pauli_iadd(py::object self, py::object b) {
    if (!tvx::is_instance<PauliOperator>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // Changes self in place and returns the same object, so after `p += q` every holder of p sees
    // the sum.
    tvx::unwrap<PauliOperator>(self, "self") += tvx::unwrap<PauliOperator>(b, "other");
    return self;
}
py::object pauli_sub(PauliOperator& a, py::object b) {
    if (!tvx::is_instance<PauliOperator>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return tvx::wrap_native(a - tvx::unwrap<PauliOperator>(b, "other"));
}
// Negation is scaling by −1.
PauliOperator pauli_neg(PauliOperator& a) { return a * cplx(-1, 0); }
py::object pauli_rmul(PauliOperator& a, py::object b) {
    const std::optional<cplx> s = as_scalar(b, "the factor");
    // A non-number gives NotImplemented. A NaN or infinite factor raises ValueError instead,
    // because as_scalar checks finiteness.
    if (!s) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return tvx::wrap_native(a * *s);
}
py::object pauli_mul(PauliOperator& a, py::object b) {
    // Two operators multiply as operators. Anything else is tried as a scalar, so p * 2 and 2 * p
    // both scale.
    if (tvx::is_instance<PauliOperator>(b)) return tvx::wrap_native(a * tvx::unwrap<PauliOperator>(b, "other"));
    return pauli_rmul(a, b);
}
std::string pauli_str(PauliOperator& p) { return p.to_string(); }
std::string pauli_repr(PauliOperator& p) { return "PauliOperator(" + p.to_string() + ")"; }

// ---------------------------------------------------------------------------
// Kernel sets, private: the tests run the kernel and fusion tests on each.

py::str select_kernels(py::str name) {
    const std::string want = name;
    // The name is matched against each set's name, Auto included. The returned name is that of the
    // set select returns, not an echo of the request.
    for (kernels::KernelSet set : {kernels::KernelSet::Portable, kernels::KernelSet::Avx2, kernels::KernelSet::Avx512,
                                   kernels::KernelSet::Auto})
        if (want == kernels::kernel_set_name(set)) return py::str(kernels::kernel_set_name(kernels::select(set)));
    throw ValueError("unknown kernel set '" + want + "': expected 'portable', 'avx2', 'avx512' or 'auto'");
}

py::str active_kernels() { return py::str(kernels::kernel_set_name(kernels::active())); }

}  // namespace

TVX_MODULE(core, m) {
    // ---------------------------------------------------------------- gates
    tvx::NativeClass<Op>(m, "QGate", false)
        .def("dagger", gate_dagger, {"self"})
        .def("control", gate_control, {"self", "qubits"})
        .def("operations", gate_operations, {"self"})
        .def("__str__", gate_str, {"self"})
        .def("__repr__", gate_repr, {"self"});
    // Each spec becomes a module-level function named after it, e.g. CNOT(control, target).
    for (const GateSpec& spec : kGateSpecs) def_gate_factory(m, spec);
    m.def("BARRIER", barrier, {"qubits"});

    // ---------------------------------------------------------------- measurement
    tvx::NativeClass<QMeasure>(m, "QMeasure", false).def("operations", measure_operations, {"self"});
    m.def("measure", measure, {"qubit", "cbit"});

    // ---------------------------------------------------------------- circuits and programs
    static const PyType_Slot circuit_slots[] = {{Py_nb_lshift, reinterpret_cast<void*>(circuit_lshift)}, {0, nullptr}};
    // circuit_lshift is installed as the type's nb_lshift slot rather than as a method, so `<<`
    // dispatches with no method lookup.
    tvx::NativeClass<QCircuit>(m, "QCircuit", true, circuit_slots)
        .def_init(new_circuit, {"self"})
        .def("dagger", circuit_dagger, {"self"})
        .def("control", circuit_control, {"self", "qubits"})
        .def("operations", circuit_operations, {"self"})
        .def("size", circuit_size, {"self"})
        .def("__str__", circuit_str, {"self"})
        .def("__repr__", circuit_repr, {"self"});

    // The {0, nullptr} entry ends the slot list, as PyType_Slot arrays require.
    static const PyType_Slot prog_slots[] = {{Py_nb_lshift, reinterpret_cast<void*>(prog_lshift)}, {0, nullptr}};
    tvx::NativeClass<QProg>(m, "QProg", true, prog_slots)
        .def_init(new_prog, {"self", opt("n")})
        .def("qubits", prog_qubits, {"self"})
        .def("cbits", prog_cbits, {"self"})
        .def("operations", prog_operations, {"self"})
        .def("__str__", prog_str, {"self"})
        .def("__repr__", prog_repr, {"self"});

    // line_length defaults to 100, matching picture's default width.
    m.def("draw_qprog", draw_qprog, {"prog", opt("path"), opt("line_length", 100)});
    m.def("convert_qprog_to_halvaneir", convert_qprog_to_halvaneir, {"prog"});
    m.def("convert_halvaneir_to_qprog", convert_halvaneir_to_qprog, {tvx::Param("text", tvx::Str)});

    // ---------------------------------------------------------------- simulation
    tvx::NativeClass<QResult>(m, "QResult", false)
        .def("get_prob_dict", get_prob_dict, {"self", opt("qubits")})
        .def("get_prob_list", get_prob_list, {"self", opt("qubits")})
        .def("get_counts", get_counts, {"self"})
        .def("_check_prob_dict", check_prob_dict, {"self", opt("qubits")})
        .def("__repr__", result_repr, {"self"})
        .def("_raw", result_raw, {"self"});
    // The inverse of QResult._raw; the leading underscore keeps it out of __all__.
    m.def("_result_from_raw", result_from_raw_dict, {"raw"});
    m.def("_raw_shape", raw_shape, {"prog"});

    tvx::NativeClass<CPUQVM>(m, "CPUQVM")
        .def_init(new_vm, {"self"})
        .def("run", vm_run, {"self", "prog", "shots"})
        .def("result", vm_result, {"self"})
        .def_property("memory_limit", vm_memory_limit, vm_set_memory_limit)
        .def_property("fusion", vm_fusion, vm_set_fusion)
        .def_property("threads", vm_threads, vm_set_threads)
        .def("seed", vm_seed, {"self", "seed"})
        .def("__repr__", vm_repr, {"self"});

    // ---------------------------------------------------------------- encoding and state vectors
    tvx::NativeClass<Encoder>(m, "Encode")
        .def_init(new_encoder, {"self"})
        .def("amplitude_encode", encoder_amplitude_encode, {"self", "qubits", "data"})
        .def("get_circuit", encoder_circuit, {"self"});

    // Without memory_limit, a state gets the same default limit a simulator has.
    tvx::NativeClass<PyStateVector>(m, "StateVector")
        .def_init(new_state, {"self", "n", opt("memory_limit", kDefaultMemoryLimit)})
        .def("evolve", state_evolve, {"self", "circuit"})
        .def("ndarray", state_ndarray, {"self"})
        .def("__repr__", state_repr, {"self"});

    // ---------------------------------------------------------------- kernel sets (private: for tests)
    m.def("_select_kernels", select_kernels, {tvx::Param("name", tvx::Str)});
    m.def("_active_kernels", active_kernels, {});

    // ---------------------------------------------------------------- Pauli operators
    tvx::NativeClass<PauliOperator>(m, "PauliOperator")
        .def_init(new_pauli, {"self", opt("terms")})
        .def("terms", pauli_terms, {"self"})
        .def("__add__", pauli_add, {"self", "other"})
        .def("__iadd__", pauli_iadd, {"self", "other"})
        .def("__sub__", pauli_sub, {"self", "other"})
        .def("__neg__", pauli_neg, {"self"})
        .def("__mul__", pauli_mul, {"self", "other"})
        .def("__rmul__", pauli_rmul, {"self", "other"})
        .def("__str__", pauli_str, {"self"})
        .def("__repr__", pauli_repr, {"self"});

    // Built last, after every class and function is registered. Names starting with an underscore,
    // including dunders such as __name__, are left out.
    py::list names;
    for (auto item : m.object().attr("__dict__").cast<py::dict>()) {
        const std::string name = py::str(item.first);
        if (name[0] != '_') names.append(item.first);
    }
    m.set("__all__", names);
}

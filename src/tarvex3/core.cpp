// tarvex3.core: the Python face of the tarvex3 engine.
//
// Every engine type is bound here exactly once; the tarvex_alg extension
// modules import this module and use these types. Calls cross the boundary
// once per gate, circuit or run, never once per amplitude or shot.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <fstream>
#include <memory>
#include <random>

#include "tarvex3/circuit.hpp"
#include "tarvex3/export.hpp"
#include "tarvex3/pauli.hpp"
#include "tarvex3/simulator.hpp"
#include "tarvex3/statevector.hpp"

namespace py = pybind11;
using namespace tarvex3;

namespace {

// A gate is the one object made per gate a caller writes, so it is a lean
// CPython object holding its operation inline rather than a pybind11 instance
// (which adds a separate allocation and an instance-registry entry).
struct GateObject {
    PyObject_HEAD
    Op op;
};
PyTypeObject* g_gate_type = nullptr;  // created once at import, kept for the life of the process

bool is_gate(py::handle h) { return PyObject_TypeCheck(h.ptr(), g_gate_type); }
const Op& gate_op(py::handle h) { return reinterpret_cast<GateObject*>(h.ptr())->op; }

// A new gate object (a new reference) holding `op`.
py::object new_gate(Op op) {
    PyObject* o = g_gate_type->tp_alloc(g_gate_type, 0);
    if (!o) throw py::error_already_set();
    new (&reinterpret_cast<GateObject*>(o)->op) Op(std::move(op));
    return py::reinterpret_steal<py::object>(o);
}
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

// States of at least this many qubits run with the interpreter lock released.
constexpr int kReleaseGilQubits = 14;

struct CPUQVM {
    std::mt19937_64 rng{std::random_device{}()};
    std::shared_ptr<const RunResult> last;
    std::uint64_t memory_limit = kDefaultMemoryLimit;
    ExecPolicy policy;
};

struct Encoder {
    Circuit circ;
};

struct PyStateVector {
    std::shared_ptr<StateVector> sv;
};

// A qubit address from a Python or numpy integer.
Qubit to_qubit(py::handle h) {
    if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr()))
        throw py::type_error(std::string("a qubit address must be an integer, got ") + Py_TYPE(h.ptr())->tp_name);
    PyObject* index = PyNumber_Index(h.ptr());
    if (index == nullptr) throw py::error_already_set();
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < 0) throw ValueError("qubit address must be non-negative, got " + std::to_string(v));
    if (v > (1 << 30)) throw ValueError("qubit address " + std::to_string(v) + " is too large");
    return static_cast<Qubit>(v);
}

// One address, or any iterable of addresses (list, tuple, range, numpy array).
std::vector<Qubit> to_qubits(py::handle h) {
    std::vector<Qubit> out;
    if (PyIndex_Check(h.ptr()) && !PyBool_Check(h.ptr()) && !PySequence_Check(h.ptr())) {
        out.push_back(to_qubit(h));
        return out;
    }
    if (PyList_CheckExact(h.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(h.ptr());
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(to_qubit(PyList_GET_ITEM(h.ptr(), i)));
        return out;
    }
    if (!py::isinstance<py::iterable>(h))
        throw py::type_error(std::string("expected a qubit address or a list of them, got ") +
                             Py_TYPE(h.ptr())->tp_name);
    for (py::handle item : py::reinterpret_borrow<py::iterable>(h)) out.push_back(to_qubit(item));
    return out;
}

double to_angle(py::handle h) {
    const double d = PyFloat_AsDouble(h.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::list int_list(const QubitList& qs) {
    py::list l(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) l[i] = py::int_(qs[i]);
    return l;
}

py::tuple op_tuple(const Op& op) {
    py::list params;
    if (op.kind == GateKind::MEASURE) {
        params.append(py::int_(op.cbit));
    } else {
        for (int i = 0; i < gate_param_count(op.kind); ++i) params.append(py::float_(op.params[std::size_t(i)]));
    }
    return py::make_tuple(py::str(gate_name(op.kind)), int_list(op.targets), int_list(op.controls), params,
                          py::bool_(op.dagger));
}

py::list operations(const Circuit& c) {
    py::list out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = op_tuple(c.ops()[i]);
    return out;
}

Circuit as_circuit(py::handle h) {
    if (py::isinstance<QCircuit>(h)) return h.cast<QCircuit&>().circ;
    if (is_gate(h)) {
        Circuit c;
        c.append(gate_op(h));
        return c;
    }
    if (py::isinstance<QProg>(h)) return h.cast<QProg&>().prog.circuit();
    throw py::type_error(std::string("expected a QCircuit, QGate or QProg, got ") + Py_TYPE(h.ptr())->tp_name);
}

const Circuit& drawable(py::handle h, int& n_qubits, int& n_cbits) {
    if (py::isinstance<QProg>(h)) {
        const Program& p = h.cast<QProg&>().prog;
        n_qubits = p.n_qubits();
        n_cbits = p.n_cbits();
        return p.circuit();
    }
    if (py::isinstance<QCircuit>(h)) {
        const Circuit& c = h.cast<QCircuit&>().circ;
        n_qubits = c.max_qubit() + 1;
        n_cbits = c.max_cbit() + 1;
        return c;
    }
    throw py::type_error(std::string("expected a QProg or QCircuit, got ") + Py_TYPE(h.ptr())->tp_name);
}

std::string draw_circuit(const Circuit& c, int n_qubits, int line_length = 100) {
    return draw_text(c, n_qubits, line_length);
}

// Result dictionaries are built directly: keys over the listed addresses, in
// ascending order of their integer value.
py::dict prob_dict(const RunResult& r, const std::vector<Qubit>& qubits) {
    py::dict d;
    const int w = static_cast<int>(qubits.size());
    if (!r.measured) {
        const std::vector<double> m = r.marginal(qubits);
        for (std::size_t v = 0; v < m.size(); ++v) d[py::str(bit_string(v, w))] = py::float_(m[v]);
    } else {
        for (const auto& [v, f] : r.frequencies(qubits)) d[py::str(bit_string(v, w))] = py::float_(f);
    }
    return d;
}

std::vector<Qubit> addresses_or_default(const RunResult& r, py::handle qubits) {
    if (qubits.is_none()) return r.default_addresses();
    return to_qubits(qubits);
}

const RunResult& result_of(const QResult& q) {
    if (!q.res) throw py::value_error("no program has been run yet");
    return *q.res;
}

std::vector<cplx> to_complex_vector(py::handle data) {
    auto arr = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(data);
    if (!arr) throw py::type_error("data must be a sequence of real or complex numbers");
    if (arr.ndim() != 1) throw ValueError("data must be one-dimensional");
    std::vector<cplx> out(static_cast<std::size_t>(arr.shape(0)));
    auto u = arr.unchecked<1>();
    for (py::ssize_t i = 0; i < arr.shape(0); ++i) out[static_cast<std::size_t>(i)] = u(i);
    return out;
}

PauliOperator pauli_from_dict(const py::dict& d) {
    std::vector<std::pair<std::string, cplx>> terms;
    for (auto item : d) {
        if (!py::isinstance<py::str>(item.first))
            throw py::type_error("Pauli term keys must be strings such as \"Z0 Z1\"");
        terms.emplace_back(item.first.cast<std::string>(), item.second.cast<cplx>());
    }
    return PauliOperator(terms);
}


// ---------------------------------------------------------------------------
// Hot paths. Building a circuit costs one factory call and one `<<` per gate,
// so both bypass pybind11's general dispatcher: plain CPython calling
// conventions, with the same errors as everywhere else in the module.

// Runs `body`, turning C++ exceptions into the pending Python error.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const MemoryLimitError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// One gate factory: its controls come first, then its targets, then its angles.
struct GateSpec {
    const char* name;
    GateKind kind;
    int n_controls;
    int n_targets;
    int n_params;
    std::array<const char*, 5> arg_names;
    const char* doc;
};

const GateSpec kGateSpecs[] = {
    {"H", GateKind::H, 0, 1, 0, {"qubit"}, "H(qubit): Hadamard gate."},
    {"X", GateKind::X, 0, 1, 0, {"qubit"}, "X(qubit): Pauli-X gate."},
    {"Y", GateKind::Y, 0, 1, 0, {"qubit"}, "Y(qubit): Pauli-Y gate."},
    {"Z", GateKind::Z, 0, 1, 0, {"qubit"}, "Z(qubit): Pauli-Z gate."},
    {"I", GateKind::I, 0, 1, 0, {"qubit"}, "I(qubit): identity gate."},
    {"S", GateKind::S, 0, 1, 0, {"qubit"}, "S(qubit): diag(1, i)."},
    {"T", GateKind::T, 0, 1, 0, {"qubit"}, "T(qubit): diag(1, e^(i pi/4))."},
    {"U1", GateKind::U1, 0, 1, 1, {"qubit", "lam"}, "U1(qubit, lam): diag(1, e^(i lam))."},
    {"U2", GateKind::U2, 0, 1, 2, {"qubit", "phi", "lam"}, "U2(qubit, phi, lam) = U3(qubit, pi/2, phi, lam)."},
    {"U3", GateKind::U3, 0, 1, 3, {"qubit", "theta", "phi", "lam"},
     "U3(qubit, theta, phi, lam) = [[cos t/2, -e^(il) sin t/2], [e^(ip) sin t/2, e^(i(p+l)) cos t/2]]."},
    {"RX", GateKind::RX, 0, 1, 1, {"qubit", "angle"}, "RX(qubit, angle) = exp(-i angle X / 2)."},
    {"RY", GateKind::RY, 0, 1, 1, {"qubit", "angle"}, "RY(qubit, angle) = exp(-i angle Y / 2)."},
    {"RZ", GateKind::RZ, 0, 1, 1, {"qubit", "angle"}, "RZ(qubit, angle) = exp(-i angle Z / 2)."},
    {"CNOT", GateKind::X, 1, 1, 0, {"control", "target"}, "CNOT(control, target): X on target where control is 1."},
    {"CZ", GateKind::Z, 1, 1, 0, {"control", "target"}, "CZ(control, target): Z on target where control is 1."},
    {"CR", GateKind::U1, 1, 1, 1, {"control", "target", "angle"},
     "CR(control, target, angle): controlled U1(target, angle)."},
    {"SWAP", GateKind::SWAP, 0, 2, 0, {"qubit1", "qubit2"}, "SWAP(qubit1, qubit2): exchanges two qubits."},
    {"TOFFOLI", GateKind::X, 2, 1, 0, {"control1", "control2", "target"},
     "TOFFOLI(control1, control2, target): doubly controlled X."},
};

PyObject* gate_factory(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const auto* spec = static_cast<const GateSpec*>(PyCapsule_GetPointer(capsule, nullptr));
        const int n = spec->n_controls + spec->n_targets + spec->n_params;
        PyObject* values[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
        if (nargs > n) {
            PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd were given", spec->name, n,
                         n == 1 ? "" : "s", nargs);
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int slot = -1;
            for (int i = 0; i < n; ++i)
                if (PyUnicode_CompareWithASCIIString(key, spec->arg_names[std::size_t(i)]) == 0) slot = i;
            if (slot < 0 || values[slot]) {
                PyErr_Format(PyExc_TypeError,
                             slot < 0 ? "%s() got an unexpected keyword argument '%U'"
                                      : "%s() got multiple values for argument '%U'",
                             spec->name, key);
                return nullptr;
            }
            values[slot] = args[nargs + k];
        }
        for (int i = 0; i < n; ++i)
            if (!values[i]) {
                PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", spec->name,
                             spec->arg_names[std::size_t(i)]);
                return nullptr;
            }
        Op op;
        op.kind = spec->kind;
        int i = 0;
        for (; i < spec->n_controls; ++i) op.controls.push_back(to_qubit(values[i]));
        for (int j = 0; j < spec->n_targets; ++j, ++i) op.targets.push_back(to_qubit(values[i]));
        for (int j = 0; j < spec->n_params; ++j, ++i) op.params[std::size_t(j)] = to_angle(values[i]);
        validate_op(op);
        return new_gate(std::move(op)).release().ptr();
    });
}

void def_gate_factory(py::module_& m, const GateSpec& spec) {
    static std::vector<std::unique_ptr<PyMethodDef>> defs;  // must outlive the functions
    defs.push_back(std::make_unique<PyMethodDef>(
        PyMethodDef{spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gate_factory)),
                    METH_FASTCALL | METH_KEYWORDS, spec.doc}));
    py::capsule self(static_cast<const void*>(&spec));
    py::object f = py::reinterpret_steal<py::object>(PyCFunction_NewEx(defs.back().get(), self.ptr(), m.attr("__name__").ptr()));
    if (!f) throw py::error_already_set();
    m.add_object(spec.name, f);
}

// `circuit << x` and `prog << x`: append in place and return the left operand.
PyObject* circuit_lshift(PyObject* self, PyObject* x) {
    return guarded([&]() -> PyObject* {
        Circuit& c = py::handle(self).cast<QCircuit&>().circ;
        if (is_gate(x)) {
            c.append(gate_op(x));
        } else if (py::isinstance<QCircuit>(x)) {
            c.append(py::handle(x).cast<QCircuit&>().circ);
        } else {
            throw py::type_error(std::string("a QCircuit takes gates and circuits, not ") + Py_TYPE(x)->tp_name);
        }
        Py_INCREF(self);
        return self;
    });
}

PyObject* prog_lshift(PyObject* self, PyObject* x) {
    return guarded([&]() -> PyObject* {
        Program& p = py::handle(self).cast<QProg&>().prog;
        const py::handle h(x);
        if (is_gate(h)) p.append(gate_op(h));
        else if (py::isinstance<QCircuit>(h)) p.append(h.cast<QCircuit&>().circ);
        else if (py::isinstance<QMeasure>(h)) p.append(h.cast<QMeasure&>().circ);
        else if (py::isinstance<QProg>(h)) p.append(h.cast<QProg&>().prog);
        else
            throw py::type_error(std::string("a QProg takes gates, circuits, programs and measurements, not ") +
                                 Py_TYPE(x)->tp_name);
        Py_INCREF(self);
        return self;
    });
}

PyMethodDef circuit_lshift_def = {"__lshift__", circuit_lshift, METH_O, "c << x: appends a copy of a gate or circuit; returns c."};
PyMethodDef prog_lshift_def = {"__lshift__", prog_lshift, METH_O,
                               "prog << x: appends a copy of a gate, circuit, program or measurement; returns prog."};

void def_fast_method(py::object cls, PyMethodDef& def) {
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
    if (!descr) throw py::error_already_set();
    py::setattr(cls, def.ml_name, py::reinterpret_steal<py::object>(descr));
}


// ---------------------------------------------------------------------------
// The gate type.

void gate_dealloc(PyObject* self) {
    reinterpret_cast<GateObject*>(self)->op.~Op();
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* gate_dagger(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Op op = gate_op(self);
        if (op.kind != GateKind::BARRIER) op.dagger = !op.dagger;
        return new_gate(std::move(op)).release().ptr();
    });
}

PyObject* gate_control(PyObject* self, PyObject* qubits) {
    return guarded([&]() -> PyObject* {
        Circuit c;
        c.append(gate_op(self));
        return new_gate(c.controlled(to_qubits(qubits)).ops()[0]).release().ptr();
    });
}

PyObject* gate_operations(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        py::list l;
        l.append(op_tuple(gate_op(self)));
        return l.release().ptr();
    });
}

PyObject* gate_str(PyObject* self) {
    return guarded([&]() -> PyObject* {
        Circuit c;
        c.append(gate_op(self));
        return py::str(draw_circuit(c, c.max_qubit() + 1)).release().ptr();
    });
}

PyMethodDef gate_methods[] = {
    {"dagger", gate_dagger, METH_NOARGS, "dagger() -> QGate: the inverse gate."},
    {"control", gate_control, METH_O, "control(qubits) -> QGate: the gate acting only where every listed qubit is 1."},
    {"operations", gate_operations, METH_NOARGS, "operations() -> list of (name, targets, controls, params, dagger)."},
    {nullptr, nullptr, 0, nullptr},
};

py::object make_gate_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(gate_dealloc)},
        {Py_tp_methods, gate_methods},
        {Py_tp_str, reinterpret_cast<void*>(gate_str)},
        {Py_tp_doc, const_cast<char*>("One quantum gate: its kind, target and control qubits, angles and inverse flag. "
                                      "Made by the gate factories (H, CNOT, RX, ...).")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"tarvex3.core.QGate", sizeof(GateObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    g_gate_type = reinterpret_cast<PyTypeObject*>(t);
    Py_INCREF(t);  // g_gate_type keeps its own reference
    return py::reinterpret_steal<py::object>(t);
}

}  // namespace

PYBIND11_MODULE(core, m) {
    m.doc() = "tarvex3.core: circuits, programs, gates, measurement and the CPUQVM state-vector simulator.";

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const MemoryLimitError& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    });

    // ---------------------------------------------------------------- gates
    m.add_object("QGate", make_gate_type());
    for (const GateSpec& spec : kGateSpecs) def_gate_factory(m, spec);
    m.def("BARRIER", [](py::handle qs) { return new_gate(make_barrier(to_qubits(qs))); }, py::arg("qubits"),
          "BARRIER(qubits): marks a boundary; changes nothing.");

    // ---------------------------------------------------------------- measurement
    py::class_<QMeasure>(m, "QMeasure", "Measurements of qubits into classical bits, appended to a QProg.")
        .def("operations", [](const QMeasure& q) { return operations(q.circ); });
    m.def("measure", [](py::handle q, py::handle c) {
        const std::vector<Qubit> qs = to_qubits(q), cs = to_qubits(c);
        if (qs.size() != cs.size())
            throw ValueError("measure needs as many classical bits as qubits, got " + std::to_string(qs.size()) +
                             " qubits and " + std::to_string(cs.size()) + " bits");
        QMeasure out;
        for (std::size_t i = 0; i < qs.size(); ++i) out.circ.append(make_measure(qs[i], cs[i]));
        return out;
    }, py::arg("qubit"), py::arg("cbit"), "measure(qubit, cbit) or measure([qubits], [cbits]): qubit k into classical bit k.");

    // ---------------------------------------------------------------- circuits
    py::class_<QCircuit>(m, "QCircuit", "An ordered list of gates; `c << x` appends a copy of a gate or circuit in place.")
        .def(py::init<>())
        .def("dagger", [](const QCircuit& c) { return QCircuit{c.circ.dagger()}; }, "dagger() -> QCircuit: the inverse circuit.")
        .def("control", [](const QCircuit& c, py::handle qubits) { return QCircuit{c.circ.controlled(to_qubits(qubits))}; },
             py::arg("qubits"), "control(qubits) -> QCircuit: the circuit acting only where every listed qubit is 1.")
        .def("operations", [](const QCircuit& c) { return operations(c.circ); },
             "operations() -> list of (name, targets, controls, params, dagger), in order.")
        .def("size", [](const QCircuit& c) { return c.circ.size(); }, "size() -> int: the number of operations.")
        .def("__str__", [](const QCircuit& c) { return draw_circuit(c.circ, c.circ.max_qubit() + 1); });

    // ---------------------------------------------------------------- programs
    py::class_<QProg>(m, "QProg", "A program: gates, circuits and measurements. QProg(n) owns qubits and classical bits 0..n-1; QProg() takes any address.")
        .def(py::init([](py::handle n) {
            if (n.is_none()) return QProg{};
            const long long v = n.cast<long long>();
            if (v < 0) throw ValueError("the number of qubits must be non-negative, got " + std::to_string(v));
            if (v > (1 << 30)) throw ValueError("the number of qubits " + std::to_string(v) + " is too large");
            return QProg{Program(static_cast<int>(v))};
        }), py::arg("n") = py::none())
        .def("qubits", [](const QProg& p) {
            py::list l(static_cast<std::size_t>(std::max(p.prog.n_qubits(), 0)));
            for (int i = 0; i < p.prog.n_qubits(); ++i) l[static_cast<std::size_t>(i)] = py::int_(i);
            return l;
        }, "qubits() -> [0, 1, ..., n-1].")
        .def("cbits", [](const QProg& p) {
            py::list l(static_cast<std::size_t>(std::max(p.prog.n_cbits(), 0)));
            for (int i = 0; i < p.prog.n_cbits(); ++i) l[static_cast<std::size_t>(i)] = py::int_(i);
            return l;
        }, "cbits() -> [0, 1, ..., n-1].")
        .def("operations", [](const QProg& p) { return operations(p.prog.circuit()); },
             "operations() -> list of (name, targets, controls, params, dagger), in order.")
        .def("__str__", [](const QProg& p) { return draw_circuit(p.prog.circuit(), p.prog.n_qubits()); });

    def_fast_method(m.attr("QCircuit"), circuit_lshift_def);
    def_fast_method(m.attr("QProg"), prog_lshift_def);

    m.def("draw_qprog", [](py::handle prog, py::handle path, int line_length) {
        int nq = 0, nc = 0;
        const Circuit& c = drawable(prog, nq, nc);
        std::string pic = draw_circuit(c, nq, line_length);
        if (!path.is_none()) {
            const std::string p = py::str(py::module_::import("os").attr("fspath")(path));
            std::ofstream f(p, std::ios::binary);
            if (!f) {
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, p.c_str());
                throw py::error_already_set();
            }
            f << pic;
        }
        return pic;
    }, py::arg("prog"), py::arg("path") = py::none(), py::arg("line_length") = 100,
       "draw_qprog(prog, path=None, line_length=100) -> str: the text picture of a program; written to `path` when given.");

    m.def("convert_qprog_to_halvaneir", [](py::handle prog) {
        int nq = 0, nc = 0;
        const Circuit& c = drawable(prog, nq, nc);
        return to_halvaneir(c, nq, nc);
    }, py::arg("prog"), "convert_qprog_to_halvaneir(prog) -> str: the program as HalvaneIR text.");

    // ---------------------------------------------------------------- simulation
    py::class_<QResult>(m, "QResult", "The result of one run of a CPUQVM.")
        .def("get_prob_dict", [](const QResult& q, py::handle qubits) {
            const RunResult& r = result_of(q);
            return prob_dict(r, addresses_or_default(r, qubits));
        }, py::arg("qubits") = py::none(),
           "get_prob_dict(qubits=None) -> dict: bit string (first listed qubit rightmost) to probability, keys ascending.")
        .def("get_prob_list", [](const QResult& q, py::handle qubits) {
            const RunResult& r = result_of(q);
            const std::vector<double> m = r.marginal(addresses_or_default(r, qubits));
            py::list l(m.size());
            for (std::size_t i = 0; i < m.size(); ++i) l[i] = py::float_(m[i]);
            return l;
        }, py::arg("qubits") = py::none(), "get_prob_list(qubits=None) -> list: probabilities indexed by integer value.")
        .def("get_counts", [](const QResult& q) {
            const RunResult& r = result_of(q);
            py::dict d;
            const int w = static_cast<int>(r.cbits.size());
            for (const auto& [pattern, k] : r.counts) d[py::str(bit_string(pattern, w))] = py::int_(k);
            return d;
        }, "get_counts() -> dict: bit string over the measured classical bits to number of shots.");

    py::class_<CPUQVM>(m, "CPUQVM", "The local state-vector simulator.")
        .def(py::init<>())
        .def("run", [](CPUQVM& vm, py::handle prog, long long shots) {
            if (!py::isinstance<QProg>(prog))
                throw py::type_error(std::string("run expects a QProg, got ") + Py_TYPE(prog.ptr())->tp_name);
            if (shots < 0) throw ValueError("the number of shots must be non-negative, got " + std::to_string(shots));
            if (shots > (1LL << 31) - 1) throw ValueError("too many shots: " + std::to_string(shots));
            const Program& p = prog.cast<QProg&>().prog;
            check_memory(p.n_qubits(), vm.memory_limit);
            std::shared_ptr<RunResult> res;
            if (p.n_qubits() >= kReleaseGilQubits) {
                Program copy = p;  // the caller's program may change while the lock is released
                py::gil_scoped_release release;
                res = std::make_shared<RunResult>(
                    run_program(copy, static_cast<int>(shots), vm.rng, vm.policy, vm.memory_limit));
            } else {
                res = std::make_shared<RunResult>(
                    run_program(p, static_cast<int>(shots), vm.rng, vm.policy, vm.memory_limit));
            }
            vm.last = std::move(res);
        }, py::arg("prog"), py::arg("shots"), "run(prog, shots): runs the program; result() gives its result.")
        .def("result", [](const CPUQVM& vm) {
            if (!vm.last) throw py::value_error("no program has been run yet");
            return QResult{vm.last};
        }, "result() -> QResult of the latest run.")
        .def_property("memory_limit", [](const CPUQVM& vm) { return vm.memory_limit; },
                      [](CPUQVM& vm, std::uint64_t v) { vm.memory_limit = v; },
                      "Largest state, in bytes, that a run may allocate (default 8 GiB).")
        .def_property("fusion", [](const CPUQVM& vm) { return vm.policy.fusion; },
                      [](CPUQVM& vm, bool v) { vm.policy.fusion = v; }, "Merge runs of small gates before simulating.")
        .def_property("threads", [](const CPUQVM& vm) { return vm.policy.threads; },
                      [](CPUQVM& vm, int v) { vm.policy.threads = v; }, "Threads for large states (0: all cores).")
        .def("seed", [](CPUQVM& vm, std::uint64_t s) { vm.rng.seed(s); }, py::arg("seed"),
             "seed(seed): fixes the sampling of later runs.");

    // ---------------------------------------------------------------- encoding
    py::class_<Encoder>(m, "Encode", "Amplitude encoding of a unit vector into a circuit.")
        .def(py::init<>())
        .def("amplitude_encode", [](Encoder& e, py::handle qubits, py::handle data) {
            e.circ = amplitude_encode(to_qubits(qubits), to_complex_vector(data));
        }, py::arg("qubits"), py::arg("data"),
           "amplitude_encode(qubits, data): prepares the state with amplitude data[j] at integer value j of qubits.")
        .def("get_circuit", [](const Encoder& e) { return QCircuit{e.circ}; }, "get_circuit() -> QCircuit.");

    // ---------------------------------------------------------------- state vector
    py::class_<PyStateVector>(m, "StateVector", "A state vector of n qubits, |0...0> at construction.")
        .def(py::init([](int n, std::uint64_t memory_limit) {
            return PyStateVector{std::make_shared<StateVector>(n, memory_limit)};
        }), py::arg("n"), py::arg("memory_limit") = kDefaultMemoryLimit)
        .def("evolve", [](const PyStateVector& s, py::handle circuit) {
            auto out = std::make_shared<StateVector>(*s.sv);
            out->apply(as_circuit(circuit));
            return PyStateVector{out};
        }, py::arg("circuit"), "evolve(circuit) -> StateVector: the state after the circuit.")
        .def("ndarray", [](const PyStateVector& s) {
            py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(s.sv->dim()));
            std::copy(s.sv->data(), s.sv->data() + s.sv->dim(), a.mutable_data());
            return a;
        }, "ndarray() -> numpy.ndarray of the 2^n complex amplitudes, qubit 0 least significant.");

    // ---------------------------------------------------------------- Pauli operators
    py::class_<PauliOperator>(m, "PauliOperator", "A sum of Pauli strings with coefficients: PauliOperator({\"Z0 Z1\": 0.5, \"\": 1.0}).")
        .def(py::init([](py::handle d) {
            if (d.is_none()) return PauliOperator();
            if (!py::isinstance<py::dict>(d)) throw py::type_error("PauliOperator expects a dict of Pauli strings to coefficients");
            return pauli_from_dict(py::reinterpret_borrow<py::dict>(d));
        }), py::arg("terms") = py::none())
        .def("terms", [](const PauliOperator& p) { return p.terms(); }, "terms() -> dict of canonical Pauli strings to coefficients.")
        .def("__add__", [](const PauliOperator& a, const PauliOperator& b) { return a + b; }, py::is_operator())
        .def("__iadd__", [](PauliOperator& a, const PauliOperator& b) -> PauliOperator& { return a += b; }, py::is_operator())
        .def("__sub__", [](const PauliOperator& a, const PauliOperator& b) { return a - b; }, py::is_operator())
        .def("__neg__", [](const PauliOperator& a) { return a * cplx(-1, 0); })
        .def("__mul__", [](const PauliOperator& a, const PauliOperator& b) { return a * b; }, py::is_operator())
        .def("__mul__", [](const PauliOperator& a, cplx s) { return a * s; }, py::is_operator())
        .def("__rmul__", [](const PauliOperator& a, cplx s) { return a * s; }, py::is_operator())
        .def("__str__", &PauliOperator::to_string)
        .def("__repr__", [](const PauliOperator& p) { return "PauliOperator(" + p.to_string() + ")"; });
}

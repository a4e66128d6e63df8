// tarvex3.core: Pauli operators, weighted sums of Pauli strings. Arithmetic
// with an operand of another kind returns NotImplemented, so the interpreter
// tries the other operand or raises its own TypeError.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core.hpp"

using namespace tvx;
using namespace tarvex3;
using namespace core;

namespace {

// A finite complex number, or nothing when `h` is not a number.
std::optional<cplx> as_scalar(py::handle h, const std::string& what) {
    // PyComplex_AsCComplex signals failure by a real part of -1.0 with an error set. A genuine -1
    // is therefore told apart from a failure by checking for the pending error.
    const Py_complex c = PyComplex_AsCComplex(h.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) {
        // Only a TypeError means "not a number" and leads to NotImplemented. Any other error, such
        // as an OverflowError from an int too large for a double, is passed on unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    // Non-finite values convert but are refused. For example, float('inf') as a coefficient or
    // factor raises ValueError rather than TypeError.
    if (!std::isfinite(c.real) || !std::isfinite(c.imag))
        throw value_error(what + " must be a finite number, got " + std::string(py::str(h)));
    return cplx(c.real, c.imag);
}

PauliOperator new_pauli(py::object terms) {
    // No argument or None gives the empty operator.
    if (terms.is_none()) return PauliOperator();
    if (!PyDict_Check(terms.ptr())) raise_arg_type("terms", "dict", terms);
    std::vector<std::pair<std::string, cplx>> items;
    for (auto item : py::reinterpret_borrow<py::dict>(terms)) {
        // Only the key's type is checked here; its text is handed as is to the PauliOperator
        // constructor.
        if (!PyUnicode_Check(item.first.ptr())) throw type_error("Pauli term keys must be strings such as \"Z0 Z1\"");
        const std::string key = py::str(item.first);
        const std::string what = "the coefficient of '" + key + "'";
        const std::optional<cplx> c = as_scalar(item.second, what);
        // A coefficient that is not a number raises TypeError naming its type. A non-finite one
        // has already raised ValueError inside as_scalar.
        if (!c)
            throw type_error(what + " must be a number, not " + std::string(Py_TYPE(item.second.ptr())->tp_name));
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
    // NotImplemented lets the interpreter try the other operand's reflected method.
    if (!is_instance<PauliOperator>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return wrap_native(a + unwrap<PauliOperator>(b, "other"));
}
// The left operand is changed in place and returned. Every reference to it therefore sees the sum.
py::object pauli_iadd(py::object self, py::object b) {
    if (!is_instance<PauliOperator>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    unwrap<PauliOperator>(self, "self") += unwrap<PauliOperator>(b, "other");
    return self;
}
py::object pauli_sub(PauliOperator& a, py::object b) {
    if (!is_instance<PauliOperator>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return wrap_native(a - unwrap<PauliOperator>(b, "other"));
}
// Negation is multiplication by the scalar -1.
PauliOperator pauli_neg(PauliOperator& a) { return a * cplx(-1, 0); }
py::object pauli_rmul(PauliOperator& a, py::object b) {
    const std::optional<cplx> s = as_scalar(b, "the factor");
    // A factor that is not a number gives NotImplemented rather than an error.
    if (!s) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return wrap_native(a * *s);
}
py::object pauli_mul(PauliOperator& a, py::object b) {
    // The product of two operators is tried first; anything else is treated as a scalar. So p * 2
    // and 2 * p both end in pauli_rmul.
    if (is_instance<PauliOperator>(b)) return wrap_native(a * unwrap<PauliOperator>(b, "other"));
    return pauli_rmul(a, b);
}
std::string pauli_str(PauliOperator& p) { return p.to_string(); }
std::string pauli_repr(PauliOperator& p) { return "PauliOperator(" + p.to_string() + ")"; }

}  // namespace

void core::register_pauli(Module& m) {
    NativeClass<PauliOperator>(m, "PauliOperator")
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
}

// The interpreter's operators for C++ code that works on Python objects.
//
// The algorithm modules compute with whatever objects their callers pass
// (ints, floats, numpy scalars, sympy numbers), so arithmetic, comparison and
// indexing go through the interpreter's own protocols: results, types and
// errors are those that the same expression in Python would give.
#pragma once

#include <pybind11/pybind11.h>

namespace tvx {

namespace py = pybind11;

// Takes ownership of a new reference, raising the pending error on NULL.
inline py::object steal(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object add(const py::handle& a, const py::handle& b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object iadd(const py::handle& a, const py::handle& b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object sub(const py::handle& a, const py::handle& b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(const py::handle& a, const py::handle& b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object true_div(const py::handle& a, const py::handle& b) {
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
inline py::object floor_div(const py::handle& a, const py::handle& b) {
    return steal(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object mod(const py::handle& a, const py::handle& b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object power(const py::handle& a, const py::handle& b) {
    return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}
inline py::object neg(const py::handle& a) { return steal(PyNumber_Negative(a.ptr())); }
// int(a): truncation toward zero.
inline py::object to_int(const py::handle& a) { return steal(PyNumber_Long(a.ptr())); }
// `a << b`; circuits and programs return themselves.
inline py::object lshift(const py::handle& a, const py::handle& b) { return steal(PyNumber_Lshift(a.ptr(), b.ptr())); }
// The statement `target << x`: appends to a circuit or program in place.
inline void append(const py::handle& target, const py::handle& x) { lshift(target, x); }

inline py::object item(const py::handle& seq, const py::handle& key) {
    return steal(PyObject_GetItem(seq.ptr(), key.ptr()));
}
inline py::object item(const py::handle& seq, long long i) { return item(seq, py::int_(i)); }
// seq[start:stop], None standing for an open end.
inline py::object slice(const py::handle& seq, const py::handle& start, const py::handle& stop) {
    return item(seq, steal(PySlice_New(start.ptr(), stop.ptr(), nullptr)));
}

// `a <op> b` for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
inline bool compare(const py::handle& a, const py::handle& b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool truthy(const py::handle& a) {
    const int r = PyObject_IsTrue(a.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// `x in container`.
inline bool contains(const py::handle& container, const py::handle& x) {
    const int r = PySequence_Contains(container.ptr(), x.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace tvx

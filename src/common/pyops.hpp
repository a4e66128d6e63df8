// The interpreter's operators for C++ code that works on Python objects.
//
// The algorithm modules compute with whatever objects their callers pass
// (ints, floats, numpy scalars, sympy numbers), so arithmetic, comparison and
// indexing go through the interpreter's own protocols: results, types and
// errors are those that the same expression in Python would give.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx {

namespace py = pybind11;

// Built-in exceptions of Python, raised from C++ as `throw value_error("...")`.
// Each becomes the Python exception of its name with its message wherever it
// crosses into Python: in the kit's functions, methods and module start-up
// (raise_as_python) as in the pybind11 functions a module hands to another
// library, such as an objective for scipy. Nothing of the interpreter is
// touched until then, so they may be thrown with the interpreter lock
// released too. An error the interpreter already holds (a failed C-API call,
// an exception of a Python callee) travels as py::error_already_set instead.
using py::index_error;
using py::type_error;
using py::value_error;

namespace detail {
template <PyObject** Type>
class builtin_error : public py::builtin_exception {
public:
    using py::builtin_exception::builtin_exception;
    void set_error() const override { PyErr_SetString(*Type, what()); }
};
}  // namespace detail

using name_error = detail::builtin_error<&PyExc_NameError>;
using overflow_error = detail::builtin_error<&PyExc_OverflowError>;
using runtime_error = detail::builtin_error<&PyExc_RuntimeError>;
using zero_division_error = detail::builtin_error<&PyExc_ZeroDivisionError>;
using warning = detail::builtin_error<&PyExc_Warning>;  // raised as an exception, not issued as a warning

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
// `a @ b`: numpy's matrix product for arrays.
inline py::object matmul(const py::handle& a, const py::handle& b) {
    return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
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
// m[i][j]
inline py::object item(const py::handle& m, long long i, long long j) { return item(item(m, i), j); }
// seq[key] = value.
inline void set_item(const py::handle& seq, const py::handle& key, const py::handle& value) {
    if (PyObject_SetItem(seq.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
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
// `a == "text"`.
inline bool equal(const py::handle& a, const char* text) { return compare(a, py::str(text), Py_EQ); }

// `a, b = value` (n names): the values of an iterable that must yield exactly
// n of them, with the interpreter's messages otherwise.
inline std::vector<py::object> unpack(const py::handle& value, std::size_t n) {
    py::object it = steal(PyObject_GetIter(value.ptr()));
    std::vector<py::object> out;
    out.reserve(n);
    while (PyObject* x = PyIter_Next(it.ptr())) {
        if (out.size() == n) {
            Py_DECREF(x);
            throw value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(x));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < n)
        throw value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(out.size()) + ")");
    return out;
}

// len(obj).
inline long long length(const py::handle& obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<long long>(n);
}
inline bool is_exact_int(const py::handle& a) { return Py_TYPE(a.ptr()) == &PyLong_Type; }

// Whether `x` is an integer by its __index__, as operator.index reads it, with
// numpy's bool never one: older numpy releases still give it an __index__
// (deprecated), newer ones have none, and an argument must not change meaning
// with the numpy installed. Python's bool does count here; the callers that
// refuse it say so themselves (defined in kit.cpp).
bool is_index(const py::handle& x);

// Complex numbers where a real number is expected. The interpreter's float()
// refuses a Python complex, but turns a numpy complex scalar into its real
// part with only a ComplexWarning, and numpy casts complex arrays to doubles
// the same way. Every conversion of a caller's value to a real number goes
// through as_real, which refuses all of them alike, whatever the imaginary
// part (defined in kit.cpp).
//
// True for a complex scalar (Python's complex and its subclasses, such as
// numpy.complex128, and numpy's other complex scalars) and for a numpy array
// of complex numbers.
bool is_complex(const py::handle& x);
// Raises TypeError "must be real number, not <type>" (the interpreter's words
// for a Python complex) when x is a complex number.
void check_real(const py::handle& x);
// PyFloat_AsDouble(x), refusing a complex number with TypeError "must be real
// number, not <type>" (the interpreter's words for a Python complex). As
// PyFloat_AsDouble, returns -1.0 with the Python error set on failure.
double as_real(const py::handle& x);
// For a caller's value that must be real: TypeError "<what> must be a real
// number, not <type>" for a complex number, "<what> must hold real numbers,
// not <dtype>" for an array, list or tuple that numpy reads as complex.
// Anything else passes, to be judged by the step that uses it.
void refuse_complex(const py::handle& value, const std::string& what);

// True when `x` is a real number (an int, a float, a numpy or sympy scalar)
// whose value is NaN or infinite. Objects that are not numbers (strings,
// sequences, arrays) and complex numbers are not judged here.
inline bool is_nonfinite_number(const py::handle& x) {
    PyObject* o = x.ptr();
    if (PyFloat_Check(o)) return !std::isfinite(PyFloat_AS_DOUBLE(o));
    if (PyLong_Check(o) || PyComplex_Check(o) || !PyNumber_Check(o) || PySequence_Check(o)) return false;
    const double d = as_real(x);
    if (d == -1.0 && PyErr_Occurred()) {
        // Too large for a double counts as infinite; no real value at all (a
        // complex numpy scalar, an object whose __float__ fails) is not judged.
        const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
        if (!overflow && !PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        return overflow;
    }
    return !std::isfinite(d);
}

// True when `obj` has a __len__ attribute.
inline bool has_len(const py::handle& obj) { return PyObject_HasAttrString(obj.ptr(), "__len__") != 0; }

// A qubit argument without a length is a single address: it stands for the
// register holding it alone. Registers with a length are used as they are.
inline py::object wrap_register(const py::object& q) {
    if (has_len(q)) return q;
    py::list l;
    l.append(q);
    return l;
}

// What a read-out builds in the interpreter for each of its 2^k entries,
// besides the engine's double, so that a table can be checked against a
// memory limit before anything is built. A list holds a pointer to a float
// (8 + 24 bytes); a dictionary a bit-string key (a compact string of 41 + k
// bytes, allocated in blocks of 8), the float, and the entry's share of the
// table (24 bytes an entry at most two-thirds full, and the index): 40 bytes.
inline constexpr std::uint64_t kListEntryBytes = 8 + 24;
inline std::uint64_t dict_entry_bytes(std::size_t width) { return (41 + width + 7) / 8 * 8 + 24 + 40; }

}  // namespace tvx

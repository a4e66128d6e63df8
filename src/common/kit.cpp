// The module kit: argument binding, function objects and module start-up.
#include "kit.hpp"

#include <structmember.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tarvex3/circuit.hpp"
#include "tarvex3/exec.hpp"

namespace tvx {

// ---------------------------------------------------------------------------
// Parameters and signatures.

Param opt(const char* name, py::object default_value, ArgType type) {
    Param p(name, type);
    p.kind = Param::Optional;
    // The reference is released from the py::object into the Param, so the default outlives this
    // call. bind borrows this same object for every call that omits the argument, so a mutable
    // default is shared between those calls.
    p.default_value = default_value.release().ptr();
    return p;
}

// A **name parameter. The Signature constructor requires it to be last, and bind gives its slot a
// dict of every keyword that no other parameter takes.
Param var_keywords(const char* name) {
    Param p(name);
    p.kind = Param::VarKeyword;
    return p;
}

Signature::Signature(std::string func_name, std::vector<Param> params)
    : name_(std::move(func_name)), params_(std::move(params)) {
    // function_vectorcall binds into a fixed array of kMaxParams objects, so a longer parameter
    // list could not be bound.
    if (params_.size() > kMaxParams) throw std::logic_error(name_ + ": too many parameters");
    // Counts every parameter except the **name one as positional, and only the Required ones as
    // required. Example: (a, b=1, **kw) gives n_positional_ 2, n_required_ 1 and var_keywords_
    // true.
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        if (p.kind == Param::VarKeyword) {
            if (i + 1 != params_.size()) throw std::logic_error(name_ + ": **" + p.name + " must come last");
            var_keywords_ = true;
            continue;
        }
        ++n_positional_;
        if (p.kind == Param::Required) ++n_required_;
    }
}

// A wrong count: "f() takes exactly 2 positional arguments (3 given)", with
// "at least" or "at most" where defaults make the count a range.
void Signature::raise_count(std::size_t given, bool too_many) const {
    // The count is exact only when no parameter has a default. Example: 1 required of 2 with 3
    // given reads "at most 2 positional arguments (3 given)"; with 0 given it reads "at least 1
    // positional argument (0 given)".
    const bool exact = n_required_ == n_positional_;
    const std::size_t expected = too_many ? n_positional_ : n_required_;
    const char* bound = exact ? "exactly" : (too_many ? "at most" : "at least");
    throw type_error(name_ + "() takes " + bound + " " + std::to_string(expected) + " positional argument" +
                     (expected == 1 ? "" : "s") + " (" + std::to_string(given) + " given)");
}

namespace {

// Only names the expected type in raise_arg_type's message. Any never reaches it, because
// exact_type gives no type to check for Any.
const char* type_name(ArgType t) {
    switch (t) {
        case ArgType::Int: return "int";
        case ArgType::List: return "list";
        case ArgType::Str: return "str";
        case ArgType::Float: return "float";
        case ArgType::Any: break;
    }
    return "object";
}

// The check in bind compares type identity, so subclasses fail. True is refused for an Int
// parameter because its type is bool, not int.
PyTypeObject* exact_type(ArgType t) {
    switch (t) {
        case ArgType::Int: return &PyLong_Type;
        case ArgType::List: return &PyList_Type;
        case ArgType::Str: return &PyUnicode_Type;
        case ArgType::Float: return &PyFloat_Type;
        case ArgType::Any: break;
    }
    return nullptr;
}

}  // namespace

// Vectorcall layout: args holds nargs positional values followed by one value per name in kwnames.
// out must have n_positional_ slots, plus one more for **name, and all of them must start empty,
// since an empty slot is what marks "not yet given".
void Signature::bind(PyObject* const* args, std::size_t nargs, PyObject* kwnames, py::object* out) const {
    // Rejects surplus positional arguments before anything is copied.
    if (nargs > n_positional_) raise_count(nargs, true);
    for (std::size_t i = 0; i < nargs; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);

    py::dict extra;
    // kwnames is null when the call has no keywords.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + static_cast<std::size_t>(k)];
        if (!PyUnicode_Check(key)) throw type_error(name_ + "() keywords must be strings");
        // n_positional_ serves as the "no such parameter" mark. Names are found by a linear, ASCII
        // comparison against each positional parameter.
        std::size_t idx = n_positional_;
        for (std::size_t i = 0; i < n_positional_; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, params_[i].name) == 0) {
                idx = i;
                break;
            }
        }
        if (idx == n_positional_) {
            if (var_keywords_) {
                extra[key] = py::reinterpret_borrow<py::object>(value);
                continue;
            }
            // The keyword as the caller wrote it, which a C++ string may not carry (a lone surrogate).
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_.c_str(), key);
            throw py::error_already_set();
        }
        // A keyword naming a slot that a positional argument already filled.
        if (idx < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_.c_str(), key);
            throw py::error_already_set();
        }
        out[idx] = py::reinterpret_borrow<py::object>(value);
    }

    // Any slot still empty after the keywords takes its default. A missing Required parameter
    // reports the index of the first gap as the count given. Example: f(a, b) called with only b=1
    // reads "takes exactly 2 positional arguments (0 given)".
    for (std::size_t i = 0; i < n_positional_; ++i) {
        if (out[i]) continue;
        const Param& p = params_[i];
        if (p.kind == Param::Required) raise_count(i, false);
        out[i] = py::reinterpret_borrow<py::object>(p.default_value);
    }
    // The **name dict sits just after the positional slots.
    if (var_keywords_) out[n_positional_] = std::move(extra);

    // Real-number parameters are converted first, the exact-type checks follow in order.
    for (std::size_t i = 0; i < n_positional_; ++i) {
        const Param& p = params_[i];
        // A Float slot is replaced by a real float through to_float, so an int or any object with
        // __float__ is accepted. None is kept where the parameter allows it.
        if (p.type == ArgType::Float && !(p.none_ok() && out[i].is_none())) out[i] = to_float(out[i]);
    }
    for (std::size_t i = 0; i < n_positional_; ++i) {
        const Param& p = params_[i];
        PyTypeObject* t = exact_type(p.type);
        // Any has no type to check. Float was already converted in the loop above.
        if (t == nullptr || p.type == ArgType::Float) continue;
        if (p.none_ok() && out[i].is_none()) continue;
        // The first mismatch, in parameter order, is the one reported.
        if (Py_TYPE(out[i].ptr()) != t) raise_arg_type(p.name, type_name(p.type), out[i]);
    }
}

// Example: arg_name "n", expected "int" and a str value give "Argument 'n' has incorrect type
// (expected int, got str)".
void raise_arg_type(const char* arg_name, const char* expected, py::handle value) {
    throw type_error(std::string("Argument '") + arg_name + "' has incorrect type (expected " + expected + ", got " +
                     clipped_type_name(value) + ")");
}

std::string clipped_type_name(py::handle value) {
    // "%.200s" keeps 200 bytes and shows a character cut there as U+FFFD.
    return std::string(py::str(steal(PyUnicode_FromFormat("%.200s", Py_TYPE(value.ptr())->tp_name))));
}

namespace {

// A caller's words for to_index, with the placeholders filled in.
std::string index_words(const char* text, const char* name, py::handle value, const py::object& index, long long low,
                        long long high) {
    // Expands {name}, {type}, {value}, {low} and {high}. A '{' with no later '}' is copied as it
    // stands, and any other key is a logic_error. {value} shows the converted index, which is None
    // for the not_integer text. Example: "{name} must be at most {high}, got {value}" with n, 10
    // and 12 gives "n must be at most 10, got 12".
    std::string out;
    for (const char* p = text; *p;) {
        const char* end = *p == '{' ? std::strchr(p, '}') : nullptr;
        if (!end) {
            out += *p++;
            continue;
        }
        const std::string key(p + 1, end);
        if (key == "name")
            out += name;
        else if (key == "type")
            out += Py_TYPE(value.ptr())->tp_name;
        else if (key == "value")
            out += std::string(py::str(index));
        else if (key == "low")
            out += std::to_string(low);
        else if (key == "high")
            out += std::to_string(high);
        else
            throw std::logic_error(std::string("to_index: no placeholder {") + key + "} in \"" + text + "\"");
        p = end + 1;
    }
    return out;
}

// The int that `value` gives (operator.index), or to_index's TypeError.
py::object index_of(py::handle value, const char* name, const IndexErrors& errors) {
    PyObject* v = value.ptr();
    // In as_range mode bools pass, because is_index accepts any int subclass. The other two modes
    // refuse them explicitly.
    if (errors.as_range) {
        // The interpreter's own words, which it gives for a numpy bool too
        // once numpy has removed its __index__.
        if (!is_index(value))
            throw type_error("'" + clipped_type_name(value) + "' object cannot be interpreted as an integer");
        return steal(PyNumber_Index(v));
    }
    if (!errors.not_integer) {
        // With no not_integer text, a non-integer gets the standard argument-type error naming the
        // parameter.
        if (PyBool_Check(v) || !is_index(value)) raise_arg_type(name, "int", value);
        return steal(PyNumber_Index(v));
    }
    // PyNumber_Index can still fail inside the value's own __index__, leaving a Python error set.
    PyObject* index = PyBool_Check(v) || !is_index(value) ? nullptr : PyNumber_Index(v);
    if (!index) {
        // The caller's words replace an ordinary failure of the conversion; an
        // interrupt or an exit raised by the value's __index__ goes on as it is.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        throw type_error(index_words(errors.not_integer, name, value, py::none(), 0, 0));
    }
    return steal(index);
}

// Where `index` lies against the limits: -1 below `low`, 1 above `high`, 0 within.
int index_side(const py::object& index, long long low, long long high, long long& v) {
    // For an int that does not fit in long long, overflow becomes -1 or 1 and v becomes -1 with no
    // error set. Callers must then read only the side, not v. Example: 2**70 against high 10 gives
    // overflow 1, so the result is 1.
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 with an error pending is a real failure rather than the value -1.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < low)) return -1;
    if (overflow > 0 || v > high) return 1;
    return 0;
}

[[noreturn]] void raise_out_of_range(int side, py::handle value, const char* name, const py::object& index,
                                     long long low, long long high, const IndexErrors& errors) {
    // A caller's text for the side that failed takes precedence over the default wording.
    const char* text = side < 0 ? errors.too_small : errors.too_large;
    if (text) throw value_error(index_words(text, name, value, index, low, high));
    const std::string noun = errors.noun ? errors.noun : name;
    const std::string shown = py::str(index);
    // The default "too large" message names the value but not the upper limit. Example: noun
    // "shots" and 99 give "shots 99 is too large".
    if (side > 0) throw value_error(noun + " " + shown + " is too large");
    // Example: name "shots", low 0 and -3 give "shots must be non-negative, got -3". With low 1 it
    // reads "shots must be at least 1, got -3".
    if (low == 0) throw value_error(noun + " must be non-negative, got " + shown);
    throw value_error(noun + " must be at least " + std::to_string(low) + ", got " + shown);
}

}  // namespace

namespace detail {

// Returns the value as long long only when it lies in [low, high]. Otherwise it raises the
// caller's ValueError, or the default one.
long long to_index(py::handle value, const char* name, long long low, long long high, const IndexErrors& errors) {
    const py::object index = index_of(value, name, errors);
    long long v = 0;
    if (const int side = index_side(index, low, high, v)) raise_out_of_range(side, value, name, index, low, high, errors);
    return v;
}

}  // namespace detail

// Has a lower bound only, and hands back the Python int itself, so values beyond long long
// survive. An overflow above counts as side 1, which passes.
py::int_ to_index(py::handle value, const char* name, long long low, const IndexErrors& errors) {
    py::object index = index_of(value, name, errors);
    long long v = 0;
    if (index_side(index, low, LLONG_MAX, v) < 0) raise_out_of_range(-1, value, name, index, low, LLONG_MAX, errors);
    return py::reinterpret_steal<py::int_>(index.release());
}

// Saturates instead of raising for values out of range, so only non-integers are errors. Example:
// with limits 0 and 10, -5 gives 0 and 2**80 gives 10.
long long clamp_index(py::handle value, const char* name, long long low, long long high, const IndexErrors& errors) {
    const py::object index = index_of(value, name, errors);
    long long v = 0;
    const int side = index_side(index, low, high, v);
    return side < 0 ? low : side > 0 ? high : v;
}

py::float_ to_float(py::handle value) {
    // Only an exact float is returned unchanged. A float subclass is rebuilt as a plain float.
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::float_>(value);
    const double d = as_real(value);
    // as_real reports failure as -1.0 with an error set. A genuine -1.0 has no error pending and
    // passes.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

namespace {

// numpy's complex scalar type and array type, once numpy is loaded (before
// that no numpy object can exist); kept for the life of the process.
struct NumpyTypes {
    // Each field holds one reference, never released, so the types stay valid for every later
    // isinstance check.
    PyObject* complexfloating = nullptr;
    PyObject* ndarray = nullptr;
    PyObject* bool_ = nullptr;
};

// Looks only in sys.modules and never imports numpy. It returns null while numpy is not loaded,
// and afterwards caches the types.
const NumpyTypes* numpy_types() {
    static NumpyTypes types;
    // ndarray is assigned last, so a set ndarray marks a full cache. Until then, each call looks
    // numpy up again.
    if (types.ndarray) return &types;
    PyObject* np = PyImport_GetModule(py::str("numpy").ptr());
    if (!np) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    py::object module = steal(np);
    types.complexfloating = py::object(module.attr("complexfloating")).release().ptr();
    types.bool_ = py::object(module.attr("bool_")).release().ptr();
    types.ndarray = py::object(module.attr("ndarray")).release().ptr();
    return &types;
}

bool is_instance_of(PyObject* o, PyObject* type) {
    // PyObject_IsInstance can run a class's __instancecheck__ and fail, which becomes a C++
    // exception here.
    const int r = PyObject_IsInstance(o, type);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

bool is_index(const py::handle& x) {
    PyObject* o = x.ptr();
    // Includes bool, being an int subclass.
    if (PyLong_Check(o)) return true;
    if (!PyIndex_Check(o)) return false;
    const NumpyTypes* np = numpy_types();
    // An object with __index__ counts as an integer unless it is a numpy bool scalar.
    return !(np && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(np->bool_)));
}

bool is_complex(const py::handle& x) {
    PyObject* o = x.ptr();
    // Real ints and floats return before any numpy lookup, which keeps the common case cheap.
    if (PyFloat_Check(o) || PyLong_Check(o)) return false;  // numpy.float64 included
    if (PyComplex_Check(o)) return true;
    const NumpyTypes* np = numpy_types();
    if (!np) return false;
    if (is_instance_of(o, np->complexfloating)) return true;
    // A numpy array counts as complex when its dtype kind is 'c'.
    return is_instance_of(o, np->ndarray) && equal(x.attr("dtype").attr("kind"), "c");
}

void refuse_complex(const py::handle& value, const std::string& what) {
    if (is_complex(value)) {
        const NumpyTypes* np = numpy_types();
        // For a complex array, the message names the dtype rather than the Python type.
        if (np && is_instance_of(value.ptr(), np->ndarray))
            throw type_error(what + " must hold real numbers, not " + std::string(py::str(value.attr("dtype"))));
        throw type_error(what + " must be a real number, not " + Py_TYPE(value.ptr())->tp_name);
    }
    // Lists and tuples are inspected only once numpy is loaded. Without numpy, a list holding
    // complex numbers passes this check.
    if (!(PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) || !numpy_types()) return;
    // numpy is already in sys.modules here, so this only fetches it.
    py::object np = steal(PyImport_ImportModule("numpy"));
    // Lets numpy find a complex element at any depth. Example: [1, 2j] gives a complex128 array
    // and "what must hold real numbers, not complex128".
    PyObject* arr = PyObject_CallMethod(np.ptr(), "asarray", "O", value.ptr());
    if (!arr) {
        // Ragged or otherwise no array: the step that reads it says what is wrong.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    py::object array = steal(arr);
    if (equal(array.attr("dtype").attr("kind"), "c"))
        throw type_error(what + " must hold real numbers, not " + std::string(py::str(array.attr("dtype"))));
}

void check_real(const py::handle& x) {
    if (!is_complex(x)) return;
    // The type name is cut to 50 bytes in the message.
    PyErr_Format(PyExc_TypeError, "must be real number, not %.50s", Py_TYPE(x.ptr())->tp_name);
    throw py::error_already_set();
}

double as_real(const py::handle& x) {
    PyObject* o = x.ptr();
    // Exact floats skip the complex check and the conversion.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    try {
        check_real(x);
    } catch (py::error_already_set& e) {
        // Turns the C++ exception back into a pending Python error and follows the C-API
        // convention of returning -1.0, which callers such as to_float test with PyErr_Occurred.
        e.restore();
        return -1.0;
    }
    return PyFloat_AsDouble(o);
}

namespace detail {

// A declared parameter count that differs from the C++ body's argument count is a programming
// error, reported as logic_error.
void check_arity(const Signature& sig, std::size_t n_args) {
    if (sig.size() != n_args)
        throw std::logic_error(sig.name() + ": " + std::to_string(sig.size()) + " parameters declared for a function of " +
                               std::to_string(n_args) + " arguments");
}

void reject_param(const Signature& sig, std::size_t i) {
    throw std::logic_error(sig.name() + ": parameter '" + sig[i].name +
                           "' is declared with a type or default that its C++ argument cannot take");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Function objects: callable, bound to instances when stored on a class, with
// an instance dictionary for __name__, __qualname__, __module__, __doc__,
// __annotations__ and any further attribute.

namespace {

// The vectorcall pointer and the dict are reached through the offsets published in
// function_members. sig and body are heap objects owned by the function and deleted in
// function_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    Signature* sig;
    Body* body;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        // Every slot starts empty, as bind requires. The references are dropped when the array
        // leaves scope.
        py::object values[kMaxParams];
        f->sig->bind(args, PyVectorcall_NARGS(nargsf), kwnames, values);
        // The body's result is handed to the interpreter as a new reference.
        return (*f->body)(values, *f->sig).release().ptr();
    } catch (...) {
        // Every C++ exception, including those from bind, becomes a Python error, so nothing
        // unwinds into the interpreter.
        raise_as_python();
        return nullptr;
    }
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    Py_CLEAR(f->dict);
    delete f->body;
    delete f->sig;
    // Instances of a heap type hold a reference to it, dropped only after tp_free, which still
    // needs the type.
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* function_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // Read through the class, the function itself is returned. Read through an instance, it
    // becomes a bound method with the instance as first argument.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    PyObject* d = reinterpret_cast<FunctionObject*>(self)->dict;
    // The qualified name from the instance dict. Without one the repr omits the name.
    PyObject* qualname = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (qualname) return PyUnicode_FromFormat("<function %S at %p>", qualname, self);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// Pickled by reference, as a function of a module is.
PyObject* function_reduce(PyObject* self, PyObject*) {
    PyObject* d = reinterpret_cast<FunctionObject*>(self)->dict;
    PyObject* qualname = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (!qualname) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a function without __qualname__");
        return nullptr;
    }
    Py_INCREF(qualname);
    return qualname;
}

// Through PyType_FromSpec these two read-only members set the type's dict offset and vectorcall
// offset, which the generic attribute lookup and vectorcall use.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __signature__: what inspect.signature reports, made from the parameters on
// each request (so it follows later changes of __annotations__), unless one
// has been assigned. A method read through an instance is a bound method,
// whose signature inspect gives without its first parameter.
py::object make_signature(const Signature& sig, PyObject* dict) {
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object annotations;
    if (dict) {
        PyObject* a = PyDict_GetItemWithError(dict, py::str("__annotations__").ptr());
        if (!a && PyErr_Occurred()) throw py::error_already_set();
        if (a && PyDict_Check(a)) annotations = py::reinterpret_borrow<py::object>(a);
    }
    auto annotation_of = [&](const char* name, py::dict& kwargs) {
        if (!annotations) return;
        PyObject* a = PyDict_GetItemString(annotations.ptr(), name);
        if (a) kwargs["annotation"] = py::reinterpret_borrow<py::object>(a);
    };
    py::list params;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        const Param& p = sig[i];
        py::dict kwargs;
        if (p.kind == Param::Optional) kwargs["default"] = py::reinterpret_borrow<py::object>(p.default_value);
        annotation_of(p.name, kwargs);
        py::object kind = parameter.attr(p.kind == Param::VarKeyword ? "VAR_KEYWORD" : "POSITIONAL_OR_KEYWORD");
        params.append(parameter(p.name, kind, **kwargs));
    }
    py::dict kwargs;
    annotation_of("return", kwargs);
    // inspect keeps the return annotation apart. Example: {"n": "int", "return": "float"} gives
    // (n: 'int') with return_annotation 'float'.
    if (kwargs.contains("annotation")) kwargs["return_annotation"] = kwargs.attr("pop")("annotation");
    return inspect.attr("Signature")(params, **kwargs);
}

PyObject* function_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        if (f->dict) {
            PyObject* assigned = PyDict_GetItemWithError(f->dict, py::str("__signature__").ptr());
            // An assigned __signature__ takes precedence over the generated one.
            if (assigned) return py::reinterpret_borrow<py::object>(assigned).release().ptr();
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return make_signature(*f->sig, f->dict).release().ptr();
    } catch (...) {
        raise_as_python();
        return nullptr;
    }
}

int function_set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The dict is created on first need if it is missing.
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (value) return PyDict_SetItemString(f->dict, "__signature__", value);
    if (PyDict_DelItemString(f->dict, "__signature__") == 0) return 0;
    // Deleting a __signature__ that was never assigned raises AttributeError, as deleting any
    // missing attribute does, instead of the dict's KeyError.
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AttributeError, "__signature__");
    }
    return -1;
}

// The generic __dict__ accessors work through the dict offset set by function_members.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Built once and cached, so every function shares one type. PyVectorcall_Call sends ordinary calls
// to the vectorcall slot. Py_TPFLAGS_METHOD_DESCRIPTOR lets obj.f() pass obj as the first argument
// without making a bound method.
PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_members, function_members},
        {Py_tp_getset, function_getset},
        {Py_tp_methods, function_methods},
        {0, nullptr},
    };
    static PyType_Spec spec = {"tvx.function", sizeof(FunctionObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
    return type;
}

PyObject* class_signature_get(PyObject*, PyObject* obj, PyObject* owner) {
    // Answers only when read on the class itself. Read through an instance, it behaves as a
    // missing attribute.
    if ((obj != nullptr && obj != Py_None) || owner == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    try {
        // __init__ as the class offers it now, so that the signature follows it.
        py::object sig = py::module_::import("inspect").attr("signature")(py::handle(owner).attr("__init__"));
        py::tuple params(sig.attr("parameters").attr("values")());
        // Drops __init__'s first parameter, the instance. Example: __init__(self, n, shots=0)
        // gives (n, shots=0).
        py::object rest = params[py::slice(1, static_cast<py::ssize_t>(params.size()), 1)];
        return sig.attr("replace")(py::arg("parameters") = rest).release().ptr();
    } catch (...) {
        raise_as_python();
        return nullptr;
    }
}

// Set by Module's constructor. G and module_name read it and need it set first.
PyObject* g_module = nullptr;  // the module of this extension; owned by sys.modules

}  // namespace

// tp_alloc zero-fills the object, so sig and body stay null until the end. If a step fails before
// then, obj's release runs function_dealloc, which deletes null pointers harmlessly.
py::object make_function(Signature sig, Body body, const char* doc, py::handle module_name,
                         const std::string& qualname, py::dict annotations) {
    PyTypeObject* tp = function_type();
    PyObject* raw = tp->tp_alloc(tp, 0);
    if (!raw) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(raw);
    auto* f = reinterpret_cast<FunctionObject*>(raw);
    f->vectorcall = function_vectorcall;
    f->dict = PyDict_New();
    if (!f->dict) throw py::error_already_set();
    py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
    d["__name__"] = py::str(sig.name());
    // An empty qualname falls back to the bare name.
    d["__qualname__"] = py::str(qualname.empty() ? sig.name() : qualname);
    d["__module__"] = module_name;
    d["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    d["__annotations__"] = annotations;
    f->sig = new Signature(std::move(sig));
    f->body = new Body(std::move(body));
    return obj;
}

py::object closure(const char* name, const std::string& qualname, std::vector<Param> params,
                   std::function<py::object(py::object* values)> body) {
    // Adapts a body that does not need the Signature. The function gets no docstring, and its
    // module is this extension's.
    Body b = [body = std::move(body)](py::object* v, const Signature&) { return body(v); };
    return make_function(Signature(name, std::move(params)), std::move(b), nullptr, module_name(), qualname);
}

py::object class_signature() {
    // One instance, stored on any class, serves all of them, since class_signature_get reads the
    // owner it is given.
    static PyObject* descriptor = nullptr;  // stateless: one serves every class, for the life of the process
    if (!descriptor) {
        static PyType_Slot slots[] = {
            {Py_tp_descr_get, reinterpret_cast<void*>(class_signature_get)},
            {0, nullptr},
        };
        static PyType_Spec spec = {"tvx.class_signature", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
        py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
        if (!type) throw py::error_already_set();
        // Calling the new type makes its one instance, which keeps the type alive.
        descriptor = type().release().ptr();
    }
    return py::reinterpret_borrow<py::object>(descriptor);
}

// Builds string annotations, one entry per pair.
py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict d;
    for (const auto& [name, value] : items) d[py::str(name)] = py::str(value);
    return d;
}

// ---------------------------------------------------------------------------
// Module state.

py::object G(const char* name) {
    // Module globals first, then the builtins, as a name in Python code is looked up. The borrowed
    // result becomes an owned reference.
    PyObject* v = PyDict_GetItemString(PyModule_GetDict(g_module), name);
    if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!v) throw name_error(std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

// PyModule_GetNameObject returns a new reference, so it is stolen rather than borrowed.
py::str module_name() { return py::reinterpret_steal<py::str>(PyModule_GetNameObject(g_module)); }

void print(std::initializer_list<py::object> items) {
    py::tuple t(items.size());
    std::size_t i = 0;
    // The items become print's positional arguments, so they are separated by print's default
    // single space.
    for (const py::object& x : items) t[i++] = x;
    PyObject* builtin_print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    py::reinterpret_borrow<py::object>(builtin_print)(*t);
}

void raise_as_python() {
    // Rethrows the exception being handled, so this must be called inside a catch block. Handler
    // order matters, because an earlier handler for a base class would catch its subclasses.
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const tarvex3::Cancelled&) {
        // An error already raised, such as one from a signal handler, is kept instead of being
        // replaced by KeyboardInterrupt.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const tarvex3::MemoryLimitError& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::invalid_argument& e) {
        // invalid_argument and out_of_range map to ValueError and IndexError. Other standard
        // exceptions become RuntimeError with their text.
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// ---------------------------------------------------------------------------
// Signals during engine work.

// The engine asks at every gate; the clock is read on a stride that grows
// while calls come fast, so the question stays cheap for tiny states.
//
// When a signal handler raises (KeyboardInterrupt for Ctrl-C), the hook throws
// that Python exception itself rather than answering "stop" and leaving it
// pending behind the engine's Cancelled: the engine's work unwinds as for any
// exception, and every boundary on the way out restores the exception as it
// was raised. Besides the kit's own functions these include the pybind11
// functions that a module hands to scipy as objective or gradient, which would
// report Cancelled, a C++ runtime error, as RuntimeError and drop the
// KeyboardInterrupt.
struct SignalWatch::State {
    using Clock = std::chrono::steady_clock;
    // last_read times the stride adjustment. last_check spaces the actual signal checks.
    Clock::time_point last_read = Clock::now(), last_check = last_read;
    std::uint32_t calls = 0, stride = 1;
};

namespace {
bool signal_arrived(void* p) {
    using std::chrono::milliseconds;
    auto& s = *static_cast<SignalWatch::State*>(p);
    // Most calls return here after one increment. The clock is read once every stride calls.
    if (++s.calls < s.stride) return false;
    s.calls = 0;
    const auto now = SignalWatch::State::Clock::now();
    const auto gap = now - s.last_read;
    s.last_read = now;
    // Fast reads double the stride, up to 4096. Reads more than 10 ms apart halve it, down to 1.
    // Example: at a gate every few nanoseconds, twelve fast reads raise the stride from 1 to 4096.
    if (gap < milliseconds(1) && s.stride < 4096)
        s.stride *= 2;
    else if (gap > milliseconds(10) && s.stride > 1)
        s.stride /= 2;
    // Signals are checked at most once every 50 ms, however often the clock is read.
    if (now - s.last_check < milliseconds(50)) return false;
    s.last_check = now;
    // The engine may run without the GIL, and PyErr_CheckSignals needs it.
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // Never answers "stop". A signal arrives as the thrown Python exception instead.
    return false;
}
}  // namespace

// The scope's callback receives state_, so the state must exist first.
SignalWatch::SignalWatch() : state_(new State), scope_(new tarvex3::CancelScope(signal_arrived, state_)) {}

SignalWatch::~SignalWatch() {
    // The scope goes before the state its callback points at.
    delete static_cast<tarvex3::CancelScope*>(scope_);
    delete state_;
}

// ---------------------------------------------------------------------------
// The registration table.

Module::Module(py::module_ m, const HelpTable& help) : m_(std::move(m)), help_(help), used_(help.size, false) {
    // Records the module for G and module_name. used_ holds one flag per help entry, set by
    // find_help and checked by finish.
    g_module = m_.ptr();
    // Without a "<module>" entry the module has no help text, like a Python
    // module without a docstring.
    const char* doc = find_help("<module>");
    m_.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
}

namespace {

py::object import_module(const py::module_& m, const char* module) {
    // The package is the module's name up to its last dot, against which relative names such as
    // ".circuit" resolve. Example: "tvx.core.kit" gives "tvx.core". A name with no dot is kept
    // whole.
    std::string package = py::str(m.attr("__name__"));
    package = package.substr(0, package.rfind('.'));
    return py::module_::import("importlib").attr("import_module")(module, package);
}

}  // namespace

// Binds the imported module under the alias, replacing any earlier binding of that name.
void Module::import_as(const char* module, const char* alias) { m_.add_object(alias, import_module(m_, module), true); }

namespace {

// getattr(obj, name), or nothing when the attribute is missing; any other
// error of the lookup propagates.
py::object lookup_attr(const py::object& obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    // An empty object means "missing". Only AttributeError is treated as missing.
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// For a package, `from package import a, b` first imports every named
// submodule that is not yet an attribute. A submodule that does not exist is
// skipped (the name may still fail below); any other failure, the submodule's
// own error included, reaches the importer.
void import_submodules(const py::object& mod, std::initializer_list<const char*> names) {
    // Only a package has __path__, so a plain module imports nothing here.
    if (!lookup_attr(mod, "__path__")) return;
    py::object importlib = py::module_::import("importlib");
    py::object sys_modules = py::module_::import("sys").attr("modules");
    for (const char* name : names) {
        if (lookup_attr(mod, name)) continue;
        const std::string full = std::string(py::str(mod.attr("__name__"))) + "." + name;
        try {
            importlib.attr("import_module")(full);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
            py::object missing = e.value().attr("name");
            // Skips only when the missing module is this very submodule and sys.modules has no
            // None entry for it. A submodule whose own import misses another module is rethrown,
            // as is a submodule blocked by a None entry.
            const bool skip = !missing.is_none() && std::string(py::str(missing)) == full &&
                              !sys_modules.attr("get")(full, py::int_(0)).is_none();
            if (!skip) throw;
        }
    }
}

// The value `from mod import name` binds: the attribute, or the submodule
// already in sys.modules; otherwise ImportError "cannot import name 'x' from
// 'mod' (path)", with the module's name and file as `name` and `path`.
py::object import_name(const py::object& mod, const char* name) {
    // An existing attribute wins over any submodule.
    if (py::object v = lookup_attr(mod, name)) return v;
    py::object pkgname = lookup_attr(mod, "__name__");
    // A missing or non-string __name__ leaves the error unnamed and clears the lookup's error.
    if (pkgname && PyUnicode_Check(pkgname.ptr())) {
        py::object full = py::str(std::string(py::str(pkgname)) + "." + name);
        PyObject* sys_modules = PyImport_GetModuleDict();
        // A submodule imported but never set as an attribute is still found here.
        if (PyObject* v = PyDict_GetItemWithError(sys_modules, full.ptr())) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else {
        PyErr_Clear();
        pkgname = py::object();
    }

    // A module without a usable file leaves an error, which is cleared below.
    PyObject* path = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
    py::object pkgpath = py::reinterpret_steal<py::object>(path);
    py::object shown = pkgname ? pkgname : py::object(py::str("<unknown module name>"));
    py::object message;
    if (!pkgpath || !PyUnicode_Check(pkgpath.ptr())) {
        PyErr_Clear();
        pkgpath = py::object();
        message = steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                             py::str(name).ptr(), shown.ptr()));
    } else {
        // A module still running its own imports is named as such, as the interpreter does.
        bool initializing = false;
        if (py::object spec = lookup_attr(mod, "__spec__")) {
            PyObject* flag = PyObject_GetAttrString(spec.ptr(), "_initializing");
            // The flag is read leniently; any error from reading it is cleared on the next line.
            initializing = flag && PyObject_IsTrue(flag) == 1;
            Py_XDECREF(flag);
            PyErr_Clear();
        }
        const char* format = initializing ? "cannot import name %R from partially initialized module %R "
                                            "(most likely due to a circular import) (%S)"
                                          : "cannot import name %R from %R (%S)";
        message = steal(PyUnicode_FromFormat(format, py::str(name).ptr(), shown.ptr(), pkgpath.ptr()));
    }
    // The exception carries the module's name and file as its name and path attributes when they
    // are known.
    PyErr_SetImportError(message.ptr(), pkgname ? pkgname.ptr() : nullptr, pkgpath ? pkgpath.ptr() : nullptr);
#if PY_VERSION_HEX >= 0x030C0000
    // Since 3.12 the interpreter also records the missing name.
    py::error_already_set error;
    // Fetches the ImportError just set, so the name can be added before it is thrown.
    error.value().attr("name_from") = py::str(name);
    throw error;
#else
    throw py::error_already_set();
#endif
}

}  // namespace

void Module::import_from(const char* module, std::initializer_list<const char*> names) {
    // Submodules are imported first so that import_name can find them as attributes.
    py::object mod = import_module(m_, module);
    import_submodules(mod, names);
    for (const char* name : names) m_.add_object(name, import_name(mod, name), true);
}

void Module::import_star(const char* module) {
    py::object mod = import_module(m_, module);
    // Copies exactly the names listed in __all__. A module without __all__ raises AttributeError
    // here.
    for (py::handle name : mod.attr("__all__")) py::setattr(m_, name, mod.attr(name));
}

// A linear search. A successful lookup marks the entry used for finish.
const char* Module::find_help(const std::string& key) {
    for (std::size_t i = 0; i < help_.size; ++i) {
        if (key == help_.entries[i].key) {
            used_[i] = true;
            return help_.entries[i].text;
        }
    }
    return nullptr;
}

const char* Module::help(const std::string& key) {
    if (const char* text = find_help(key)) return text;
    // Registering anything without help text is a programming error.
    throw std::logic_error("no help text for '" + key + "'");
}

// Replaces any earlier binding of the name.
void Module::set(const char* name, py::object value) { m_.add_object(name, std::move(value), true); }

void Module::add_function(const char* name, Signature sig, Body body, py::dict annotations) {
    // Module functions are looked up in the help table by their bare name, which also serves as
    // the qualified name.
    py::object f = make_function(std::move(sig), std::move(body), help(name), m_.attr("__name__"), name,
                                 std::move(annotations));
    set(name, std::move(f));
}

Class Module::cls(const char* name, py::tuple bases) {
    // Builds an ordinary Python class with type(name, bases, ns), with object as the base when
    // none is given. Its docstring must be in the help table.
    py::object builtins = py::module_::import("builtins");
    if (bases.size() == 0) bases = py::make_tuple(builtins.attr("object"));
    py::dict ns;
    ns["__module__"] = m_.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = py::str(help(name));
    py::object cls = builtins.attr("type")(py::str(name), bases, ns);
    set(name, cls);
    return Class(*this, cls, name);
}

void Module::finish() {
    // Each help entry must have been looked up during registration. A leftover entry names
    // something that was never registered.
    for (std::size_t i = 0; i < help_.size; ++i)
        if (!used_[i])
            throw std::logic_error(std::string("help text '") + help_.entries[i].key + "' documents nothing");
}

void Class::add(const char* name, Signature sig, Body body, py::dict annotations, bool is_static) {
    // Methods are looked up in the help table as "Class.method".
    const std::string qualname = name_ + "." + name;
    py::object f = make_function(std::move(sig), std::move(body), m_.help(qualname), m_.object().attr("__name__"),
                                 qualname, std::move(annotations));
    // A static method is wrapped so it is not bound. Otherwise function_get binds it when read
    // through an instance.
    if (is_static) f = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
    py::setattr(cls_, name, f);
}

namespace detail {

PyObject* init_module(PyModuleDef* def, const HelpTable& help, void (*body)(Module&)) {
    // The reference from PyModule_Create belongs to this function until it is returned. The
    // py::module_ only borrows it.
    PyObject* raw = PyModule_Create(def);
    if (!raw) return nullptr;
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(raw);
        Module mod(m, help);
        body(mod);
        // finish runs after the body, once every help lookup has happened.
        mod.finish();
    } catch (...) {
        raise_as_python();
        // On failure the module is released and null is returned with the Python error set, as a
        // module init function must.
        Py_DECREF(raw);
        return nullptr;
    }
    return raw;
}

}  // namespace detail

}  // namespace tvx

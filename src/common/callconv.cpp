// Calling conventions shared by every tarvex_alg extension module.
#include "callconv.hpp"

#include <cstdio>
#include <cstring>
#include <cstddef>

#include <structmember.h>

namespace tvx {

// A required parameter carries no default.
Param req(const char* name, ArgType type) {
    return Param{name, type, true, nullptr};
}

Param opt(const char* name, py::object default_value, ArgType type) {
    // release() moves one reference into Param. It is never dropped, so the default lives as long
    // as the module.
    return Param{name, type, false, default_value.release().ptr()};
}

Signature::Signature(std::string func_name, std::initializer_list<Param> params)
    : name_(std::move(func_name)), params_(params) {
    for (const Param& p : params_) {
        // The required count becomes the lower bound in the arity messages.
        if (p.required) ++n_required_;
    }
}

namespace {

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[noreturn]] void raise_argtuple_invalid(const std::string& func, std::size_t n_min, std::size_t n_max,
                                         std::size_t given) {
    // Chooses the wording of the message. With 2 required and 1 optional parameter, 4 given reads
    // "takes at most 3 positional arguments (4 given)" and 1 given reads "takes at least 2
    // positional arguments (1 given)". "exactly" is used only when the bounds are equal.
    const bool exact = n_min == n_max;
    std::size_t expected;
    const char* more_or_less;
    if (given < n_min) {
        expected = n_min;
        more_or_less = exact ? "exactly" : "at least";
    } else {
        expected = n_max;
        more_or_less = exact ? "exactly" : "at most";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func.c_str(),
                 more_or_less, static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s",
                 static_cast<Py_ssize_t>(given));
    // The Python error is set first; error_already_set lets pybind11 raise that pending exception
    // to the caller.
    throw py::error_already_set();
}

const char* type_name(ArgType t) {
    switch (t) {
        case ArgType::Int: return "int";
        case ArgType::List: return "list";
        case ArgType::Str: return "str";
        case ArgType::Float: return "float";
        case ArgType::Any: break;
    }
    // ArgType::Any is named "object" in messages.
    return "object";
}

PyTypeObject* exact_type(ArgType t) {
    switch (t) {
        case ArgType::Int: return &PyLong_Type;
        case ArgType::List: return &PyList_Type;
        case ArgType::Str: return &PyUnicode_Type;
        case ArgType::Float: return &PyFloat_Type;
        case ArgType::Any: break;
    }
    // A null result means "no check" for ArgType::Any.
    return nullptr;
}

}  // namespace

[[noreturn]] void raise_arg_type(const char* arg_name, const char* expected, const py::handle& value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg_name,
                 expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

void check_exact_type(const char* arg_name, const py::handle& value, ArgType expected, bool none_ok) {
    PyTypeObject* t = exact_type(expected);
    if (t == nullptr) return;
    if (none_ok && value.is_none()) return;
    // Compares type pointers, so subclasses fail: a bool is not accepted as an int.
    if (Py_TYPE(value.ptr()) != t) raise_arg_type(arg_name, type_name(expected), value);
}

py::float_ to_float(const py::handle& value) {
    // An exact float is returned as the same object. Anything else goes through PyFloat_AsDouble,
    // whose return of -1.0 together with a pending error marks a failure.
    if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::float_>(value);
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

std::vector<py::object> Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
    const std::size_t n_params = params_.size();
    const std::size_t n_args = args.size();
    // Too many positional arguments are reported before keywords are looked at.
    if (n_args > n_params) raise_argtuple_invalid(name_, n_required_, n_params, n_args);

    std::vector<py::object> values(n_params);
    for (std::size_t i = 0; i < n_args; ++i) values[i] = args[i];

    if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        PyObject* key;
        PyObject* value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_.c_str());
                throw py::error_already_set();
            }
            std::size_t idx = n_params;
            // Looks parameter names up linearly; idx left at n_params means no parameter has that
            // name.
            for (std::size_t i = 0; i < n_params; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, params_[i].name) == 0) {
                    idx = i;
                    break;
                }
            }
            if (idx == n_params) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_.c_str(), key);
                throw py::error_already_set();
            }
            // The keyword names a parameter that a positional argument already filled.
            if (idx < n_args) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_.c_str(),
                             key);
                throw py::error_already_set();
            }
            // PyDict_Next yields borrowed references, so a new reference is taken here.
            values[idx] = py::reinterpret_borrow<py::object>(value);
        }
    }

    for (std::size_t i = 0; i < n_params; ++i) {
        if (values[i]) continue;
        const Param& p = params_[i];
        // Reports the first missing required parameter with its index as the "given" count. For
        // required (a, b) called with a only, i = 1 gives "takes exactly 2 positional arguments (1
        // given)".
        if (p.required) raise_argtuple_invalid(name_, n_required_, n_params, i);
        // The Param keeps its own reference to the default, so a borrowed copy is stored.
        values[i] = py::reinterpret_borrow<py::object>(p.default_value);
    }

    // Real-number parameters are converted first, the exact-type checks follow in order.
    for (std::size_t i = 0; i < n_params; ++i) {
        if (params_[i].type == ArgType::Float) {
            const Param& p = params_[i];
            // None is kept only for an optional parameter whose default is None; any other value,
            // None included, goes through to_float and raises if it is not a real number.
            if (!(values[i].is_none() && !p.required && p.default_value == Py_None)) values[i] = to_float(values[i]);
        }
    }
    for (std::size_t i = 0; i < n_params; ++i) {
        const Param& p = params_[i];
        // Float values are already converted and Any accepts anything, so only Int, List and Str
        // are checked here.
        if (p.type == ArgType::Any || p.type == ArgType::Float) continue;
        const bool none_ok = !p.required && p.default_value == Py_None;
        check_exact_type(p.name, values[i], p.type, none_ok);
    }
    return values;
}

namespace {

py::cpp_function make_cpp_function(const char* name, const char* doc, Callable fn) {
    // Adapts the Callable to pybind11's (*args, **kwargs) form.
    return py::cpp_function([fn = std::move(fn)](py::args a, py::kwargs k) { return fn(std::move(a), std::move(k)); },
                            py::name(name), py::doc(doc));
}

}  // namespace

void def_function(py::module_& m, const char* name, const char* doc, Callable fn) {
    py::options options;
    // Turns off pybind11's generated signature line, so the help text is exactly doc. The options
    // object restores the previous setting when it goes out of scope.
    options.disable_function_signatures();
    py::cpp_function f(
        [fn = std::move(fn)](py::args a, py::kwargs k) { return fn(std::move(a), std::move(k)); }, py::name(name),
        py::scope(m), py::doc(doc));
    // Replaces any existing attribute of the same name.
    m.add_object(name, f, true /* overwrite */);
}

// Calls type(name, bases, ns) as a class statement would; empty bases become (object,).
py::object make_class(py::module_& m, const char* name, const char* doc, py::tuple bases) {
    py::object builtins = py::module_::import("builtins");
    if (bases.size() == 0) bases = py::make_tuple(builtins.attr("object"));
    py::dict ns;
    // Sets __module__, __qualname__ and __doc__ in the namespace, so the class reports the module
    // it was added to.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = py::str(doc);
    py::object cls = builtins.attr("type")(py::str(name), bases, ns);
    m.add_object(name, cls, true);
    return cls;
}

void def_method(py::object cls, const char* name, const char* doc, Callable fn) {
    // pybind11 takes a function named __init__ or __setstate__ for a constructor of
    // one of its own classes and corrupts memory when handed a plain instance:
    // those names go through the function-like wrapper, whose worker is renamed.
    if (std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0) {
        // Takes the overload that builds an AnnotatedFunction, with empty annotations.
        def_method(cls, name, doc, std::move(fn), py::dict());
        return;
    }
    py::options options;
    options.disable_function_signatures();
    py::cpp_function f(
        [fn = std::move(fn)](py::args a, py::kwargs k) { return fn(std::move(a), std::move(k)); }, py::name(name),
        py::is_method(cls), py::doc(doc));
    py::setattr(cls, name, f);
}

namespace {

// A callable with an instance dictionary that binds like a Python function:
// built-in function objects cannot hold `__annotations__`, this one can.
struct AnnotatedFunction {
    // Holds an owned reference to impl and to the instance dictionary; both are released in
    // annotated_dealloc.
    PyObject_HEAD
    PyObject* impl;  // the callable doing the work; receives self as its first argument
    PyObject* dict;
};

void annotated_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<AnnotatedFunction*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    // Py_CLEAR tolerates null, which covers an object whose dictionary was never created.
    Py_CLEAR(f->impl);
    Py_CLEAR(f->dict);
    tp->tp_free(self);
    // Instances of a type from PyType_FromSpec hold a reference to it, so that reference is
    // dropped after freeing.
    Py_DECREF(tp);
}

PyObject* annotated_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Forwards the arguments unchanged; when called through a bound method, the instance is
    // already the first argument.
    return PyObject_Call(reinterpret_cast<AnnotatedFunction*>(self)->impl, args, kwargs);
}

PyObject* annotated_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // Access on the class (obj null) or on None returns the object itself; access on an instance
    // returns a bound method that passes obj first, as a Python function does.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* annotated_repr(PyObject* self) {
    PyObject* d = reinterpret_cast<AnnotatedFunction*>(self)->dict;
    // The repr uses __qualname__ from the instance dictionary when present.
    PyObject* qualname = d ? PyDict_GetItemString(d, "__qualname__") : nullptr;
    if (qualname) return PyUnicode_FromFormat("<function %S at %p>", qualname, self);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// The __dictoffset__ member tells the type where the instance dictionary lives, so the generic
// __dict__ getter and setter below can find it.
PyMemberDef annotated_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(AnnotatedFunction, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef annotated_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* annotated_type() {
    static PyTypeObject* type = nullptr;
    // The type is created on the first call and reused afterwards.
    if (type) return type;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(annotated_dealloc)},
        {Py_tp_call, reinterpret_cast<void*>(annotated_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(annotated_get)},
        {Py_tp_repr, reinterpret_cast<void*>(annotated_repr)},
        {Py_tp_members, annotated_members},
        {Py_tp_getset, annotated_getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"tvx.function", sizeof(AnnotatedFunction), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
    return type;
}

}  // namespace

py::object make_function(const char* name, const std::string& qualname, py::handle module_name, const char* doc,
                         Callable fn, py::dict annotations) {
    py::options options;
    options.disable_function_signatures();
    // The worker gets a name of its own: pybind11 treats any function named
    // __init__ as a constructor of one of its own classes and rejects `self`.
    const std::string impl_name = std::string(name) + "_impl";
    // The worker is named with a suffix, e.g. "__init__" becomes "__init___impl".
    py::cpp_function impl = make_cpp_function(impl_name.c_str(), doc ? doc : "", std::move(fn));
    PyTypeObject* tp = annotated_type();
    // tp_alloc zero-fills the object, so impl and dict start null.
    PyObject* raw = tp->tp_alloc(tp, 0);
    if (!raw) throw py::error_already_set();
    auto* f = reinterpret_cast<AnnotatedFunction*>(raw);
    f->impl = impl.release().ptr();
    f->dict = PyDict_New();
    // Takes ownership at once, so if PyDict_New failed, the throw below frees the object through
    // annotated_dealloc.
    py::object obj = py::reinterpret_steal<py::object>(raw);
    if (!f->dict) throw py::error_already_set();
    py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
    d["__name__"] = py::str(name);
    d["__qualname__"] = py::str(qualname);
    d["__module__"] = module_name;
    d["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    d["__annotations__"] = annotations;
    return obj;
}

void def_method(py::object cls, const char* name, const char* doc, Callable fn, py::dict annotations) {
    // The qualname is the class's __qualname__ followed by "." and the method name.
    const std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    py::setattr(cls, name, make_function(name, qualname, cls.attr("__module__"), doc, std::move(fn), annotations));
}

py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> items) {
    py::dict d;
    // Both names and annotation values are stored as Python str.
    for (const auto& [name, value] : items) d[py::str(name)] = py::str(value);
    return d;
}

void def_static(py::object cls, const char* name, const char* doc, Callable fn) {
    py::options options;
    options.disable_function_signatures();
    py::cpp_function f = make_cpp_function(name, doc, std::move(fn));
    // PyStaticMethod_New returns a new reference, which is stolen; the wrapper keeps self from
    // being passed.
    py::setattr(cls, name, py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr())));
}

py::object global(py::handle m, const char* name) {
    py::dict d = m.attr("__dict__");
    // Looks in the module's __dict__ first, then in builtins, and finally raises NameError with
    // the interpreter's wording.
    if (d.contains(name)) return d[name];
    py::object builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, name)) return builtins.attr(name);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

namespace {

py::object import_module(const py::module_& m, const char* module) {
    std::string package = py::str(m.attr("__name__"));
    package = package.substr(0, package.rfind('.'));
    return py::module_::import("importlib").attr("import_module")(module, package);
}

}  // namespace

void import_as(py::module_& m, const char* module, const char* alias) {
    m.add_object(alias, import_module(m, module), true);
}

void import_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    py::object mod = import_module(m, module);
    for (const char* name : names) {
        py::object value;
        if (py::hasattr(mod, name)) {
            value = mod.attr(name);
        } else {
            // `from package import submodule` loads the submodule.
            std::string full = py::str(mod.attr("__name__"));
            // A name that is not an attribute is imported as a dotted submodule; if that import
            // fails, the error propagates.
            value = py::module_::import((full + "." + name).c_str());
        }
        m.add_object(name, value, true);
    }
}

void import_star(py::module_& m, const char* module) {
    py::object mod = import_module(m, module);
    // Requires __all__; each listed name is copied onto m.
    for (py::handle name : mod.attr("__all__")) py::setattr(m, name, mod.attr(name));
}

void print(const std::vector<py::object>& items) {
    py::tuple t(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) t[i] = items[i];
    // Unpacks the tuple into separate arguments of print.
    py::module_::import("builtins").attr("print")(*t);
}

bool has_len(const py::handle& obj) {
    // Checks only that the attribute exists, not that it can be called.
    return PyObject_HasAttrString(obj.ptr(), "__len__") != 0;
}

}  // namespace tvx

// Calling conventions shared by every tarvex_alg extension module.
//
// The algorithm modules are Python-facing code: their functions take their
// arguments by position or keyword, check declared types exactly and raise the
// interpreter's own messages. This header is the single place where that
// binding logic lives; modules describe a signature once and call `bind`.
//
// It also provides the few helpers a module needs to publish plain Python
// functions, classes and methods with hand-written help texts.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tvx {

namespace py = pybind11;

// The declared type of a parameter. `Float` accepts any real number and
// converts it to a Python float; `Int`, `List` and `Str` accept exactly that
// type (a bool is not an int) and None only where None is the default.
enum class ArgType { Any, Int, List, Str, Float };

struct Param {
    const char* name;
    ArgType type = ArgType::Any;
    bool required = true;
    PyObject* default_value = nullptr;  // owned, never released (lives as long as the module)
};

// A required parameter.
Param req(const char* name, ArgType type = ArgType::Any);
// An optional parameter with a default value (None unless given).
Param opt(const char* name, py::object default_value = py::none(), ArgType type = ArgType::Any);

// One function's parameter list. For methods, list `self` as the first
// parameter: the interpreter's messages count it.
class Signature {
public:
    Signature(std::string func_name, std::initializer_list<Param> params);

    // Binds positional and keyword arguments to the parameters in order,
    // fills defaults, converts `Float` parameters, then checks `Int`, `List`
    // and `Str` parameters in parameter order. Raises TypeError with the
    // interpreter's wording on any mismatch.
    std::vector<py::object> bind(const py::args& args, const py::kwargs& kwargs) const;

    const std::string& name() const { return name_; }
    std::size_t size() const { return params_.size(); }

private:
    std::string name_;
    std::vector<Param> params_;
    std::size_t n_required_ = 0;
};

// Raises the exact-type TypeError for `value` unless its type is exactly
// `expected` (or it is None and `none_ok`).
void check_exact_type(const char* arg_name, const py::handle& value, ArgType expected, bool none_ok);

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
[[noreturn]] void raise_arg_type(const char* arg_name, const char* expected, const py::handle& value);

// Python's float(x) for a real number, with the interpreter's message when x is not one.
py::float_ to_float(const py::handle& value);

using Callable = std::function<py::object(py::args, py::kwargs)>;

// Publishes a module-level function whose help text is exactly `doc`.
void def_function(py::module_& m, const char* name, const char* doc, Callable fn);

// Creates a plain Python class (instances have a __dict__, subclasses and
// replaced attributes behave as for any class written in Python), adds it to
// the module and returns it.
py::object make_class(py::module_& m, const char* name, const char* doc, py::tuple bases = py::tuple());

// Adds a method to a class made by make_class; `self` arrives as args[0].
void def_method(py::object cls, const char* name, const char* doc, Callable fn);

// Adds a method that, like a function written in Python, carries its own
// attributes: `__annotations__` (parameter name -> annotation, plus "return"),
// `__doc__`, `__name__`, `__qualname__` and `__module__`. It binds to instances
// as a Python function does, so `self` arrives as args[0].
void def_method(py::object cls, const char* name, const char* doc, Callable fn, py::dict annotations);

// A function-like object, as a function written in Python would be: callable,
// bound to instances when stored on a class, carrying `__name__`, `__qualname__`,
// `__module__`, `__doc__` (None when `doc` is null) and `__annotations__` in an
// instance dictionary that takes further attributes. Nested functions made at
// call time (closures) use it too, capturing their state in `fn`.
py::object make_function(const char* name, const std::string& qualname, py::handle module_name, const char* doc,
                         Callable fn, py::dict annotations = py::dict());

// Annotations stored as strings, as `{"k": "int", "return": "int"}`.
py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> items);

// Adds a static method.
void def_static(py::object cls, const char* name, const char* doc, Callable fn);

// Looks a name up in the module's globals at call time, as Python code does,
// falling back to builtins.
py::object global(py::handle m, const char* name);

// Module start-up, as the import lines of a Python module. `module` may be
// relative ("..plugin", ".lumbrel"), resolved against the package of `m`.
// `import module as alias`:
void import_as(py::module_& m, const char* module, const char* alias);
// `from module import name, ...` (a missing name stops the import):
void import_from(py::module_& m, const char* module, std::initializer_list<const char*> names);
// `from module import *`: every name of the module's __all__:
void import_star(py::module_& m, const char* module);

// `print(*items)` through the interpreter's own print.
void print(const std::vector<py::object>& items);

// True when `obj` has a __len__ attribute (the register-wrapping rule).
bool has_len(const py::handle& obj);

}  // namespace tvx

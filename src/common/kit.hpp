// The module kit: how every extension module of the package declares itself.
//
// A module is three files: its algorithm (C++ functions on Python objects),
// one registration table (the body of TVX_MODULE) naming each function, class
// and method with its parameters and defaults, and a help-text file
// (<module>.help beside the source) that holds every help text under the
// qualified name it documents.
//
// The kit binds arguments by position or keyword, with TypeError messages for
// a wrong count or an unknown keyword, exact-type checks for parameters
// declared `int`, `list` or `str`, and conversion for parameters declared
// `float`. The function then receives its arguments unpacked, each as the C++
// type of its parameter (py::object, py::int_, py::list, py::str, py::float_,
// double, py::dict for `**name`, or a native object of tarvex3.core).
//
// Every module source has one shape: a header comment saying what the module
// computes, its includes, `using namespace tvx;` (the kit's namespace: every
// helper of the kit, the operators of pyops.hpp, and pybind11 as `py`), its
// code in an unnamed namespace, and its registration table last.
//
//   // tarvex_alg.Grover.Haskett: amplitude amplification. ...
//   #include "kit.hpp"
//
//   using namespace tvx;
//
//   namespace {
//   py::object iter_num(py::object q_num, py::object sol_num) {...}
//   }  // namespace
//
//   TVX_MODULE(Haskett, m) {
//       m.import_as("numpy", "np");
//       m.def("iter_num", iter_num, {"q_num", "sol_num"});
//       m.cls("Grover").def("cir", grover_cir, {"self", opt("q_input"), opt("iternum", 1, Int)});
//   }
//
// Functions, methods and closures are all objects of one small type that
// behaves as a function written in Python: it binds to instances, carries
// __name__, __qualname__, __module__, __doc__ and __annotations__, takes
// further attributes, and tells inspect.signature its parameters (names,
// defaults, `**name`, annotations) through __signature__.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pyops.hpp"

namespace tvx {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Parameters and signatures.

// The declared type of a parameter. `Float` accepts any real number and
// converts it to a Python float; `Int`, `List` and `Str` accept exactly that
// type (a bool is not an int) and None only where None is the default.
enum class ArgType : unsigned char { Any, Int, List, Str, Float };
inline constexpr ArgType Int = ArgType::Int;
inline constexpr ArgType List = ArgType::List;
inline constexpr ArgType Str = ArgType::Str;
inline constexpr ArgType Float = ArgType::Float;

struct Param {
    enum Kind : unsigned char { Required, Optional, VarKeyword };

    const char* name = nullptr;
    ArgType type = ArgType::Any;
    Kind kind = Required;
    PyObject* default_value = nullptr;  // a strong reference, kept for the life of the process

    // A required parameter: "self", "q_num".
    Param(const char* n) : name(n) {}  // NOLINT: implicit, so a table reads {"self", "qubits"}
    Param(const char* n, ArgType t) : name(n), type(t) {}

    bool none_ok() const { return kind == Optional && default_value == Py_None; }
};

// An optional parameter with its default (None unless given).
Param opt(const char* name, py::object default_value = py::none(), ArgType type = ArgType::Any);
template <class T, class = std::enable_if_t<!std::is_convertible_v<T, py::object>>>
Param opt(const char* name, T&& default_value, ArgType type = ArgType::Any) {
    return opt(name, py::object(py::cast(std::forward<T>(default_value))), type);
}
// `**name`: the keyword arguments that name no parameter, as a dict.
Param var_keywords(const char* name);

inline constexpr std::size_t kMaxParams = 16;

class Signature {
public:
    Signature(std::string func_name, std::vector<Param> params);

    // Binds a vectorcall argument list to the parameters in order: positional
    // values, then keywords, then defaults. `Float` parameters are converted,
    // then `Int`, `List` and `Str` parameters checked, in parameter order.
    // Raises TypeError with the interpreter's wording on any mismatch.
    void bind(PyObject* const* args, std::size_t nargs, PyObject* kwnames, py::object* out) const;

    const std::string& name() const { return name_; }
    std::size_t size() const { return params_.size(); }
    const Param& operator[](std::size_t i) const { return params_[i]; }

private:
    [[noreturn]] void raise_count(std::size_t given, bool too_many) const;

    std::string name_;
    std::vector<Param> params_;
    std::size_t n_positional_ = 0;  // every parameter but `**name`
    std::size_t n_required_ = 0;
    bool var_keywords_ = false;
};

// TypeError "Argument 'n' has incorrect type (expected int, got float)".
[[noreturn]] void raise_arg_type(const char* arg_name, const char* expected, py::handle value);
// The name of the value's type as the interpreter's messages show it ("%.200s": at most 200 bytes).
std::string clipped_type_name(py::handle value);

// Python's float(x) for a real number, with the interpreter's message when x is not one.
py::float_ to_float(py::handle value);

// ---------------------------------------------------------------------------
// Integer arguments within limits.

// How to_index words its errors (and, with as_range, reads the value). A null
// entry takes the kit's words; a given one is the caller's own, in which
// "{name}" stands for the argument's name, "{type}" for the name of the
// value's type, "{value}" for the integer the value gave, and "{low}" and
// "{high}" for the limits.
struct IndexErrors {
    // What the kit's ValueErrors call the value ("the number of qubits");
    // null: the argument's name.
    const char* noun = nullptr;
    // TypeError for a bool or a value that gives no integer. The kit's words
    // are those of every argument of a wrong type ("Argument 'n' has incorrect
    // type (expected int, got float)") for a value without __index__, and an
    // error raised by __index__ itself is passed on. A caller's words stand
    // for every value that gives no integer, whatever its __index__ raised.
    const char* not_integer = nullptr;
    // ValueError below `low`. The kit's: "<noun> must be non-negative, got -1"
    // for a limit of 0, "<noun> must be at least 1, got 0" for another.
    const char* too_small = nullptr;
    // ValueError above `high`. The kit's: "<noun> 70000 is too large".
    const char* too_large = nullptr;
    // True: the value is read as range() and operator.index read it, for an
    // argument that code written in Python would hand to them: a bool counts
    // as 0 or 1, and a value that gives no integer raises the interpreter's
    // TypeError ("'float' object cannot be interpreted as an integer") or what
    // its __index__ raised; `not_integer` is not used.
    bool as_range = false;
};

// The errors of range(): the interpreter's TypeErrors, the kit's ValueErrors.
inline constexpr IndexErrors kAsRange{nullptr, nullptr, nullptr, nullptr, true};

namespace detail {
long long to_index(py::handle value, const char* name, long long low, long long high, const IndexErrors& errors);
}

// An integer argument within [low, high]: an int or another object with
// __index__ (a numpy integer, ...), but not a bool. Returns its value.
inline long long to_index(py::handle value, const char* name, long long low, long long high,
                          const IndexErrors& errors = {}) {
    // An int within the limits, the common case, costs no call.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && v >= low && v <= high) return v;
    }
    return detail::to_index(value, name, low, high, errors);
}

// The same without an upper limit: returns the int, whatever its size.
py::int_ to_index(py::handle value, const char* name, long long low, const IndexErrors& errors = {});

// An integer argument taken as the nearer limit when it lies beyond [low,
// high], for a count whose values past a limit all act alike: a loop bound
// that a shorter list ends first, a size capped for a check. Only the
// TypeErrors of to_index are raised.
long long clamp_index(py::handle value, const char* name, long long low, long long high,
                      const IndexErrors& errors = {});

// ---------------------------------------------------------------------------
// Typed arguments: how a bound value reaches a parameter of C++ type T.
// `accepts` tells, when a module loads, whether the declared parameter can
// always be handed over as T (an `int` parameter with a None default cannot
// arrive as py::int_).

template <class T, class = void>
struct Arg;

// Types bound by tarvex3.core as native objects (see native.hpp).
template <class T>
struct is_native : std::false_type {};
template <class T>
py::object wrap_native(T&& value);

template <>
struct Arg<py::object> {
    static bool accepts(const Param&) { return true; }
    static py::object get(py::object& v, const Param&) { return std::move(v); }
};

namespace detail {
template <class T, ArgType Declared>
struct ExactArg {
    static bool accepts(const Param& p) { return p.type == Declared && !p.none_ok() && p.kind != Param::VarKeyword; }
    static T get(py::object& v, const Param&) { return py::reinterpret_steal<T>(v.release()); }
};
}  // namespace detail

template <> struct Arg<py::int_> : detail::ExactArg<py::int_, ArgType::Int> {};
template <> struct Arg<py::list> : detail::ExactArg<py::list, ArgType::List> {};
template <> struct Arg<py::str> : detail::ExactArg<py::str, ArgType::Str> {};
template <> struct Arg<py::float_> : detail::ExactArg<py::float_, ArgType::Float> {};

template <>
struct Arg<double> {
    static bool accepts(const Param& p) { return p.type == ArgType::Float && !p.none_ok(); }
    static double get(py::object& v, const Param&) { return PyFloat_AS_DOUBLE(v.ptr()); }
};

template <>
struct Arg<py::dict> {
    static bool accepts(const Param& p) { return p.kind == Param::VarKeyword; }
    static py::dict get(py::object& v, const Param&) { return py::reinterpret_steal<py::dict>(v.release()); }
};

// ---------------------------------------------------------------------------
// Function objects.

// What a function object runs: the bound values, in parameter order.
using Body = std::function<py::object(py::object* values, const Signature& sig)>;

namespace detail {

template <class R>
py::object to_object(R&& r) {
    using V = std::decay_t<R>;
    if constexpr (std::is_base_of_v<py::handle, V>)
        return py::reinterpret_borrow<py::object>(r);
    else if constexpr (is_native<V>::value)
        return wrap_native(std::forward<R>(r));
    else
        return py::cast(std::forward<R>(r));
}

// Calls f with the values v[Offset + i], each converted for f's i-th parameter.
template <std::size_t Offset, class R, class... A, std::size_t... I>
decltype(auto) invoke_from(R (*f)(A...), py::object* v, const Signature& s, std::index_sequence<I...>) {
    // Braced initialisation converts the arguments left to right, so the
    // first wrong argument is the one reported.
    std::tuple<decltype(Arg<std::decay_t<A>>::get(v[Offset + I], s[Offset + I]))...> args{
        Arg<std::decay_t<A>>::get(v[Offset + I], s[Offset + I])...};
    return std::apply(f, std::move(args));
}

template <class R, class... A, std::size_t... I>
py::object invoke(R (*f)(A...), py::object* v, const Signature& s, std::index_sequence<I...> idx) {
    if constexpr (std::is_void_v<R>) {
        invoke_from<0>(f, v, s, idx);
        return py::none();
    } else {
        return to_object(invoke_from<0>(f, v, s, idx));
    }
}

void check_arity(const Signature& sig, std::size_t n_args);
[[noreturn]] void reject_param(const Signature& sig, std::size_t i);

}  // namespace detail

// The body that unpacks bound values into f. Checks, when the module loads,
// that f takes one argument per parameter and that each declared parameter can
// always be handed over as the C++ type f takes there.
template <class R, class... A>
Body bind_body(R (*f)(A...), const Signature& sig) {
    detail::check_arity(sig, sizeof...(A));
    std::size_t i = 0;
    const bool ok[] = {true, (Arg<std::decay_t<A>>::accepts(sig[i++]))...};
    for (std::size_t j = 1; j <= sizeof...(A); ++j)
        if (!ok[j]) detail::reject_param(sig, j - 1);
    return [f](py::object* v, const Signature& s) {
        return detail::invoke(f, v, s, std::index_sequence_for<A...>{});
    };
}

// A new function object. `doc` null gives __doc__ None; `qualname` defaults to `name`.
py::object make_function(Signature sig, Body body, const char* doc, py::handle module_name,
                         const std::string& qualname = std::string(), py::dict annotations = py::dict());

// A function made at call time, as a nested function of Python: named and
// qualified like one ("xy_mixer.<locals>.mixer_circuit"), without a help text.
py::object closure(const char* name, const std::string& qualname, std::vector<Param> params,
                   std::function<py::object(py::object* values)> body);

// Annotations stored as strings, as `{"k": "int", "return": "int"}`.
py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> items);

// The __signature__ of a class whose instances a C slot creates: read on the
// class, the signature of its __init__ without `self`, as inspect reports a
// class written in Python; read on an instance, no attribute. Older releases
// of inspect (3.10, early 3.11) look no further than such a class's __new__
// and find no signature, but every release reads one that the class carries.
py::object class_signature();

// ---------------------------------------------------------------------------
// Module state and start-up.

// The module being built or run: set when the module loads. Every name a
// module uses at call time is looked up in its globals (then the builtins)
// when it is used, so callers may replace any of them: G("np"), G("QProg")(n).
// One short name, as algorithm code reaches a global on nearly every line.
py::object G(const char* name);
py::str module_name();

// `print(*items)` through the interpreter's own print.
void print(std::initializer_list<py::object> items);

// Raises the pending C++ exception as the matching Python exception
// (tarvex3::Cancelled: the exception the signal handlers raised, such as
// KeyboardInterrupt).
void raise_as_python();

// ---------------------------------------------------------------------------
// Engine work. Work of about `work` amplitude updates (gates times 2^n, summed
// over shots and passes) runs with the interpreter lock released once it is
// large enough to be worth it (a few milliseconds), whatever the state's size;
// meanwhile the engine asks between its blocks whether a signal arrived (the
// lock is taken back for that every few tens of milliseconds), and Ctrl-C
// stops the call with KeyboardInterrupt. Smaller work runs as it is.
inline constexpr double kReleaseWork = double(1 << 22);

class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    struct State;

private:
    State* state_;
    void* scope_;
};

template <class F>
decltype(auto) engine_work(double work, F&& f) {
    if (work < kReleaseWork) return f();
    SignalWatch watch;
    py::gil_scoped_release unlocked;
    return f();
}

// Help texts of the module, generated from its .help file.
struct HelpEntry {
    const char* key;
    const char* text;
};
struct HelpTable {
    const HelpEntry* entries;
    std::size_t size;
};

class Class;

// The registration table of one module.
class Module {
public:
    Module(py::module_ m, const HelpTable& help);

    // The import lines of the module, in order. `module` may be relative
    // ("..plugin", ".lumbrel"), resolved against the module's package.
    void import_as(const char* module, const char* alias);                        // import module as alias
    void import_from(const char* module, std::initializer_list<const char*> names);  // from module import a, b
    void import_star(const char* module);                                         // from module import *

    // A module-level function; its help text is the entry of its name.
    template <class R, class... A>
    Module& def(const char* name, R (*f)(A...), std::vector<Param> params, py::dict annotations = py::dict()) {
        Signature sig(name, std::move(params));
        Body body = bind_body(f, sig);
        add_function(name, std::move(sig), std::move(body), std::move(annotations));
        return *this;
    }

    // A module-level function whose body takes the bound values as they are.
    Module& def_body(const char* name, std::vector<Param> params, Body body) {
        add_function(name, Signature(name, std::move(params)), std::move(body), py::dict());
        return *this;
    }

    // A plain Python class (instances have a __dict__; subclasses and replaced
    // attributes behave as for a class written in Python).
    Class cls(const char* name, py::tuple bases = py::tuple());

    // The help text of `key`, for objects made at call time.
    const char* help(const std::string& key);

    void set(const char* name, py::object value);
    py::module_& object() { return m_; }

    // Every help entry must document something: a typo in a key fails the import.
    void finish();

private:
    friend class Class;
    const char* find_help(const std::string& key);  // null when the file has no such entry
    void add_function(const char* name, Signature sig, Body body, py::dict annotations);

    py::module_ m_;
    const HelpTable& help_;
    std::vector<bool> used_;
};

class Class {
public:
    Class(Module& m, py::object cls, std::string name) : m_(m), cls_(std::move(cls)), name_(std::move(name)) {}

    // A method; list "self" as its first parameter (the interpreter's messages count it).
    template <class R, class... A>
    Class& def(const char* name, R (*f)(A...), std::vector<Param> params, py::dict annotations = py::dict()) {
        Signature sig(name, std::move(params));
        Body body = bind_body(f, sig);
        add(name, std::move(sig), std::move(body), std::move(annotations), false);
        return *this;
    }
    template <class R, class... A>
    Class& def_static(const char* name, R (*f)(A...), std::vector<Param> params) {
        Signature sig(name, std::move(params));
        Body body = bind_body(f, sig);
        add(name, std::move(sig), std::move(body), py::dict(), true);
        return *this;
    }

    py::object object() const { return cls_; }

private:
    void add(const char* name, Signature sig, Body body, py::dict annotations, bool is_static);

    Module& m_;
    py::object cls_;
    std::string name_;
};

namespace detail {
PyObject* init_module(PyModuleDef* def, const HelpTable& help, void (*body)(Module&));
}

}  // namespace tvx

// The module's help table, compiled from its .help file.
extern const tvx::HelpTable tvx_module_help;

// Defines the module `name`; the block that follows is its registration table,
// with `m` the tvx::Module. An exception raised while the module loads reaches
// the importer unchanged.
#define TVX_MODULE(name, m)                                                                  \
    static void tvx_register_##name(::tvx::Module& m);                                       \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() {            \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, -1, nullptr,         \
                                  nullptr, nullptr, nullptr, nullptr};                       \
        return ::tvx::detail::init_module(&def, tvx_module_help, &tvx_register_##name);       \
    }                                                                                        \
    static void tvx_register_##name(::tvx::Module& m)

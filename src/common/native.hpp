// C++ values as Python objects, declared with the module kit.
//
// tarvex3.core binds each engine type once as a small CPython type whose
// instances hold the C++ value inline. Methods, properties and operators are
// kit function objects, so their arguments bind with the same wording as every
// other function of the package, and a parameter of native type T arrives as
// a T& (wrong types raise "Argument 'prog' has incorrect type (expected QProg,
// got list)").
//
// An object made by T.__new__ alone, without __init__, holds a valid empty
// value but is marked unready, and every method refuses it with a clear error
// instead of working on a value its constructor never checked.
//
//   TVX_NATIVE(QProgValue);                         // at namespace scope, once per type
//   NativeClass<QProgValue>(m, "QProg")
//       .def_init(make_prog, {"self", opt("n")})
//       .def("qubits", prog_qubits, {"self"});
#pragma once

#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit.hpp"

namespace tvx {

template <class T>
struct NativeObject {
    PyObject_HEAD
    bool ready;
    T value;
};

template <class T>
struct NativeType {
    static inline PyTypeObject* type = nullptr;
    static inline const char* name = "?";
};

template <class T>
bool is_instance(py::handle h) {
    return NativeType<T>::type != nullptr && PyObject_TypeCheck(h.ptr(), NativeType<T>::type);
}

// The value of a ready native object; `arg_name` names it in the error.
template <class T>
T& unwrap(py::handle h, const char* arg_name) {
    if (!is_instance<T>(h)) raise_arg_type(arg_name, NativeType<T>::name, h);
    auto* o = reinterpret_cast<NativeObject<T>*>(h.ptr());
    if (!o->ready)
        throw value_error(std::string("this ") + NativeType<T>::name + " object was never initialised: create it with " +
                          NativeType<T>::name + "(...)");
    return o->value;
}

// A new ready object holding `value`.
template <class T>
py::object wrap_native(T&& value) {
    using V = std::decay_t<T>;
    PyTypeObject* tp = NativeType<V>::type;
    PyObject* raw = tp->tp_alloc(tp, 0);
    if (!raw) throw py::error_already_set();
    auto* o = reinterpret_cast<NativeObject<V>*>(raw);
    new (&o->value) V(std::forward<T>(value));
    o->ready = true;
    return py::reinterpret_steal<py::object>(raw);
}

template <class T>
struct Arg<T, std::enable_if_t<is_native<T>::value>> {
    static bool accepts(const Param& p) { return !p.none_ok() && p.type == ArgType::Any; }
    static T& get(py::object& v, const Param& p) { return unwrap<T>(v, p.name); }
};

namespace detail {

template <class T>
PyObject* native_new(PyTypeObject* tp, PyObject*, PyObject*) {
    PyObject* raw = tp->tp_alloc(tp, 0);
    if (!raw) return nullptr;
    auto* o = reinterpret_cast<NativeObject<T>*>(raw);
    try {
        new (&o->value) T();
    } catch (...) {
        tp->tp_free(raw);
        raise_as_python();
        return nullptr;
    }
    o->ready = false;
    return raw;
}

template <class T>
void native_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    reinterpret_cast<NativeObject<T>*>(self)->value.~T();
    tp->tp_free(self);
    Py_DECREF(tp);
}

}  // namespace detail

template <class T>
class NativeClass {
public:
    // `constructible`: whether Python code may create instances (T.__new__).
    // Extra type slots (fast operators) may be given; they end with {0, nullptr}.
    NativeClass(Module& m, const char* name, bool constructible = true, const PyType_Slot* extra_slots = nullptr)
        : m_(m), name_(name) {
        static std::string qualified;
        qualified = std::string(py::str(m.object().attr("__name__"))) + "." + name;
        static std::vector<PyType_Slot> slots;
        slots = {{Py_tp_dealloc, reinterpret_cast<void*>(detail::native_dealloc<T>)}};
        if (constructible) slots.push_back({Py_tp_new, reinterpret_cast<void*>(detail::native_new<T>)});
        for (const PyType_Slot* s = extra_slots; s && s->slot; ++s) slots.push_back(*s);
        slots.push_back({0, nullptr});
        static PyType_Spec spec;
        spec = {qualified.c_str(), static_cast<int>(sizeof(NativeObject<T>)), 0,
                static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | (constructible ? 0UL : Py_TPFLAGS_DISALLOW_INSTANTIATION)),
                slots.data()};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw py::error_already_set();
        type_ = py::reinterpret_steal<py::object>(t);
        NativeType<T>::type = reinterpret_cast<PyTypeObject*>(t);
        Py_INCREF(t);  // NativeType keeps its own reference for the life of the process
        NativeType<T>::name = name;
        type_.attr("__doc__") = py::str(m.help(name));
        m.set(name, type_);
    }

    // __init__: f builds the value from the arguments after self; list "self"
    // first in `params`, as for every method.
    template <class... A>
    NativeClass& def_init(T (*f)(A...), std::vector<Param> params) {
        Signature sig("__init__", std::move(params));
        detail::check_arity(sig, sizeof...(A) + 1);
        check_params<A...>(sig, 1);
        Body body = [f](py::object* v, const Signature& s) {
            if (!is_instance<T>(v[0])) raise_arg_type(s[0].name, NativeType<T>::name, v[0]);
            T value = detail::invoke_from<1>(f, v, s, std::index_sequence_for<A...>{});
            auto* o = reinterpret_cast<NativeObject<T>*>(v[0].ptr());
            o->value = std::move(value);
            o->ready = true;
            return py::none();
        };
        add("__init__", std::move(sig), std::move(body));
        py::setattr(type_, "__signature__", class_signature());
        return *this;
    }

    template <class R, class... A>
    NativeClass& def(const char* name, R (*f)(A...), std::vector<Param> params) {
        Signature sig(name, std::move(params));
        Body body = bind_body(f, sig);
        add(name, std::move(sig), std::move(body));
        return *this;
    }

    // A read-write property; the setter takes the object and the new value.
    template <class G, class S>
    NativeClass& def_property(const char* name, G* getter, S* setter) {
        const std::string key = name_ + "." + name;
        py::object fget = make_function(Signature(name, {"self"}), bind_body(getter, Signature(name, {"self"})),
                                        nullptr, m_.object().attr("__name__"), key);
        py::object fset = make_function(Signature(name, {"self", "value"}),
                                        bind_body(setter, Signature(name, {"self", "value"})), nullptr,
                                        m_.object().attr("__name__"), key);
        py::object prop = py::module_::import("builtins").attr("property")(fget, fset, py::none(), m_.help(key));
        py::setattr(type_, name, prop);
        return *this;
    }

    py::object object() const { return type_; }

private:
    template <class... A>
    static void check_params(const Signature& sig, std::size_t offset) {
        std::size_t i = offset;
        const bool ok[] = {true, (Arg<std::decay_t<A>>::accepts(sig[i++]))...};
        for (std::size_t j = 1; j <= sizeof...(A); ++j)
            if (!ok[j]) detail::reject_param(sig, j - 1 + offset);
    }

    void add(const char* name, Signature sig, Body body) {
        const std::string key = name_ + "." + name;
        py::object f = make_function(std::move(sig), std::move(body), m_.help(key), m_.object().attr("__name__"), key);
        py::setattr(type_, name, f);
    }

    Module& m_;
    std::string name_;
    py::object type_;
};

}  // namespace tvx

// Declares T as a native type of the module (at namespace scope, before use).
#define TVX_NATIVE(T)                                  \
    template <>                                        \
    struct tvx::is_native<T> : std::true_type {}

// tarvex_alg.QAOA.norwick: XY mixers and constrained initial states, the
// circuits that keep a QAOA search inside a subspace of fixed Hamming weight.
#include <algorithm>
#include <utility>
#include <vector>

#include "kit.hpp"

using namespace tvx;

namespace {

// What `domains` may be: a number of equal domains (an int, or any integer
// with __index__ such as a numpy integer; not a bool), a sequence of domains
// (a list, a tuple, ...), or None for one domain per qubit. Anything else
// would give an empty circuit without a word, so it is refused.
struct DomainSpec {
    enum Kind { Count, Sequence, Singles } kind;
    py::object count;  // the number of domains, as an int, for Count
};

DomainSpec domain_spec(const py::object& domains) {
    if (domains.is_none()) return {DomainSpec::Singles, py::none()};
    if (PyBool_Check(domains.ptr()) || PyUnicode_Check(domains.ptr()) || PyBytes_Check(domains.ptr())) {
        // falls through to the refusal
    } else if (PySequence_Check(domains.ptr())) {
        return {DomainSpec::Sequence, py::none()};
    } else if (is_index(domains)) {
        py::object d = steal(PyNumber_Index(domains.ptr()));
        // 0 is left to the division, which raises ZeroDivisionError.
        if (compare(d, py::int_(0), Py_LT))
            throw value_error("domains must be a positive number of domains, got " + std::string(py::str(d)));
        return {DomainSpec::Count, d};
    }
    throw type_error(std::string("domains must be a number of domains (int), a list of domains or None, not ") +
                     Py_TYPE(domains.ptr())->tp_name);
}

// The domains of a qubit list of length n, as lists of positions (or any
// iterables of positions given by the caller). `indivisible` is the message for
// a number of domains that does not divide n.
std::vector<py::object> domain_layout(const py::object& domains, Py_ssize_t n, const char* indivisible) {
    std::vector<py::object> out;
    const DomainSpec spec = domain_spec(domains);
    py::int_ pn(n);
    if (spec.kind == DomainSpec::Count) {
        const py::object& d = spec.count;
        py::object rem = steal(PyNumber_Remainder(pn.ptr(), d.ptr()));
        if (!rem.equal(py::int_(0))) throw value_error(indivisible);
        py::object b = py::int_(pn / d);  // true division, then truncation
        py::object starts = G("range")(py::int_(0), pn, b);
        for (py::handle s : starts) out.push_back(G("range")(s, py::reinterpret_borrow<py::object>(s) + b));
    } else if (spec.kind == DomainSpec::Sequence) {
        for (py::handle d : domains) out.push_back(py::reinterpret_borrow<py::object>(d));
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::list one;
            one.append(py::int_(i));
            out.push_back(one);
        }
    }
    return out;
}

py::list domain_qubits(const py::object& qlist, const py::object& domain) {
    py::list qs;
    for (py::handle p : domain) qs.append(py::reinterpret_borrow<py::object>(qlist)[p]);
    return qs;
}

// --- The circuits -----------------------------------------------------------

// The gates would refuse a complex, NaN or infinite angle too, but under their
// own name and after the factor -2; the caller's argument is named here.
void check_angle(const py::object& value, const char* name) {
    refuse_complex(value, name);
    if (is_nonfinite_number(value))
        throw value_error(std::string(name) + " must be a finite number, got " + std::string(py::str(value)));
}

py::object iswap(const py::object& q1, const py::object& q2, const py::object& angle) {
    check_angle(angle, "angle");
    py::object RX = G("RX"), RZ = G("RZ"), CNOT = G("CNOT");
    py::object pi = G("np").attr("pi");
    py::int_ two(2);
    py::object half = pi / two;
    py::object neg_half = steal(PyNumber_Negative(pi.ptr())) / two;
    py::object xycir = G("QCircuit")();
    append(xycir, RX(q1, half));
    append(xycir, RX(q2, half));
    append(xycir, CNOT(q1, q2));
    append(xycir, RX(q1, angle));
    append(xycir, RZ(q2, angle));
    append(xycir, CNOT(q1, q2));
    append(xycir, RX(q1, neg_half));
    append(xycir, RX(q2, neg_half));
    return xycir;
}

// sw(qlist[i], qlist[j], a), the two qubits read in that order.
py::object swap_on(const py::object& sw, const py::object& qlist, long long i, long long j, const py::object& a) {
    py::object qi = item(qlist, i);
    py::object qj = item(qlist, j);
    return sw(qi, qj, a);
}

py::object parity_partition_xy_mixer(const py::object& qlist, const py::object& beta) {
    check_angle(beta, "beta");
    const long long n = static_cast<long long>(py::len(qlist));
    py::object cir = G("QCircuit")();
    py::object a = py::int_(-2) * beta;
    py::object sw = G("iswap");
    if (n == 1) {
        append(cir, G("RX")(item(qlist, 0), a));
    } else if (n == 2) {
        append(cir, swap_on(sw, qlist, 0, 1, a));
    } else if (n >= 3) {
        for (long long i = 0; i < n; i += 2) {
            if (i + 1 < n) append(cir, swap_on(sw, qlist, i, i + 1, a));
        }
        for (long long i = 1; i < n; i += 2) {
            if (i + 1 < n)
                append(cir, swap_on(sw, qlist, i, i + 1, a));
            else
                append(cir, swap_on(sw, qlist, -1, 0, a));  // closes the ring of an even count
        }
    }
    return cir;
}

py::object complete_xy_mixer(const py::object& qlist, const py::object& angle) {
    check_angle(angle, "angle");
    const long long n = static_cast<long long>(py::len(qlist));
    py::object a = py::int_(-2) * angle;
    long long m = 0;
    if (n >= 2) {
        for (long long v = 1; v < n; v *= 2) ++m;
    }
    std::vector<long long> masks;
    py::object combinations = G("combinations");
    for (long long s = 1; s <= m; ++s) {
        for (py::handle combo : combinations(G("range")(m), s)) {
            long long mask = 0;
            for (py::handle bit : combo) mask |= 1LL << bit.cast<long long>();
            masks.push_back(mask);
        }
    }
    py::object cir = G("QCircuit")();
    // A pair {i, j} comes only from the mask i ^ j, and within one mask from i
    // and again from j: it is new exactly when met from its smaller end. No
    // search of the pairs so far is needed.
    std::vector<std::pair<long long, long long>> pairs;
    for (long long mask : masks) {
        for (long long i = 0; i < n; ++i) {
            const long long j = i ^ mask;
            if (i < j && j < n) pairs.emplace_back(i, j);
        }
    }
    py::object sw = G("iswap");
    for (auto& p : pairs) append(cir, swap_on(sw, qlist, p.first, p.second, a));
    return cir;
}

py::object xy_mixer(const py::object& domains, const py::object& mixer_type) {
    domain_spec(domains);  // a kind of domains that can never work is reported now, not at the first call
    return closure(
        "mixer_circuit", "xy_mixer.<locals>.mixer_circuit", {"qlist", "angle"},
        [domains, mixer_type](py::object* v) {
            const py::object& qlist = v[0];
            const py::object& angle = v[1];
            check_angle(angle, "angle");
            const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(qlist));
            py::object cir = G("QCircuit")();
            // "q_num" names no parameter here; callers match the message as it stands.
            for (const py::object& domain : domain_layout(domains, n, "q_num should be divisible by domains")) {
                py::list qs = domain_qubits(qlist, domain);
                if (equal(mixer_type, "PXY"))
                    append(cir, G("parity_partition_xy_mixer")(qs, angle));
                else if (equal(mixer_type, "CXY"))
                    append(cir, G("complete_xy_mixer")(qs, angle));
                else
                    throw value_error("mixer_type should be one of PXY or CXY");
            }
            return cir;
        });
}

py::object init_d_state(const py::object& domains, const py::object& k, const py::object& compress) {
    domain_spec(domains);  // a kind of domains that can never work is reported now, not at the first call
    return closure(
        "init_state_circuit", "init_d_state.<locals>.init_state_circuit", {"qlist"},
        [domains, k, compress](py::object* v) {
            const py::object& qlist = v[0];
            const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(qlist));
            py::object cir = G("QCircuit")();
            for (const py::object& domain :
                 domain_layout(domains, n, "The number of qubits is not divisible by the number of domains.")) {
                py::list qs = domain_qubits(qlist, domain);
                if (k.equal(py::int_(1)))
                    append(cir, G("linear_w_state")(qs, compress));
                else
                    append(cir, G("prepare_dicke_state")(qs, k, compress));
            }
            return cir;
        });
}

py::object prepare_dicke_state(py::object q_list, py::object k, py::object compress) {
    return G("lumbrel").attr("prepare_dicke_state")(q_list, k, compress);
}

py::object linear_w_state(py::object q_list, py::object compress) {
    return G("lumbrel").attr("linear_w_state")(q_list, compress);
}

}  // namespace

// No "<module>" entry in norwick.help: the module has no help text of its own.
TVX_MODULE(norwick, m) {
    m.import_as("numpy", "np");
    m.import_from("itertools", {"combinations"});
    m.import_from("tarvex3.core", {"QCircuit", "RX", "CNOT", "RZ"});
    m.import_as(".lumbrel", "lumbrel");

    m.def("iswap", iswap, {"q1", "q2", "angle"});
    m.def("parity_partition_xy_mixer", parity_partition_xy_mixer, {"qlist", "beta"});
    m.def("complete_xy_mixer", complete_xy_mixer, {"qlist", "angle"});
    m.def("xy_mixer", xy_mixer, {"domains", opt("mixer_type", "PXY")});
    m.def("init_d_state", init_d_state, {"domains", opt("k", 1), opt("compress", true)});
    m.def("prepare_dicke_state", prepare_dicke_state, {"q_list", "k", opt("compress", true)});
    m.def("linear_w_state", linear_w_state, {"q_list", opt("compress", true)});
}

// tarvex_alg.QAOA.norwick: XY mixers and constrained initial states, the
// circuits that keep a QAOA search inside a subspace of fixed Hamming weight.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "callconv.hpp"
#include "pyops.hpp"

namespace py = pybind11;

namespace {

using tvx::append;
using tvx::item;
using tvx::steal;

py::handle g_module;  // owned by sys.modules for the life of the process

py::object G(const char* name) { return tvx::global(g_module, name); }

bool equal(const py::handle& a, const char* s) {
    py::str other(s);
    int r = PyObject_RichCompareBool(a.ptr(), other.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A callable made inside a factory, named and qualified like the factory's local function.
py::object local_function(const char* name, const std::string& qualname, tvx::Callable impl) {
    return tvx::make_function(name, qualname, g_module.attr("__name__"), nullptr, std::move(impl));
}

// The domains of a qubit list of length n, as lists of positions (or any
// iterables of positions given by the caller). `indivisible` is the message for
// an integer `domains` that does not divide n.
std::vector<py::object> domain_layout(const py::object& domains, Py_ssize_t n, const char* indivisible) {
    std::vector<py::object> out;
    py::int_ pn(n);
    if (Py_TYPE(domains.ptr()) == &PyLong_Type) {
        py::object rem = steal(PyNumber_Remainder(pn.ptr(), domains.ptr()));
        if (!rem.equal(py::int_(0))) throw py::value_error(indivisible);
        py::object b = py::int_(pn / domains);  // true division, then truncation
        py::object starts = G("range")(py::int_(0), pn, b);
        for (py::handle s : starts) out.push_back(G("range")(s, py::reinterpret_borrow<py::object>(s) + b));
    } else if (Py_TYPE(domains.ptr()) == &PyList_Type) {
        for (py::handle d : domains) out.push_back(py::reinterpret_borrow<py::object>(d));
    } else if (domains.is_none()) {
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

// --- Help texts -------------------------------------------------------------

const char* kIswapDoc =
    "iswap(q1, q2, angle)\n\n"
    "Two-qubit XY rotation exp(-i*(angle/2)*(X@X + Y@Y)) on q1 and q2, built from eight gates: RX(q1, pi/2),\n"
    "RX(q2, pi/2), CNOT(q1, q2), RX(q1, angle), RZ(q2, angle), CNOT(q1, q2), RX(q1, -pi/2), RX(q2, -pi/2).\n"
    "It conserves the Hamming weight of the pair.\n\n"
    "Parameters\n"
    "    q1, q2: qubit addresses.\n"
    "    angle: float, rotation angle.\n"
    "Returns\n"
    "    xycir: QCircuit.";

const char* kParityDoc =
    "parity_partition_xy_mixer(qlist, beta)\n\n"
    "Parity-partition XY mixer: the Hamiltonian 1/2 * sum over neighbouring pairs of (X@X + Y@Y), applied as\n"
    "an even layer of pairs (0,1), (2,3), ... and an odd layer (1,2), (3,4), ...; an even number of qubits\n"
    "closes the ring with the pair (last, first). Each pair gets iswap with angle -2*beta, so its factor is\n"
    "exp(+i*beta*(X@X + Y@Y)). The evolution conserves the Hamming weight; a single qubit gets RX(-2*beta).\n\n"
    "Parameters\n"
    "    qlist: qubit list.\n"
    "    beta: float, mixer angle.\n"
    "Returns\n"
    "    cir: QCircuit.";

const char* kCompleteDoc =
    "complete_xy_mixer(qlist, angle)\n\n"
    "Complete XY mixer: the Hamiltonian 1/2 * sum over every pair of qubits of (X@X + Y@Y). Every unordered\n"
    "pair gets one iswap with angle -2*angle, pairs grouped by the bit mask of their positions' XOR. The\n"
    "evolution conserves the Hamming weight; fewer than two qubits give an empty circuit.\n\n"
    "Parameters\n"
    "    qlist: qubit list.\n"
    "    angle: float, mixer angle.\n"
    "Returns\n"
    "    cir: QCircuit.";

const char* kXyMixerDoc =
    "xy_mixer(domains, mixer_type=u'PXY')\n\n"
    "XY mixer applied to every domain of a qubit list separately. With a W state as initial state an XY\n"
    "mixer keeps every solution one-hot in each domain.\n\n"
    "Parameters\n"
    "    domains: an integer n divides the qubit list into n equal parts; a list gives the domains as lists\n"
    "        of positions in the qubit list; None makes every qubit its own domain.\n"
    "    mixer_type: \"PXY\" (parity-partition mixer, the default) or \"CXY\" (complete mixer).\n"
    "Returns\n"
    "    a function mixer_circuit(qlist, angle) that returns a new QCircuit holding the mixer on every\n"
    "    domain. It raises ValueError when an integer domains does not divide the number of qubits or when\n"
    "    mixer_type is neither \"PXY\" nor \"CXY\".";

const char* kInitDoc =
    "init_d_state(domains, k=1, compress=True)\n\n"
    "Prepare Dicke state D(n,k) in an n-qubit system with k-Hamming-weight, on every domain of a qubit list\n"
    "separately; k=1 gives W states built on a linear architecture.\n\n"
    "Parameters\n"
    "    domains: an integer n divides the qubit list into n parts; a list gives the domains as lists of\n"
    "        positions in the qubit list; None makes every qubit its own domain.\n"
    "    k: the target Hamming weight of every domain, an integer greater than 0 (default 1).\n"
    "    compress: True (default) builds controlled rotations as controlled gate objects; False decomposes\n"
    "        them into basic gates (RY, CNOT, TOFFOLI).\n"
    "Returns\n"
    "    a function init_state_circuit(qlist) that returns a new QCircuit for all-zero input. It raises\n"
    "    ValueError when an integer domains does not divide the number of qubits.";

const char* kDickeDoc =
    "prepare_dicke_state(q_list, k, compress=True)\n\n"
    "Prepare the Dicke state D(n, k) on the listed qubits: the equal superposition, every amplitude\n"
    "+1/sqrt(C(n, k)), of the n-qubit basis states of Hamming weight k. The circuit expects all-zero input;\n"
    "its depth is of order k*log(n/k) when any two qubits may interact.\n\n"
    "Parameters\n"
    "    q_list: list of n qubit addresses.\n"
    "    k: the Hamming weight, 0 <= k <= n.\n"
    "    compress: True (default) builds controlled rotations as controlled gate objects; False decomposes\n"
    "        them into RY, CNOT and TOFFOLI gates.\n"
    "Returns\n"
    "    QCircuit.\n"
    "Raises\n"
    "    ValueError \"Invalid Dicke state parameter: k > n\" for k > n, k < 0 or an empty list.\n\n"
    "Example\n"
    "    norwick.prepare_dicke_state([0, 1, 2, 3], 2) gives probability 1/6 to each of 0011, 0101, 0110,\n"
    "    1001, 1010 and 1100.";

const char* kWDoc =
    "linear_w_state(q_list, compress=True)\n\n"
    "Prepare the W state D(n, 1) on the listed qubits with gates between neighbouring list entries only\n"
    "(n - 1 steps). The circuit expects all-zero input.\n\n"
    "Parameters\n"
    "    q_list: list of n qubit addresses, n >= 1.\n"
    "    compress: True (default) builds controlled rotations as controlled gate objects; False decomposes\n"
    "        them, three CNOT gates per step.\n"
    "Returns\n"
    "    QCircuit.\n"
    "Raises\n"
    "    ValueError \"Apply on at least one qubit.\" for an empty list.\n\n"
    "Example\n"
    "    norwick.linear_w_state([0, 1, 2]) gives probability 1/3 to each of 001, 010 and 100.";

// --- The circuits -----------------------------------------------------------

py::object iswap(const py::object& q1, const py::object& q2, const py::object& angle) {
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

py::object parity_partition_xy_mixer(const py::object& qlist, const py::object& beta) {
    const long long n = static_cast<long long>(py::len(qlist));
    py::object cir = G("QCircuit")();
    py::object a = py::int_(-2) * beta;
    py::object sw = G("iswap");
    if (n == 1) {
        append(cir, G("RX")(item(qlist, 0), a));
    } else if (n == 2) {
        append(cir, sw(item(qlist, 0), item(qlist, 1), a));
    } else if (n >= 3) {
        for (long long i = 0; i < n; i += 2) {
            if (i + 1 < n) append(cir, sw(item(qlist, i), item(qlist, i + 1), a));
        }
        for (long long i = 1; i < n; i += 2) {
            if (i + 1 < n)
                append(cir, sw(item(qlist, i), item(qlist, i + 1), a));
            else
                append(cir, sw(item(qlist, -1), item(qlist, 0), a));  // closes the ring of an even count
        }
    }
    return cir;
}

py::object complete_xy_mixer(const py::object& qlist, const py::object& angle) {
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
    std::vector<std::pair<long long, long long>> pairs;
    for (long long mask : masks) {
        for (long long i = 0; i < n; ++i) {
            const long long j = i ^ mask;
            bool seen = false;
            for (auto& p : pairs) {
                if ((p.first == i && p.second == j) || (p.first == j && p.second == i)) seen = true;
            }
            if (!seen && std::max(i, j) < n) pairs.emplace_back(i, j);
        }
    }
    py::object sw = G("iswap");
    for (auto& p : pairs) append(cir, sw(item(qlist, p.first), item(qlist, p.second), a));
    return cir;
}

py::object xy_mixer(const py::object& domains, const py::object& mixer_type) {
    static const tvx::Signature call_sig("mixer_circuit", {tvx::req("qlist"), tvx::req("angle")});
    return local_function("mixer_circuit", "xy_mixer.<locals>.mixer_circuit",
                          [domains, mixer_type](py::args args, py::kwargs kwargs) {
                              auto v = call_sig.bind(args, kwargs);
                              py::object qlist = v[0], angle = v[1];
                              const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(qlist));
                              py::object cir = G("QCircuit")();
                              for (const py::object& domain :
                                   domain_layout(domains, n, "q_num should be divisible by domains")) {
                                  py::list qs = domain_qubits(qlist, domain);
                                  if (equal(mixer_type, "PXY"))
                                      append(cir, G("parity_partition_xy_mixer")(qs, angle));
                                  else if (equal(mixer_type, "CXY"))
                                      append(cir, G("complete_xy_mixer")(qs, angle));
                                  else
                                      throw py::value_error("mixer_type should be one of PXY or CXY");
                              }
                              return cir;
                          });
}

py::object init_d_state(const py::object& domains, const py::object& k, const py::object& compress) {
    static const tvx::Signature call_sig("init_state_circuit", {tvx::req("qlist")});
    return local_function(
        "init_state_circuit", "init_d_state.<locals>.init_state_circuit",
        [domains, k, compress](py::args args, py::kwargs kwargs) {
            auto v = call_sig.bind(args, kwargs);
            py::object qlist = v[0];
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

}  // namespace

PYBIND11_MODULE(norwick, m) {
    g_module = m;

    tvx::import_as(m, "numpy", "np");
    tvx::import_from(m, "itertools", {"combinations"});
    tvx::import_from(m, "tarvex3.core", {"QCircuit", "RX", "CNOT", "RZ"});
    tvx::import_as(m, ".lumbrel", "lumbrel");

    static const tvx::Signature iswap_sig("iswap", {tvx::req("q1"), tvx::req("q2"), tvx::req("angle")});
    tvx::def_function(m, "iswap", kIswapDoc, [](py::args a, py::kwargs k) {
        auto v = iswap_sig.bind(a, k);
        return iswap(v[0], v[1], v[2]);
    });

    static const tvx::Signature parity_sig("parity_partition_xy_mixer", {tvx::req("qlist"), tvx::req("beta")});
    tvx::def_function(m, "parity_partition_xy_mixer", kParityDoc, [](py::args a, py::kwargs k) {
        auto v = parity_sig.bind(a, k);
        return parity_partition_xy_mixer(v[0], v[1]);
    });

    static const tvx::Signature complete_sig("complete_xy_mixer", {tvx::req("qlist"), tvx::req("angle")});
    tvx::def_function(m, "complete_xy_mixer", kCompleteDoc, [](py::args a, py::kwargs k) {
        auto v = complete_sig.bind(a, k);
        return complete_xy_mixer(v[0], v[1]);
    });

    static const tvx::Signature xy_sig("xy_mixer", {tvx::req("domains"), tvx::opt("mixer_type", py::str("PXY"))});
    tvx::def_function(m, "xy_mixer", kXyMixerDoc, [](py::args a, py::kwargs k) {
        auto v = xy_sig.bind(a, k);
        return xy_mixer(v[0], v[1]);
    });

    static const tvx::Signature init_sig("init_d_state", {tvx::req("domains"), tvx::opt("k", py::int_(1)),
                                                          tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "init_d_state", kInitDoc, [](py::args a, py::kwargs k) {
        auto v = init_sig.bind(a, k);
        return init_d_state(v[0], v[1], v[2]);
    });

    static const tvx::Signature dicke_sig("prepare_dicke_state", {tvx::req("q_list"), tvx::req("k"),
                                                                  tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "prepare_dicke_state", kDickeDoc, [](py::args a, py::kwargs k) {
        auto v = dicke_sig.bind(a, k);
        return G("lumbrel").attr("prepare_dicke_state")(v[0], v[1], v[2]);
    });

    static const tvx::Signature w_sig("linear_w_state", {tvx::req("q_list"), tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "linear_w_state", kWDoc, [](py::args a, py::kwargs k) {
        auto v = w_sig.bind(a, k);
        return G("lumbrel").attr("linear_w_state")(v[0], v[1]);
    });
}

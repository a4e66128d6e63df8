// tarvex_alg.QAOA.lumbrel: Dicke-state and W-state preparation circuits.
//
// The Dicke circuit splits the register into a tree of slices; every inner node
// moves part of its Hamming weight from its left part to its right part with a
// weight-distribution block, and every leaf smooths the weight it holds into a
// Dicke superposition.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "callconv.hpp"
#include "pyops.hpp"

namespace py = pybind11;

namespace {

using tvx::append;
using tvx::compare;
using tvx::floor_div;
using tvx::item;
using tvx::mod;
using tvx::neg;
using tvx::slice;
using tvx::steal;
using tvx::truthy;

py::handle g_module;  // owned by sys.modules for the life of the process

py::object G(const char* name) { return tvx::global(g_module, name); }

// range() bounds: any object with __index__, as the interpreter requires.
long long as_index(const py::handle& a) {
    py::object i = steal(PyNumber_Index(a.ptr()));
    return i.cast<long long>();
}

bool is_exact_int(const py::handle& a) { return Py_TYPE(a.ptr()) == &PyLong_Type; }

py::object new_circuit() { return G("QCircuit")(); }

// An integer of another type than int (a numpy integer, a bool) would make the
// blocks skip their classical path and the encoding changes alike, and the
// circuit would not distribute the weight at all: such values become ints.
py::object normalise_weight(const py::object& value) {
    if (value.is_none() || is_exact_int(value)) return value;
    if (PyIndex_Check(value.ptr())) return steal(PyNumber_Index(value.ptr()));
    return value;
}

py::object normalise_classic(const py::object& classic) {
    py::object c = normalise_weight(classic);
    if (!c.is_none() && !is_exact_int(c))
        throw py::type_error("The given classic assumption should be None or an integer.");
    return c;
}

// --- Help texts -------------------------------------------------------------

const char* kModuleDoc =
    "Prepare Dicke state D(n,k) in an n-qubit system with k-Hamming-weight.\n"
    "When k=1, this module is equivalent to W state generation.\n"
    "A build-in W state generation supports implementation on a linear architecture.\n\n"
    "References\n"
    "    A. Baertschi and S. Eidenbenz, \"Short-Depth Circuits for Dicke State Preparation\",\n"
    "    IEEE International Conference on Quantum Computing and Engineering (QCE), 2022. arXiv:2207.09998\n"
    "    D. Cruz, R. Fournier, F. Gremion et al., \"Efficient Quantum Algorithms for GHZ and W States, and\n"
    "    Implementation on the IBM Quantum Computer\", Advanced Quantum Technologies 2, 1900015 (2019).";

const char* kControlRyDoc =
    "_control_ry(q1, q2, ang, ctrl_q=None, compress=True)\n\n"
    "Control RY gate and CC-RY gate\n\n"
    "    q1: control qubit address.\n"
    "    q2: target qubit address.\n"
    "    ang: rotation angle of RY.\n"
    "    ctrl_q: optional second control qubit address (address 0 counts as given).\n"
    "    compress: compress the basic gate implementation, default True: one controlled RY gate object;\n"
    "        False builds it from RY(ang/2), CNOT (or TOFFOLI), RY(-ang/2), CNOT (or TOFFOLI).\n"
    "Returns a new QCircuit.";

const char* kRotationSwapDoc =
    "_rotation_swap(q1, q2, ang, ctrl_q=None, compress=True)\n\n"
    "Rotation SWAP gate. Identity to XY mixer. Implemented with ordinary C-RY methods\n\n"
    "    q1: first qubit address (the control of the inner RY).\n"
    "    q2: second qubit address (the target of the inner RY).\n"
    "    ang: rotation angle: (1,0) -> cos(ang/2)(1,0) + sin(ang/2)(0,1) for the pair (q1, q2).\n"
    "    ctrl_q: optional control qubit address.\n"
    "    compress: compress the basic gate implementation, default True.\n"
    "Returns a new QCircuit.";

const char* kPaddedDoc =
    "_padded_to_one_hot(qb, reverse=False)\n\n"
    "Change from padded encoding to one-hot encoding. Also applied for the reversed progress\n\n"
    "    qb: qubit list.\n"
    "    reverse: False for padded to one-hot, True for one-hot to padded.\n"
    "Returns a new QCircuit.";

const char* kAnglesDoc =
    "_generate_ry_angles(n, m, nl)\n\n"
    "Calculate the rotation angles of the hamming weight distribution module\n\n"
    "    n: qubits of the block.\n"
    "    m: size of the upper regime.\n"
    "    nl: the Hamming weight to distribute.\n"
    "Returns a list of min(nl, n - m) angles (floats, radians).";

const char* kDistributeDoc =
    "_distribute_weight(qb1, qb2, n, m, k, classic=None, compress=True)\n\n"
    "Distribute Hamming weight from upper block to lower block\n\n"
    "    qb1: upper register.\n"
    "    qb2: lower register.\n"
    "    n: qubits of the block.\n"
    "    m: size of the upper regime.\n"
    "    k: the maximum Hamming weight.\n"
    "    classic: None, or an integer describing a classical input state of that many ones, which lets\n"
    "        the block use fewer gates (other integer types are converted to int).\n"
    "    compress: compress the basic gate implementation, default True.\n"
    "Returns a new QCircuit.";

const char* kLadderDoc =
    "_ladder_plus(qts, qc)\n\n"
    "Periodic bit-wise operation. 001 --> 100\n\n"
    "    qts: target qubit list.\n"
    "    qc: control qubit address.\n"
    "Returns a new QCircuit.";

const char* kReductionDoc =
    "_weight_reduction(qb1, qb2, k, classic=None)\n\n"
    "Reduce Hamming weight in the upper regime after distributing Hamming weight correctly\n\n"
    "    qb1: upper register.\n"
    "    qb2: lower register.\n"
    "    k: the maximum Hamming weight.\n"
    "    classic: None, or an integer describing a classical input state of that many ones, which lets\n"
    "        the block use fewer gates and makes the reduction one layer deep.\n"
    "Returns a new QCircuit.";

const char* kBlockDoc =
    "_weight_distribution_block(q_list, n, m, k, classic=None, compress=True)\n\n"
    "The general Hamming weight distribution block serving for Dicke state unitary\n\n"
    "    q_list: the block's whole qubit list.\n"
    "    n: its size.\n"
    "    m: size of the upper regime (at least n - m).\n"
    "    k: the maximum Hamming weight.\n"
    "    classic: None, or an integer describing a classical input state of that many ones, which lets\n"
    "        the block use fewer gates.\n"
    "    compress: compress the basic gate implementation, default True.\n"
    "Returns a new QCircuit.";

const char* kCalLeftDoc =
    "_cal_left(n, k)\n\n"
    "Width of the left child of an n-qubit slice in the weight-distribution tree.\n\n"
    "    n: slice width.\n"
    "    k: the Hamming weight.\n"
    "Returns an integer, or None when n < k (the slice is a leaf).";

const char* kTreeDoc =
    "_grow_wbd_tree(n, k)\n\n"
    "The weight-distribution tree: a list of layers, each a list of nodes [(start, end), lw], lw the width\n"
    "of the left child of an inner node or None for a leaf (at most k qubits wide).\n\n"
    "    n: register width.\n"
    "    k: the Hamming weight.\n"
    "Returns the list of layers.";

const char* kMovementDoc =
    "_movement_block(q_list, compress=True)\n\n"
    "Move weight off the first qubit of a slice: weight l in padded encoding leaves the first qubit set\n"
    "with probability l/s and the rest of the slice in padded encoding.\n\n"
    "    q_list: qubit list of one leaf suffix.\n"
    "    compress: compress the basic gate implementation, default True.\n"
    "Returns a new QCircuit.";

const char* kSmoothDoc =
    "_smooth_block(q_list, compress=True)\n\n"
    "Turn weight l in padded encoding on a leaf into the Dicke state D(s, l) on it.\n\n"
    "    q_list: qubit list of one leaf.\n"
    "    compress: compress the basic gate implementation, default True.\n"
    "Returns a new QCircuit.";

const char* kDickeDoc =
    "prepare_dicke_state(q_list, k, compress=True)\n\n"
    "Prepare the Dicke state D(n, k) on the listed qubits: the equal superposition, every amplitude\n"
    "+1/sqrt(C(n, k)), of the n-qubit basis states of Hamming weight k. The circuit expects all-zero input;\n"
    "its depth is of order k*log(n/k) when any two qubits may interact.\n\n"
    "Parameters\n"
    "    q_list: list of n qubit addresses.\n"
    "    k: the Hamming weight, 0 <= k <= n (integers of other types, such as numpy integers, are\n"
    "        converted to int).\n"
    "    compress: True (default) builds controlled rotations as controlled gate objects; False decomposes\n"
    "        them into RY, CNOT and TOFFOLI gates.\n"
    "Returns\n"
    "    QCircuit.\n"
    "Raises\n"
    "    ValueError \"Invalid Dicke state parameter: k > n\" for k > n, k < 0 or an empty list.\n\n"
    "Example\n"
    "    prepare_dicke_state([0, 1, 2, 3], 2) gives probability 1/6 to each of 0011, 0101, 0110, 1001,\n"
    "    1010 and 1100.";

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
    "    linear_w_state([0, 1, 2]) gives probability 1/3 to each of 001, 010 and 100.";

// --- The blocks -------------------------------------------------------------

py::object control_ry(const py::object& q1, const py::object& q2, const py::object& ang, const py::object& ctrl_q,
                      const py::object& compress) {
    py::object cir = new_circuit();
    py::object RY = G("RY");
    if (truthy(compress)) {
        if (ctrl_q.is_none()) {
            append(cir, RY(q2, ang).attr("control")(q1));
        } else {
            py::list ctrls;
            ctrls.append(q1);
            ctrls.append(ctrl_q);
            append(cir, RY(q2, ang).attr("control")(ctrls));
        }
    } else {
        py::int_ two(2);
        py::object half = ang / two;
        py::object neg_half = neg(ang) / two;
        if (ctrl_q.is_none()) {
            py::object CNOT = G("CNOT");
            append(cir, RY(q2, half));
            append(cir, CNOT(q1, q2));
            append(cir, RY(q2, neg_half));
            append(cir, CNOT(q1, q2));
        } else {
            py::object TOFFOLI = G("TOFFOLI");
            append(cir, RY(q2, half));
            append(cir, TOFFOLI(q1, ctrl_q, q2));
            append(cir, RY(q2, neg_half));
            append(cir, TOFFOLI(q1, ctrl_q, q2));
        }
    }
    return cir;
}

py::object rotation_swap(const py::object& q1, const py::object& q2, const py::object& ang, const py::object& ctrl_q,
                         const py::object& compress) {
    py::object cir = new_circuit();
    py::object CNOT = G("CNOT");
    append(cir, CNOT(q2, q1));
    append(cir, G("_control_ry")(q1, q2, ang, ctrl_q, compress));
    append(cir, CNOT(q2, q1));
    return cir;
}

py::object padded_to_one_hot(const py::object& qb, const py::object& reverse) {
    py::object cir = new_circuit();
    py::object CNOT = G("CNOT");
    const long long n = static_cast<long long>(py::len(qb));
    std::vector<std::pair<py::object, py::object>> pairs;
    for (long long i = 0; i + 1 < n; ++i) pairs.emplace_back(item(qb, i + 1), item(qb, i));
    if (truthy(reverse)) {
        for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) append(cir, CNOT(it->first, it->second));
    } else {
        for (auto& p : pairs) append(cir, CNOT(p.first, p.second));
    }
    return cir;
}

py::object generate_ry_angles(const py::object& n, const py::object& m, const py::object& nl) {
    py::object comb = G("comb"), acos = G("acos");
    py::object ctrl_size = G("min")(nl, n - m);
    py::object ttw = comb(n, nl);
    const long long size = as_index(ctrl_size);
    std::vector<py::object> pw;
    for (long long i = 0; i <= size; ++i) pw.push_back(comb(m, nl - py::int_(i)) * comb(n - m, py::int_(i)));
    py::list angles;
    py::object taken = py::int_(0);  // pw[0] + ... + pw[i-1]
    py::int_ two(2), one(1);
    for (long long i = 0; i < size; ++i) {
        py::object acc_w = ttw - taken;
        angles.append(acos(two * pw[i] / acc_w - one));
        taken = taken + pw[i];
    }
    return angles;
}

py::object distribute_weight(const py::object& qb1, const py::object& qb2, const py::object& n, const py::object& m,
                             const py::object& k, const py::object& classic_in, const py::object& compress) {
    py::object classic = normalise_classic(classic_in);
    py::object cir = new_circuit();
    py::object control_ry = G("_control_ry");
    py::object angles_of = G("_generate_ry_angles");
    py::object min = G("min");
    if (is_exact_int(classic)) {
        if (compare(classic, k, Py_GT)) throw py::value_error("The given classic assumption should less than k.");
        py::object ang = angles_of(n, m, classic);
        const long long steps = as_index(min(classic, n - m));
        for (long long i = 0; i < steps; ++i) {
            if (i == 0)
                append(cir, G("RY")(item(qb2, 0), item(ang, 0)));
            else
                append(cir, control_ry(item(qb2, i - 1), item(qb2, i), item(ang, i), py::arg("compress") = compress));
        }
        return cir;
    }
    // The upper register is one-hot here: qb1[j] set marks weight j + 1, so only its chain acts.
    for (long long j = as_index(k) - 1; j >= 0; --j) {
        py::object qc_u = item(qb1, j);
        py::object ang = angles_of(n, m, py::int_(j + 1));
        const long long steps = as_index(min(py::int_(j + 1), n - m));
        for (long long i = 0; i < steps; ++i) {
            if (i == 0)
                append(cir, control_ry(qc_u, item(qb2, 0), item(ang, 0), py::arg("compress") = compress));
            else
                append(cir, control_ry(qc_u, item(qb2, i), item(ang, i), py::arg("ctrl_q") = item(qb2, i - 1),
                                       py::arg("compress") = compress));
        }
    }
    return cir;
}

py::object ladder_plus(const py::object& qts, const py::object& qc) {
    py::object cir = new_circuit();
    py::object SWAP = G("SWAP");
    const long long n = static_cast<long long>(py::len(qts));
    for (long long i = 0; i + 1 < n; ++i) append(cir, SWAP(item(qts, i), item(qts, i + 1)).attr("control")(qc));
    return cir;
}

py::object weight_reduction(const py::object& qb1, const py::object& qb2, const py::object& k,
                            const py::object& classic_in) {
    py::object classic = normalise_classic(classic_in);
    py::object cir = new_circuit();
    py::object CNOT = G("CNOT");
    if (is_exact_int(classic)) {
        // The classical input holds `classic` ones at the front of the upper register; one of them is
        // cleared, from the top down, for each one that reached the lower register. (For classic == k,
        // as the Dicke preparation uses it, this is the top of the k-qubit register.)
        py::object ctrl_size = G("min")(classic, py::int_(py::len(qb2)));
        if (compare(ctrl_size, py::int_(0), Py_LE)) return cir;
        py::list upper(slice(qb1, classic - ctrl_size, classic));
        py::list lower(slice(qb2, py::int_(0), ctrl_size));
        const std::size_t count = std::min(upper.size(), lower.size());
        for (std::size_t i = 0; i < count; ++i) append(cir, CNOT(lower[i], upper[upper.size() - 1 - i]));
        return cir;
    }
    const long long size2 = static_cast<long long>(py::len(qb2));
    const long long kk = as_index(k);
    py::object ladder = G("_ladder_plus");
    for (long long i = kk - 1; i >= 0; --i) {
        if (i >= size2) continue;
        py::object qt = slice(qb1, py::int_(i), k);
        if (py::len(qt) > 1) append(cir, ladder(qt, item(qb2, i)));
        append(cir, CNOT(item(qb2, i), item(qb1, -1)));
    }
    return cir;
}

py::object weight_distribution_block(const py::object& q_list, const py::object& n, const py::object& m,
                                     const py::object& k, const py::object& classic_in, const py::object& compress) {
    if (compare(m, n - m, Py_LT)) throw py::value_error("Expect the upper regime is bigger.");
    py::object classic = normalise_classic(classic_in);
    py::object qb_upper = slice(q_list, py::int_(0), k);
    py::object qb_lower = slice(q_list, m, m + k);
    py::object block = new_circuit();
    if (classic.is_none()) append(block, G("_padded_to_one_hot")(qb_upper, py::arg("reverse") = false));
    append(block, G("_distribute_weight")(qb_upper, qb_lower, n, m, k, py::arg("classic") = classic,
                                          py::arg("compress") = compress));
    if (classic.is_none()) append(block, G("_padded_to_one_hot")(qb_upper, py::arg("reverse") = true));
    append(block, G("_weight_reduction")(qb_upper, qb_lower, k, py::arg("classic") = classic));
    return block;
}

py::object cal_left(const py::object& n, const py::object& k) {
    py::object size = floor_div(n, k);
    py::object resi = mod(n, k);
    py::int_ zero(0), two(2);
    if (compare(size, zero, Py_EQ)) return py::none();
    if (compare(mod(size, two), zero, Py_EQ)) return k * floor_div(size, two) + resi;
    return k * G("ceil")(size / two);
}

py::object make_node(const py::object& st, const py::object& end, const py::object& lw) {
    py::list node;
    node.append(py::make_tuple(st, end));
    node.append(lw);
    return node;
}

py::object grow_wbd_tree(const py::object& n, const py::object& k) {
    // A negative weight would split slices into empty and unchanged parts for ever.
    if (compare(k, py::int_(0), Py_LT)) throw py::value_error("The Hamming weight should not be negative.");
    py::object cal = G("_cal_left");
    py::list tree;
    py::list root;
    root.append(make_node(py::int_(0), n, cal(n, k)));
    tree.append(root);
    for (;;) {
        py::list layer;
        py::list last = tree[py::int_(-1)];
        for (py::handle h : last) {
            py::object node = py::reinterpret_borrow<py::object>(h);
            py::object lw = node[py::int_(1)];
            if (lw.is_none()) continue;
            py::object range = node[py::int_(0)];
            py::object qb_st = range[py::int_(0)], qb_end = range[py::int_(1)];
            py::object l_end = qb_st + lw;
            py::object sub_lw = cal(lw, k);
            py::object sub_rw = cal(qb_end - qb_st - lw, k);
            layer.append(make_node(qb_st, l_end, compare(l_end - qb_st, k, Py_GT) ? sub_lw : py::none()));
            layer.append(make_node(l_end, qb_end, compare(qb_end - l_end, k, Py_GT) ? sub_rw : py::none()));
        }
        if (layer.size() == 0) return tree;
        tree.append(layer);
    }
}

py::object movement_block(const py::object& q_list, const py::object& compress) {
    py::object cir = new_circuit();
    const long long s = static_cast<long long>(py::len(q_list));
    py::object rot = G("_rotation_swap"), acos = G("acos");
    if (s == 1) return cir;
    if (s == 2) {
        append(cir, rot(item(q_list, 0), item(q_list, 1), acos(0.0), py::arg("compress") = compress));
        return cir;
    }
    py::object q0 = item(q_list, 0);
    append(cir, rot(q0, item(q_list, 1), acos(2.0 / static_cast<double>(s) - 1.0), py::arg("compress") = compress));
    for (long long i = 2; i < s; ++i)
        append(cir, rot(q0, item(q_list, i), acos(2.0 * static_cast<double>(i) / static_cast<double>(s) - 1.0),
                        py::arg("ctrl_q") = item(q_list, i - 1), py::arg("compress") = compress));
    return cir;
}

py::object smooth_block(const py::object& q_list, const py::object& compress) {
    py::object cir = new_circuit();
    if (py::len(q_list) == 1) return cir;
    append(cir, G("_movement_block")(q_list, py::arg("compress") = compress));
    append(cir, G("_smooth_block")(slice(q_list, py::int_(1), py::none()), py::arg("compress") = compress));
    return cir;
}

py::object prepare_dicke_state(const py::object& q_list, const py::object& k_in, const py::object& compress) {
    py::object k = normalise_weight(k_in);
    py::object n = py::int_(py::len(q_list));
    py::object cir = new_circuit();
    py::int_ zero(0);
    if (compare(k, n, Py_GT) || compare(k, zero, Py_LT) || compare(n, zero, Py_EQ))
        throw py::value_error("Invalid Dicke state parameter: k > n");
    py::object X = G("X");
    if (compare(k, n, Py_EQ)) {
        for (py::handle q : q_list) append(cir, X(q));
        return cir;
    }
    bool tail_x = false;
    if (compare(k, G("ceil")(n * py::float_(0.5)), Py_GT)) {
        k = n - k;
        tail_x = true;
    } else if (compare(k, zero, Py_EQ)) {
        return cir;
    }
    for (py::handle q : slice(q_list, py::none(), k)) append(cir, X(q));
    append(cir, G("BARRIER")(q_list));
    py::object tree = G("_grow_wbd_tree")(n, k);
    py::object smooth = G("_smooth_block"), wdb = G("_weight_distribution_block");
    for (py::handle layer : tree) {
        for (py::handle node : layer) {
            py::object range = node[py::int_(0)];
            py::object lw = node[py::int_(1)];
            py::object q_work = slice(q_list, range[py::int_(0)], range[py::int_(1)]);
            if (lw.is_none()) {
                append(cir, smooth(q_work, py::arg("compress") = compress));
            } else if (compare(py::int_(py::len(q_work)), n, Py_EQ)) {
                append(cir, wdb(q_work, n, lw, k, py::arg("classic") = k, py::arg("compress") = compress));
            } else {
                append(cir, wdb(q_work, py::int_(py::len(q_work)), lw, k, py::arg("compress") = compress));
            }
        }
    }
    if (tail_x) {
        for (py::handle q : q_list) append(cir, X(q));
    }
    return cir;
}

py::object linear_w_state(const py::object& q_list, const py::object& compress) {
    const long long n = static_cast<long long>(py::len(q_list));
    if (n == 0) throw py::value_error("Apply on at least one qubit.");
    py::object cir = new_circuit();
    append(cir, G("X")(item(q_list, 0)));
    py::object control_ry = G("_control_ry"), CNOT = G("CNOT"), acos = G("acos");
    for (long long i = 1; i < n; ++i) {
        py::object ang = acos(2.0 / static_cast<double>(n - i + 1) - 1.0);
        append(cir, control_ry(item(q_list, i - 1), item(q_list, i), ang, py::arg("compress") = compress));
        append(cir, CNOT(item(q_list, i), item(q_list, i - 1)));
    }
    return cir;
}

}  // namespace

PYBIND11_MODULE(lumbrel, m) {
    g_module = m;
    m.doc() = kModuleDoc;

    tvx::import_from(m, "math", {"ceil", "acos"});
    tvx::import_from(m, "scipy.special", {"comb"});
    tvx::import_from(m, "tarvex3.core", {"QCircuit", "X", "RY", "CNOT", "SWAP", "TOFFOLI", "BARRIER"});

    static const tvx::Signature control_ry_sig(
        "_control_ry", {tvx::req("q1"), tvx::req("q2"), tvx::req("ang"), tvx::opt("ctrl_q"),
                        tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "_control_ry", kControlRyDoc, [](py::args a, py::kwargs k) {
        auto v = control_ry_sig.bind(a, k);
        return control_ry(v[0], v[1], v[2], v[3], v[4]);
    });

    static const tvx::Signature rotation_swap_sig(
        "_rotation_swap", {tvx::req("q1"), tvx::req("q2"), tvx::req("ang"), tvx::opt("ctrl_q"),
                           tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "_rotation_swap", kRotationSwapDoc, [](py::args a, py::kwargs k) {
        auto v = rotation_swap_sig.bind(a, k);
        return rotation_swap(v[0], v[1], v[2], v[3], v[4]);
    });

    static const tvx::Signature padded_sig("_padded_to_one_hot",
                                           {tvx::req("qb"), tvx::opt("reverse", py::bool_(false))});
    tvx::def_function(m, "_padded_to_one_hot", kPaddedDoc, [](py::args a, py::kwargs k) {
        auto v = padded_sig.bind(a, k);
        return padded_to_one_hot(v[0], v[1]);
    });

    static const tvx::Signature angles_sig("_generate_ry_angles", {tvx::req("n"), tvx::req("m"), tvx::req("nl")});
    tvx::def_function(m, "_generate_ry_angles", kAnglesDoc, [](py::args a, py::kwargs k) {
        auto v = angles_sig.bind(a, k);
        return generate_ry_angles(v[0], v[1], v[2]);
    });

    static const tvx::Signature distribute_sig(
        "_distribute_weight", {tvx::req("qb1"), tvx::req("qb2"), tvx::req("n"), tvx::req("m"), tvx::req("k"),
                               tvx::opt("classic"), tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "_distribute_weight", kDistributeDoc, [](py::args a, py::kwargs k) {
        auto v = distribute_sig.bind(a, k);
        return distribute_weight(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    });

    static const tvx::Signature ladder_sig("_ladder_plus", {tvx::req("qts"), tvx::req("qc")});
    tvx::def_function(m, "_ladder_plus", kLadderDoc, [](py::args a, py::kwargs k) {
        auto v = ladder_sig.bind(a, k);
        return ladder_plus(v[0], v[1]);
    });

    static const tvx::Signature reduction_sig(
        "_weight_reduction", {tvx::req("qb1"), tvx::req("qb2"), tvx::req("k"), tvx::opt("classic")});
    tvx::def_function(m, "_weight_reduction", kReductionDoc, [](py::args a, py::kwargs k) {
        auto v = reduction_sig.bind(a, k);
        return weight_reduction(v[0], v[1], v[2], v[3]);
    });

    static const tvx::Signature block_sig(
        "_weight_distribution_block", {tvx::req("q_list"), tvx::req("n"), tvx::req("m"), tvx::req("k"),
                                       tvx::opt("classic"), tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "_weight_distribution_block", kBlockDoc, [](py::args a, py::kwargs k) {
        auto v = block_sig.bind(a, k);
        return weight_distribution_block(v[0], v[1], v[2], v[3], v[4], v[5]);
    });

    static const tvx::Signature cal_left_sig("_cal_left", {tvx::req("n"), tvx::req("k")});
    tvx::def_function(m, "_cal_left", kCalLeftDoc, [](py::args a, py::kwargs k) {
        auto v = cal_left_sig.bind(a, k);
        return cal_left(v[0], v[1]);
    });

    static const tvx::Signature tree_sig("_grow_wbd_tree", {tvx::req("n"), tvx::req("k")});
    tvx::def_function(m, "_grow_wbd_tree", kTreeDoc, [](py::args a, py::kwargs k) {
        auto v = tree_sig.bind(a, k);
        return grow_wbd_tree(v[0], v[1]);
    });

    static const tvx::Signature movement_sig("_movement_block",
                                             {tvx::req("q_list"), tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "_movement_block", kMovementDoc, [](py::args a, py::kwargs k) {
        auto v = movement_sig.bind(a, k);
        return movement_block(v[0], v[1]);
    });

    static const tvx::Signature smooth_sig("_smooth_block",
                                           {tvx::req("q_list"), tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "_smooth_block", kSmoothDoc, [](py::args a, py::kwargs k) {
        auto v = smooth_sig.bind(a, k);
        return smooth_block(v[0], v[1]);
    });

    static const tvx::Signature dicke_sig("prepare_dicke_state", {tvx::req("q_list"), tvx::req("k"),
                                                                  tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "prepare_dicke_state", kDickeDoc, [](py::args a, py::kwargs k) {
        auto v = dicke_sig.bind(a, k);
        return prepare_dicke_state(v[0], v[1], v[2]);
    });

    static const tvx::Signature w_sig("linear_w_state", {tvx::req("q_list"), tvx::opt("compress", py::bool_(true))});
    tvx::def_function(m, "linear_w_state", kWDoc, [](py::args a, py::kwargs k) {
        auto v = w_sig.bind(a, k);
        return linear_w_state(v[0], v[1]);
    });
}

// tarvex_alg.QAOA.lumbrel: Dicke-state and W-state preparation circuits.
//
// The Dicke circuit splits the register into a tree of slices; every inner node
// moves part of its Hamming weight from its left part to its right part with a
// weight-distribution block, and every leaf smooths the weight it holds into a
// Dicke superposition.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "kit.hpp"

using namespace tvx;

namespace {

py::object new_circuit() { return G("QCircuit")(); }

// An integer of another type than int (a numpy integer, a bool) would make the
// blocks skip their classical path and the encoding changes alike, and the
// circuit would not distribute the weight at all: such values become ints.
py::object normalise_weight(const py::object& value) {
    if (value.is_none() || is_exact_int(value)) return value;
    if (is_index(value)) return steal(PyNumber_Index(value.ptr()));
    return value;
}

py::object normalise_classic(const py::object& classic) {
    py::object c = normalise_weight(classic);
    if (!c.is_none() && !is_exact_int(c))
        throw type_error("The given classic assumption should be None or an integer.");
    return c;
}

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
    for (long long i = 0; i + 1 < n; ++i) {
        py::object later = item(qb, i + 1);
        pairs.emplace_back(later, item(qb, i));
    }
    if (truthy(reverse)) {
        for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) append(cir, CNOT(it->first, it->second));
    } else {
        for (auto& p : pairs) append(cir, CNOT(p.first, p.second));
    }
    return cir;
}

// The angles come from binomial sums whose differences acc_w shrink to a few
// units while comb(n, nl) grows past 2**53: in doubles those differences are
// lost from n = 31 on (scipy's floating comb is no longer exact there) and the
// arc cosine leaves its domain from n = 56. So the binomials are exact
// integers. While every value involved is below 2**53 the doubles hold them
// exactly, and the angle is computed in doubles, as 2 * pw / acc - 1; beyond
// that the quotient of the exact integers is rounded once.
py::object generate_ry_angles(const py::object& n, const py::object& m, const py::object& nl) {
    py::object comb = G("comb"), acos = G("acos");
    py::object ctrl_size = G("min")(nl, n - m);
    // A count of angles that the loop's counter cannot reach would run for ever.
    const long long size = clamp_index(ctrl_size, "nl", -1, LLONG_MAX, kAsRange);
    if (size == LLONG_MAX)
        throw overflow_error("min(nl, n - m) = " + std::string(py::str(ctrl_size)) + " is too large");
    const bool integral = is_index(n) && is_index(m) && is_index(nl);
    auto binom = [&](const py::object& a, const py::object& b) {
        return integral ? comb(a, b, py::arg("exact") = true) : comb(a, b);
    };
    py::object ttw = binom(n, nl);
    std::vector<py::object> pw;
    for (long long i = 0; i <= size; ++i) {
        py::object upper_ways = binom(m, nl - py::int_(i));
        pw.push_back(upper_ways * binom(n - m, py::int_(i)));
    }
    const bool exact_in_doubles = !integral || compare(ttw, py::int_(1LL << 53), Py_LT);
    py::list angles;
    py::object taken = py::int_(0);  // pw[0] + ... + pw[i-1]
    py::int_ two(2), one(1);
    for (long long i = 0; i < size; ++i) {
        py::object acc_w = ttw - taken;
        py::object x;
        if (exact_in_doubles) {
            py::float_ pw_d(to_float(pw[i])), acc_d(to_float(acc_w));
            x = two * pw_d / acc_d - one;
        } else {
            x = true_div(two * pw[i] - acc_w, acc_w);  // ints: one correct rounding
        }
        angles.append(acos(x));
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
        // "should less than": the wording callers match.
        if (compare(classic, k, Py_GT)) throw value_error("The given classic assumption should less than k.");
        py::object ang = angles_of(n, m, classic);
        const long long steps = clamp_index(min(classic, n - m), "classic", 0, LLONG_MAX, kAsRange);
        for (long long i = 0; i < steps; ++i) {
            if (i == 0) {
                py::object RY = G("RY");
                py::object q = item(qb2, 0);
                append(cir, RY(q, item(ang, 0)));
            } else {
                py::object control = item(qb2, i - 1);
                py::object target = item(qb2, i);
                py::object angle = item(ang, i);
                append(cir, control_ry(control, target, angle, py::arg("compress") = compress));
            }
        }
        return cir;
    }
    // The upper register is one-hot here: qb1[j] set marks weight j + 1, so only its chain acts.
    for (long long j = clamp_index(k, "k", 0, LLONG_MAX, kAsRange) - 1; j >= 0; --j) {
        py::object qc_u = item(qb1, j);
        py::object ang = angles_of(n, m, py::int_(j + 1));
        const long long steps = clamp_index(min(py::int_(j + 1), n - m), "k", 0, LLONG_MAX, kAsRange);
        for (long long i = 0; i < steps; ++i) {
            py::object target = item(qb2, i);
            py::object angle = item(ang, i);
            if (i == 0) {
                append(cir, control_ry(qc_u, target, angle, py::arg("compress") = compress));
            } else {
                py::object ctrl_q = item(qb2, i - 1);
                append(cir,
                       control_ry(qc_u, target, angle, py::arg("ctrl_q") = ctrl_q, py::arg("compress") = compress));
            }
        }
    }
    return cir;
}

py::object ladder_plus(const py::object& qts, const py::object& qc) {
    py::object cir = new_circuit();
    py::object SWAP = G("SWAP");
    const long long n = static_cast<long long>(py::len(qts));
    for (long long i = 0; i + 1 < n; ++i) {
        py::object a = item(qts, i);
        append(cir, SWAP(a, item(qts, i + 1)).attr("control")(qc));
    }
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
    // Only the first len(qb2) weights have a lower qubit to act on.
    const long long kk = clamp_index(k, "k", 0, LLONG_MAX, kAsRange);
    py::object ladder = G("_ladder_plus");
    for (long long i = std::min(kk, size2) - 1; i >= 0; --i) {
        py::object qt = slice(qb1, py::int_(i), k);
        if (py::len(qt) > 1) append(cir, ladder(qt, item(qb2, i)));
        py::object control = item(qb2, i);
        append(cir, CNOT(control, item(qb1, -1)));
    }
    return cir;
}

py::object weight_distribution_block(const py::object& q_list, const py::object& n, const py::object& m,
                                     const py::object& k, const py::object& classic_in, const py::object& compress) {
    if (compare(m, n - m, Py_LT)) throw value_error("Expect the upper regime is bigger.");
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
    if (compare(k, py::int_(0), Py_LT)) throw value_error("The Hamming weight should not be negative.");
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
    // Each call reads its operands in the order they are passed.
    {
        py::object q0 = item(q_list, 0);
        py::object q1 = item(q_list, 1);
        py::object angle = acos(s == 2 ? 0.0 : 2.0 / static_cast<double>(s) - 1.0);
        append(cir, rot(q0, q1, angle, py::arg("compress") = compress));
    }
    for (long long i = 2; i < s; ++i) {
        py::object q0 = item(q_list, 0);
        py::object qi = item(q_list, i);
        py::object angle = acos(2.0 * static_cast<double>(i) / static_cast<double>(s) - 1.0);
        py::object ctrl_q = item(q_list, i - 1);
        append(cir, rot(q0, qi, angle, py::arg("ctrl_q") = ctrl_q, py::arg("compress") = compress));
    }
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
    // One message for all three faults, "k > n" included when k < 0 or the
    // list is empty: callers match this text.
    if (compare(k, n, Py_GT) || compare(k, zero, Py_LT) || compare(n, zero, Py_EQ))
        throw value_error("Invalid Dicke state parameter: k > n");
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
    if (n == 0) throw value_error("Apply on at least one qubit.");
    py::object cir = new_circuit();
    append(cir, G("X")(item(q_list, 0)));
    py::object control_ry = G("_control_ry"), CNOT = G("CNOT"), acos = G("acos");
    for (long long i = 1; i < n; ++i) {
        py::object ang = acos(2.0 / static_cast<double>(n - i + 1) - 1.0);
        py::object previous = item(q_list, i - 1);
        py::object current = item(q_list, i);
        append(cir, control_ry(previous, current, ang, py::arg("compress") = compress));
        current = item(q_list, i);
        append(cir, CNOT(current, item(q_list, i - 1)));
    }
    return cir;
}

}  // namespace

TVX_MODULE(lumbrel, m) {
    m.import_from("math", {"ceil", "acos"});
    m.import_from("scipy.special", {"comb"});
    m.import_from("tarvex3.core", {"QCircuit", "X", "RY", "CNOT", "SWAP", "TOFFOLI", "BARRIER"});

    m.def("_control_ry", control_ry, {"q1", "q2", "ang", opt("ctrl_q"), opt("compress", true)});
    m.def("_rotation_swap", rotation_swap, {"q1", "q2", "ang", opt("ctrl_q"), opt("compress", true)});
    m.def("_padded_to_one_hot", padded_to_one_hot, {"qb", opt("reverse", false)});
    m.def("_generate_ry_angles", generate_ry_angles, {"n", "m", "nl"});
    m.def("_distribute_weight", distribute_weight,
          {"qb1", "qb2", "n", "m", "k", opt("classic"), opt("compress", true)});
    m.def("_ladder_plus", ladder_plus, {"qts", "qc"});
    m.def("_weight_reduction", weight_reduction, {"qb1", "qb2", "k", opt("classic")});
    m.def("_weight_distribution_block", weight_distribution_block,
          {"q_list", "n", "m", "k", opt("classic"), opt("compress", true)});
    m.def("_cal_left", cal_left, {"n", "k"});
    m.def("_grow_wbd_tree", grow_wbd_tree, {"n", "k"});
    m.def("_movement_block", movement_block, {"q_list", opt("compress", true)});
    m.def("_smooth_block", smooth_block, {"q_list", opt("compress", true)});
    m.def("prepare_dicke_state", prepare_dicke_state, {"q_list", "k", opt("compress", true)});
    m.def("linear_w_state", linear_w_state, {"q_list", opt("compress", true)});
}

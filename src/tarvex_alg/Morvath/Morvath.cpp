// tarvex_alg.Morvath.Morvath: principal component analysis of a two-feature
// sample matrix. The samples are centred, the eigenvalues of their product
// matrix choose a branch of a fixed phase-estimation circuit, and the measured
// probabilities of its flagged outcomes give the direction the centred samples
// are projected onto.
//
// The circuits are fixed gate sequences: the data reach them only through the
// choice of branch. Every outside name (library gates, numpy, the module's own
// builders and machine holder) is looked up in the module's globals when used.
#include <climits>
#include <cmath>
#include <string>

#include "kit.hpp"

using namespace tvx;

namespace {

const double kPi = M_PI;

// q_list[k]
py::object at(const py::object& q_list, long long k) { return item(q_list, k); }

// gate(q[a], q[b], rest...) and gate(q[a], q[b], q[c]): the qubits are read in
// the order they are passed.
template <class... Rest>
py::object on2(const py::object& gate, const py::object& q, long long a, long long b, Rest... rest) {
    py::object qa = at(q, a);
    py::object qb = at(q, b);
    // Extra arguments, such as the angle of a CR gate, are passed after the two qubits.
    return gate(qa, qb, rest...);
}
py::object on3(const py::object& gate, const py::object& q, long long a, long long b, long long c) {
    py::object qa = at(q, a);
    py::object qb = at(q, b);
    py::object qc = at(q, c);
    return gate(qa, qb, qc);
}

// Compares with Python equality, so n may be any object equal to v, such as a numpy integer read
// from a shape.
bool equals(const py::object& n, long long v) { return compare(n, py::int_(v), Py_EQ); }

// ---------------------------------------------------------------------------
// _QMachine

py::object qmachine_init(py::object self, py::object q_bit_count, py::object /*c_bit_count*/) {
    // Each instance holds its own simulator, plus the qubit list that every circuit builder
    // indexes into.
    py::setattr(self, "machine", G("CPUQVM")());
    py::setattr(self, "q_list", G("QProg")(q_bit_count).attr("qubits")());
    return py::none();
}

py::object qmachine_del(py::object /*self*/) { return py::none(); }

py::object init_cir(py::object qm, py::object /*state_vector*/, py::object /*n*/) {
    // The program holds one identity gate on q_list[0] and runs for 1000 shots; morvath throws
    // away the result.
    py::object prog = G("QProg")();
    append(prog, G("I")(at(qm.attr("q_list"), 0)));
    return qm.attr("machine").attr("run")(prog, 1000);
}

// ---------------------------------------------------------------------------
// The 4 x 4 block: rows in forward order.

struct Row {
    enum Kind { X, CR, CNOT, Ctl_Y } kind;
    int a, b;      // X: a; CR and CNOT: control a, target b; Ctl_Y: Y on a controlled by b
    double angle;  // CR only
};

// Twenty-eight rows on q_list[1] to q_list[4], with b unused by X and angle unused outside CR.
// phase_estimation_cir appends them in this order when n is 4. phase_estimation_reverse_cir
// appends them last to first with the CR angles negated.
const Row kBlock[] = {
    {Row::X, 3, 0, 0},           {Row::CR, 3, 4, kPi / 4},    {Row::CNOT, 2, 3, 0},        {Row::CR, 3, 4, -kPi / 4},
    {Row::CNOT, 2, 3, 0},        {Row::CR, 2, 4, kPi / 4},    {Row::X, 3, 0, 0},           {Row::Ctl_Y, 4, 3, 0},
    {Row::CNOT, 3, 4, 0},        {Row::CNOT, 2, 3, 0},        {Row::CNOT, 3, 4, 0},        {Row::Ctl_Y, 4, 3, 0},
    {Row::CNOT, 2, 3, 0},        {Row::Ctl_Y, 4, 2, 0},       {Row::CNOT, 2, 4, 0},        {Row::CR, 3, 4, kPi / 4},
    {Row::CNOT, 2, 3, 0},        {Row::CR, 3, 4, -kPi / 4},   {Row::CNOT, 2, 3, 0},        {Row::CR, 2, 4, kPi / 4},
    {Row::Ctl_Y, 3, 1, 0},       {Row::CNOT, 1, 3, 0},        {Row::CNOT, 4, 1, 0},        {Row::CNOT, 1, 3, 0},
    {Row::Ctl_Y, 3, 1, 0},       {Row::CNOT, 4, 1, 0},        {Row::Ctl_Y, 3, 4, 0},       {Row::CNOT, 4, 3, 0},
};
// Both loops over the block take their bound from here, so adding or removing rows needs no other
// change.
constexpr int kBlockRows = sizeof kBlock / sizeof kBlock[0];

// Every row but CR is its own inverse; CR is undone by its negated angle.
void append_row(const py::object& qc, const py::object& q, const Row& r, bool inverse) {
    // Only CR looks at inverse. Appending kBlock from the last row to the first with inverse set
    // therefore builds the adjoint of the forward block.
    switch (r.kind) {
        case Row::X: append(qc, G("X")(at(q, r.a))); break;
        case Row::CR: append(qc, on2(G("CR"), q, r.a, r.b, inverse ? -r.angle : r.angle)); break;
        case Row::CNOT: append(qc, on2(G("CNOT"), q, r.a, r.b)); break;
        case Row::Ctl_Y: append(qc, G("Y")(at(q, r.a)).attr("control")(at(q, r.b))); break;
    }
}

// tao below the smallest eigenvalue; the second test evaluates min again and max
// only once tao reaches the smallest.
bool below_min(const py::object& m, const py::object& tao) { return compare(tao, G("min")(m), Py_LT); }
// min and max are looked up and evaluated on every call. For m = [1, 3] and tao = 2, below_min is
// false and between is true. For m = [2, 2] and tao = 2, both are false, so neither branch appends
// gates.
bool between(const py::object& m, const py::object& tao) {
    return compare(tao, G("min")(m), Py_GE) && compare(tao, G("max")(m), Py_LT);
}

// ---------------------------------------------------------------------------
// Phase estimation and its inverse

py::object phase_estimation_cir(py::object q_list, py::object m, py::object tao, py::object n) {
    // q1 and q2 form the two-bit phase register that the Hadamards open. When n is 2, q3 is the
    // target of the controlled U3 and of the CNOTs.
    py::object qc = G("QCircuit")();
    py::object H = G("H"), U1 = G("U1"), CNOT = G("CNOT");
    append(qc, H(at(q_list, 1)));
    append(qc, H(at(q_list, 2)));
    if (equals(n, 2)) {
        append(qc, G("U3")(at(q_list, 3), -kPi / 2, -kPi / 2, kPi / 2).attr("control")(at(q_list, 2)));
        // At most one of the two branches can apply. below_min needs tao below the smallest value,
        // and between needs tao at or above it.
        if (below_min(m, tao)) {
            append(qc, U1(at(q_list, 2), 5 * kPi / 4));
            append(qc, on2(CNOT, q_list, 1, 3));
            append(qc, U1(at(q_list, 1), kPi));
        }
        if (between(m, tao)) {
            append(qc, U1(at(q_list, 2), 3 * kPi / 4));
            append(qc, on2(CNOT, q_list, 1, 3));
        }
    }
    // An n other than 2 or 4 gets only the Hadamards and the inverse transform.
    if (equals(n, 4))
        for (int r = 0; r < kBlockRows; ++r) append_row(qc, q_list, kBlock[r], false);
    // The inverse two-qubit Fourier transform, q2 the least significant bit.
    append(qc, on2(G("SWAP"), q_list, 1, 2));
    append(qc, H(at(q_list, 2)));
    // This controlled phase of -pi/2 sits between the two Hadamards, as the two-qubit inverse
    // transform requires.
    append(qc, on2(G("CR"), q_list, 1, 2, -kPi / 2));
    append(qc, H(at(q_list, 1)));
    return qc;
}

py::object phase_estimation_reverse_cir(py::object q_list, py::object m, py::object tao, py::object n) {
    // Mirrors phase_estimation_cir in the opposite order. It starts with the forward transform,
    // whose +pi/2 phase is a U1 on q2 controlled by q1, and then the SWAP. Next come the n = 2
    // branches with their gates reversed and their angles negated, and the controlled U3 after
    // them. The Hadamards come last.
    py::object qc = G("QCircuit")();
    py::object H = G("H"), U1 = G("U1"), CNOT = G("CNOT");
    append(qc, H(at(q_list, 1)));
    append(qc, U1(at(q_list, 2), kPi / 2).attr("control")(at(q_list, 1)));
    append(qc, H(at(q_list, 2)));
    append(qc, on2(G("SWAP"), q_list, 1, 2));
    if (equals(n, 2)) {
        if (below_min(m, tao)) {
            append(qc, U1(at(q_list, 1), -kPi));
            append(qc, on2(CNOT, q_list, 1, 3));
            append(qc, U1(at(q_list, 2), -5 * kPi / 4));
        }
        if (between(m, tao)) {
            append(qc, on2(CNOT, q_list, 1, 3));
            append(qc, U1(at(q_list, 2), -3 * kPi / 4));
        }
        append(qc, G("U3")(at(q_list, 3), -kPi / 2, kPi / 2, -kPi / 2).attr("control")(at(q_list, 2)));
    }
    if (equals(n, 4))
        for (int r = kBlockRows - 1; r >= 0; --r) append_row(qc, q_list, kBlock[r], true);
    append(qc, H(at(q_list, 1)));
    append(qc, H(at(q_list, 2)));
    return qc;
}

// ---------------------------------------------------------------------------
// Transition, flag, measurement

py::object transition_cir(py::object q_list, py::object n) {
    // For n = 2 the circuit is X on q2 followed by a CNOT from q2 to q1. transition_reverse_cir
    // applies the same CNOT and then the X.
    py::object qc = G("QCircuit")();
    append(qc, G("X")(at(q_list, 2)));
    if (equals(n, 2)) append(qc, on2(G("CNOT"), q_list, 2, 1));
    // When n is 4, q_list[7] is the Toffoli's target, so the list must hold at least eight qubits.
    if (equals(n, 4)) {
        append(qc, on3(G("TOFFOLI"), q_list, 1, 2, 7));
        append(qc, G("X")(at(q_list, 2)));
        append(qc, on2(G("CNOT"), q_list, 7, 1));
    }
    return qc;
}

// Applies transition_cir's gates in reverse order. Each X, CNOT and TOFFOLI is its own inverse, so
// the pair leaves the qubits as they were.
py::object transition_reverse_cir(py::object q_list, py::object n) {
    py::object qc = G("QCircuit")();
    if (equals(n, 2)) append(qc, on2(G("CNOT"), q_list, 2, 1));
    if (equals(n, 4)) {
        append(qc, on2(G("CNOT"), q_list, 7, 1));
        append(qc, G("X")(at(q_list, 2)));
        append(qc, on3(G("TOFFOLI"), q_list, 1, 2, 7));
    }
    append(qc, G("X")(at(q_list, 2)));
    return qc;
}

py::object cnot_cir(py::object q_list) {
    // Sets q0 to q0 XOR (q1 OR q2). With q1 = q2 = 0, the Toffoli flips q0 and the last X flips it
    // back. With q1 = 1 and q2 = 0, the Toffoli does nothing and the X flips q0.
    py::object qc = G("QCircuit")();
    py::object X = G("X");
    append(qc, X(at(q_list, 1)));
    append(qc, X(at(q_list, 2)));
    append(qc, on3(G("TOFFOLI"), q_list, 1, 2, 0));
    append(qc, X(at(q_list, 1)));
    append(qc, X(at(q_list, 2)));
    append(qc, X(at(q_list, 0)));
    return qc;
}

py::object measure_cir(py::object /*prog*/, py::object q_list, py::object c_list) {
    // Returns a new program holding one measurement of q_list into c_list. morvath passes q_list
    // as both lists.
    py::object prog = G("QProg")();
    append(prog, G("measure")(q_list, c_list));
    return prog;
}

// ---------------------------------------------------------------------------
// _preprocessing, morvath

py::object preprocessing(py::object x) {
    py::object shape = x.attr("shape");
    const long long dims = length(shape);
    // The messages use the wording of unpacking the shape into two values.
    if (dims > 2) throw value_error("too many values to unpack (expected 2)");
    if (dims < 2) throw value_error("not enough values to unpack (expected 2, got " + std::to_string(dims) + ")");
    const long long n_features = clamp_index(item(shape, 1), "n_features", 0, LLONG_MAX, kAsRange);
    py::object np = G("np");
    py::list means;
    // Takes the mean of each column, which is one mean per feature.
    for (long long i = 0; i < n_features; ++i)
        means.append(np.attr("mean")(item(x, py::make_tuple(py::slice(py::none(), py::none(), py::none()), i))));
    py::object mean = np.attr("array")(means);
    // Broadcasting subtracts each feature's mean from its column, which centres the samples.
    py::object norm_x = sub(x, mean);
    // norm_x transposed times norm_x is a features-by-features matrix, not divided by the sample
    // count. For example, 3 samples of 2 features give a 2 x 2 matrix.
    py::object covariance_matrix = np.attr("dot")(np.attr("transpose")(norm_x), norm_x);
    return py::make_tuple(norm_x, covariance_matrix);
}

py::object morvath(py::object sample_A, py::object k) {
    // Complex samples would reach the amplitude encoder and the branch choice unnoticed.
    refuse_complex(sample_A, "sample_A");
    py::object np = G("np");
    py::tuple pre = G("_preprocessing")(sample_A);
    py::object norm_x = pre[0], A = pre[1];
    // linalg.eig returns eigenvalues and eigenvectors; item 0 keeps only the eigenvalues.
    py::object lambda_A = item(np.attr("linalg").attr("eig")(A), 0);
    py::object n = item(A.attr("shape"), 0);
    // With two features, the 2 x 2 product matrix flattens into one row of its four entries.
    py::object A1 = item(A.attr("reshape")(1, power(py::int_(2), n)), 0);
    if (equals(n, 4))
        throw value_error("only two-feature samples are reduced; sample_A has 4 features");

    if (equals(k, 2)) return norm_x;  // two dimensions from two features drop nothing
    if (!equals(k, 1)) {
        print({py::str("The K Error!")});
        throw value_error("The K Error!");
    }

    // Identical samples have no direction to find (and a zero product matrix).
    py::object n_samples = item(norm_x.attr("shape"), 0);
    // The sum of the squared entries of the product matrix.
    py::object sum_sq = np.attr("sum")(mul(A1, A1));
    // Handles an empty sample set, every sample comparing equal to the first, or a zero product
    // matrix. Each case returns one zero per sample in a column.
    if (equals(n_samples, 0) || truthy(np.attr("all")(steal(PyObject_RichCompare(
                                    sample_A.ptr(), item(sample_A, 0).ptr(), Py_EQ)))) ||
        equals(sum_sq, 0))
        return np.attr("zeros")(py::make_tuple(n_samples, 1));
    // Dividing by the root of the squared sum gives unit length. For example, A1 = [3, 0, 0, 4]
    // gives sum_sq 25 and [0.6, 0, 0, 0.8].
    py::object state_vector = mul(np.attr("sqrt")(true_div(py::int_(1), sum_sq)), A1);

    // Half the sum of the eigenvalues, which is their mean for two features. Eigenvalues 1 and 3
    // give tao 2 and select the between branch.
    py::object tao = true_div(np.attr("sum")(lambda_A), py::int_(2));
    // Five qubits: q0 is the flag that cnot_cir writes, and q1 to q3 are used by the n = 2
    // builders.
    py::object qm = G("_QMachine")(5, 5);
    py::object q_list = qm.attr("q_list");
    py::object prog = G("QProg")();
    py::object cir = G("QCircuit")();
    G("_init_cir")(qm, state_vector, 2);
    // Applies phase estimation, then transition, then the flag, then the two reverse builders in
    // mirrored order, all with n fixed at 2.
    append(cir, G("_phase_estimation_cir")(q_list, lambda_A, tao, 2));
    append(cir, G("_transition_cir")(q_list, 2));
    append(cir, G("_cnot_cir")(q_list));
    append(cir, G("_transition_reverse_cir")(q_list, 2));
    append(cir, G("_phase_estimation_reverse_cir")(q_list, lambda_A, tao, 2));
    append(prog, cir);
    append(prog, G("_measure_cir")(prog, q_list, q_list));
    qm.attr("machine").attr("run")(prog, 8192);
    // Gives probabilities keyed by the outcome strings of all five qubits.
    py::object result = qm.attr("machine").attr("result")().attr("get_prob_dict")(q_list);

    // The flag qubit is the last character of each key.
    py::list data;
    py::str four_places("%.4f");
    for (py::handle v : result) {
        // Keeps only the outcomes whose flag character is 1.
        if (!equals(G("int")(item(v, -1)), 1)) continue;
        // The probability is formatted to four places and parsed back, so 0.123456 becomes 0.1235.
        data.append(G("float")(mod(four_places, item(result, v))));
    }
    py::object sum_A = np.attr("sum")(np.attr("array")(data));
    py::list result_circuitA;
    // Normalises each kept probability by their sum and takes the square root.
    for (py::handle d : data) result_circuitA.append(np.attr("sqrt")(true_div(d, sum_A)));
    py::list components;
    // Takes the root again for the first and last kept outcomes. For data [0.2, 0.8] that gives
    // about 0.669 and 0.946. When only one outcome is kept, both components come from it.
    components.append(np.attr("sqrt")(item(result_circuitA, 0)));
    components.append(np.attr("sqrt")(item(result_circuitA, -1)));
    py::object vector_morvath = np.attr("array")(components).attr("reshape")(1, 2);
    // The samples-by-2 centred matrix times a 2 x 1 column gives one projected value per sample.
    return np.attr("dot")(norm_x, np.attr("transpose")(vector_morvath));
}

}  // namespace

TVX_MODULE(Morvath, m) {
    m.import_from("tarvex3.core",
                  {"CPUQVM", "QCircuit", "QProg", "TOFFOLI", "SWAP", "CNOT", "U1", "U3", "CR", "I", "H", "X", "Y",
                   "measure"});
    m.import_as("numpy", "np");
    m.import_as("math", "math");
    m.import_as("sys", "sys");
    m.import_star("..plugin");

    m.cls("_QMachine")
        .def("__init__", qmachine_init, {"self", "q_bit_count", "c_bit_count"})
        .def("__del__", qmachine_del, {"self"});
    // n defaults to 2, and morvath passes 2 to every builder it calls.
    m.def("_init_cir", init_cir, {"qm", "state_vector", opt("n", 2)});
    m.def("_phase_estimation_cir", phase_estimation_cir, {"q_list", "m", "tao", opt("n", 2)});
    m.def("_transition_cir", transition_cir, {"q_list", opt("n", 2)});
    m.def("_cnot_cir", cnot_cir, {"q_list"});
    m.def("_transition_reverse_cir", transition_reverse_cir, {"q_list", opt("n", 2)});
    m.def("_phase_estimation_reverse_cir", phase_estimation_reverse_cir, {"q_list", "m", "tao", opt("n", 2)});
    m.def("_measure_cir", measure_cir, {"prog", "q_list", "c_list"});
    m.def("_preprocessing", preprocessing, {"x"});
    m.def("morvath", morvath, {"sample_A", "k"});
}

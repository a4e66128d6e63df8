// tarvex_alg.Bristane.bristane: association-rule mining. The transactions
// that hold each item are found by a quantum walk over registers that encode
// the whole transaction table; the frequent item sets are then built level by
// level from those transaction sets, and the rules with a single-item
// consequent are returned with their confidences.
//
// Every outside name (library gates, numpy, os, math, the cloud service) is
// looked up in the module's globals when used, every method calls the others
// through `self`, and attributes are read from `self` at call time, so a
// subclass may replace any step.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "kit.hpp"
#include "tarvex3/limits.hpp"
#include "tarvex3/types.hpp"

using namespace tvx;

namespace {

// Defines a miner class whose run method chooses a simulator or cloud backend, stores it on
// self.machine, checks the register size and then asks _get_all_conf for the rules. __init__ must
// run first, because it derives the table, the item numbering and the register widths. Each
// candidate item gets its own search: _iter_cir prepares the index register, repeats the
// oracle-plus-coin step from _gk_cir _iter_number times, and reads the most probable basis states,
// which _get_index splits into (row, column) pairs. _find_f1 turns these into row lists and
// supports, _find_fk joins the lists level by level, and _get_all_conf pairs adjacent levels into
// rules.
py::int_ I(long long v) { return py::int_(v); }

// qlist[position + k]
py::object at(const py::object& qlist, const py::object& position, long long k) {
    return item(qlist, add(position, I(k)));
}

// [qlist[position], ..., qlist[position + count - 1]]
py::list run_of(const py::object& qlist, const py::object& position, const py::object& count) {
    py::list out;
    // Positions are appended one by one, so a count of 0 or below gives an empty list.
    for (py::handle k : G("range")(count)) out.append(item(qlist, add(position, k)));
    return out;
}

// Raised by _get_qubit_number for any count it cannot turn into a bit width, so a table with a
// single item, a single transaction or no data at all ends here.
const char* const kOutOfFormat = "The data in the file is out of format, please change the data and then try again!";

// ---------------------------------------------------------------------------
// Miner object and transaction table

py::object init(py::object self, py::object transaction_data, py::object min_support, py::object min_conf) {
    // Both bounds are inclusive, so thresholds of exactly 0 and exactly 1 are accepted.
    if (compare(min_support, I(0), Py_LT) || compare(min_support, I(1), Py_GT))
        throw value_error("min_support must be between 0 and 1");
    if (compare(min_conf, I(0), Py_LT) || compare(min_conf, I(1), Py_GT))
        throw value_error("min_conf must be between 0 and 1");
    py::setattr(self, "transaction_data", transaction_data);

    // _get_information returns five parts in a fixed order, and the names below must keep that
    // order because the parts are assigned by position.
    py::object information = self.attr("_get_information")(transaction_data);
    py::setattr(self, "information", information);
    const std::vector<py::object> parts = unpack(information, 5);
    const char* names[] = {"transaction_number", "items_length", "items", "items_dict", "transaction_matrix"};
    for (std::size_t i = 0; i < 5; ++i) py::setattr(self, names[i], parts[i]);

    // Each width is the bit length of the largest index stored: columns 0..items_length-1 and rows
    // 0..transaction_number-1. With 5 items and 4 transactions, A = 3 and T = 2.
    py::setattr(self, "items_qubit_number", self.attr("_get_qubit_number")(sub(self.attr("items_length"), I(1))));
    py::setattr(self, "transaction_qubit_number",
                self.attr("_get_qubit_number")(sub(self.attr("transaction_number"), I(1))));
    py::object items_qubit_number = self.attr("items_qubit_number");
    // The index register holds the column in its low A qubits and the row in the next T qubits,
    // which is how _encode_circuit writes them and _get_index reads them back.
    py::setattr(self, "index_qubit_number", add(items_qubit_number, self.attr("transaction_qubit_number")));
    // The digit register must hold the largest cell value, and that value is items_length because
    // items are numbered 1..items_length; 5 items give 3 digit qubits.
    py::setattr(self, "digit_qubit_number", self.attr("_get_qubit_number")(G("max")(self.attr("items"))));
    py::object twice_index = mul(I(2), self.attr("index_qubit_number"));
    // From position 0 the layout is: a coin register as wide as the index register, the index
    // register, the digit register, a flag qubit and one phase qubit. The example above needs 2*5
    // + 3 + 2 = 15 qubits.
    py::setattr(self, "number_qubits", add(add(twice_index, self.attr("digit_qubit_number")), I(2)));
    py::setattr(self, "min_support", min_support);
    py::setattr(self, "min_conf", min_conf);
    return py::none();
}

py::object get_information(py::object /*self*/, py::object transaction_data) {
    py::object transaction_number = py::int_(length(transaction_data));
    // chain(*transaction_data): every name, one level deep.
    py::object names = G("sorted")(G("set")(G("chain").attr("from_iterable")(transaction_data)));
    const long long items_length = length(names);

    py::dict items_dict;
    for (long long i = 0; i < items_length; ++i) items_dict[I(i + 1)] = item(names, i);
    py::object items = py::tuple(G("range")(I(1), I(items_length + 1)));

    py::list transaction_matrix;
    for (py::handle transaction : G("iter")(transaction_data)) {
        // Each row starts as [1..items_length], and a column keeps its number only when the
        // transaction contains that name. With names a, b, c, the transaction ['c', 'a'] becomes
        // [1, 0, 3], so a nonzero cell always equals its column plus one.
        py::list row(G("range")(I(1), I(items_length + 1)));
        for (long long m = 0; m < items_length; ++m)
            if (!contains(transaction, items_dict[I(m + 1)])) row[static_cast<std::size_t>(m)] = I(0);
        transaction_matrix.append(row);
    }
    return py::make_tuple(transaction_number, I(items_length), items, items_dict, transaction_matrix);
}

py::object get_qubit_number(py::object /*self*/, py::object number) {
    try {
        py::object math = G("math");
        // floor(log2(n) + 1) is the bit length of a positive n: 5 gives floor(3.32) = 3, 4 gives 3
        // and 1 gives 1. A zero or negative count makes math.log raise, and that error is caught
        // below.
        return G("int")(math.attr("floor")(add(math.attr("log")(number, I(2)), I(1))));
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
    // Whatever went wrong (a count of zero, a negative one, something that is
    // no number at all), the caller's data is what is at fault.
    throw value_error(kOutOfFormat);
}

py::object create_c1(py::object /*self*/, py::object data_set) {
    py::list found;
    // Entries are read row by row, and each nonzero value is kept once, in order of first
    // appearance.
    for (py::handle row : G("iter")(data_set))
        for (py::handle entry : G("iter")(row)) {
            // A zero cell marks an item that the transaction does not contain.
            if (!compare(entry, I(0), Py_NE)) continue;
            bool seen = false;
            for (py::handle c : found)
                if (compare(c, entry, Py_EQ)) {
                    seen = true;
                    break;
                }
            if (!seen) found.append(entry);
        }
    py::list c1;
    // Each candidate is a one-element tuple, so it can key the dictionaries and be joined by
    // _find_fk in the same way as larger item sets.
    for (py::handle entry : found) c1.append(py::make_tuple(entry));
    return std::move(c1);
}

// ---------------------------------------------------------------------------
// Table-loading oracle

py::object get_number_circuit(py::object /*self*/, py::object qlist, py::object position, py::object number,
                              py::object qubit_number) {
    // The bits of `number`, least significant first, never cut to
    // `qubit_number`: a wider number flips the qubits past the field too. The
    // field's other qubits hold zeros, which flip nothing, so qubit_number is
    // only checked as an integer.
    const std::string digits = py::str(G("format")(number, "b"));
    clamp_index(qubit_number, "qubit_number", 0, LLONG_MAX, kAsRange);
    py::object cir = G("QCircuit")();
    py::object X = G("X");
    const long long n = static_cast<long long>(digits.size());
    for (long long j = 0; j < n; ++j)
        if (digits[static_cast<std::size_t>(n - 1 - j)] == '1') append(cir, X(at(qlist, position, j)));
    return cir;
}

py::object encode_circuit(py::object self, py::object qlist, py::object position, py::object index_qubit_number,
                          py::object items_length, py::object transaction_number) {
    // All index qubits, column part first, act as controls for every cell write.
    py::list control_qubit = run_of(qlist, position, index_qubit_number);
    py::object information_position = add(position, index_qubit_number);
    py::object cir = G("QCircuit")();
    py::object number_circuit = self.attr("_get_number_circuit");
    py::object A = self.attr("items_qubit_number");
    py::object T = self.attr("transaction_qubit_number");
    for (py::handle n : G("range")(transaction_number)) {
        py::object t_position = add(position, A);
        // Writing 2^T - 1 - n flips exactly the row qubits where n has a 0 bit, so the row part
        // reads all ones only when it holds n. With T = 2 and n = 1, the value 2 flips the row
        // qubit at position + A + 1.
        py::object t_x_cir = number_circuit(qlist, t_position, sub(sub(power(I(2), T), I(1)), n), T);
        for (py::handle m : G("range")(items_length)) {
            py::object item_x_cir = number_circuit(qlist, position, sub(sub(power(I(2), A), I(1)), m), A);
            py::object cell = item(item(self.attr("transaction_matrix"), n), m);
            // A cell of 0 produces no gate, so an absent item leaves the digit register at zero
            // for that address.
            py::object cell_cir = number_circuit(qlist, information_position, cell, self.attr("digit_qubit_number"));
            // The X layers are applied before the controlled write and undone after it, so each
            // (row, column) address triggers only its own cell and the index register is left as
            // it was.
            append(cir, item_x_cir);
            append(cir, t_x_cir);
            append(cir, cell_cir.attr("control")(control_qubit));
            append(cir, t_x_cir);
            append(cir, item_x_cir);
        }
    }
    return cir;
}

py::object query_circuit(py::object self, py::object qlist, py::object position, py::object target_number) {
    py::object D = self.attr("digit_qubit_number");
    py::object sub_cir =
        self.attr("_get_number_circuit")(qlist, position, sub(sub(power(I(2), D), I(1)), target_number), D);
    py::object cir = G("QCircuit")();
    append(cir, sub_cir);
    // The flag sits right after the digit register and is flipped only on a match; the second copy
    // of sub_cir restores the digits.
    append(cir, G("X")(item(qlist, add(position, D))).attr("control")(run_of(qlist, position, D)));
    append(cir, sub_cir);
    return cir;
}

py::object transfer_to_phase(py::object /*self*/, py::object qlist, py::object position) {
    py::list control;
    control.append(at(qlist, position, 0));
    py::object cir = G("QCircuit")();
    // U1(pi) is diag(1, -1), so when controlled on the flag it gives a -1 phase to states where
    // both the flag and the next qubit are 1; _iter_cir sets that next qubit to 1 before any step.
    append(cir, G("U1")(at(qlist, position, 1), G("math").attr("pi")).attr("control")(control));
    return cir;
}

py::object oracle_cir(py::object self, py::object qlist, py::object position, py::object locating_number) {
    py::object index = self.attr("index_qubit_number");
    // The oracle receives the start of the index register, so the table is written into the digit
    // register that follows it, queried there and turned into a phase.
    py::object u_cir = self.attr("_encode_circuit")(qlist, position, index, self.attr("items_length"),
                                                    self.attr("transaction_number"));
    py::object s_cir = self.attr("_query_circuit")(qlist, add(position, index), locating_number);
    py::object transfer_cir =
        self.attr("_transfer_to_phase")(qlist, add(add(position, index), self.attr("digit_qubit_number")));
    py::object cir = G("QCircuit")();
    append(cir, u_cir);
    append(cir, s_cir);
    append(cir, transfer_cir);
    // The undo runs in reverse order so that only the phase remains. The digit register must still
    // hold the table values while the query is reversed, so the query is undone before the
    // encoding.
    append(cir, s_cir.attr("dagger")());
    append(cir, u_cir.attr("dagger")());
    return cir;
}

// ---------------------------------------------------------------------------
// Walk step and step count

py::object coin_cir(py::object self, py::object qlist, py::object position) {
    py::object index = self.attr("index_qubit_number");
    py::object after_coin = add(position, I(1));
    py::object after_index = add(after_coin, mul(I(2), index));
    // Offsets from the coin start are: the coin register, then the index register, then the digit
    // register, then the flag. u1_position = position + 1 + 2*index + digit is the qubit after the
    // flag, the one _iter_cir sets to 1.
    py::object u1_position = add(after_index, self.attr("digit_qubit_number"));
    py::object swap_interval = index;
    py::object coin_position = position;
    py::object cir = G("QCircuit")();
    py::list control_qubit;
    py::object H = G("H"), X = G("X");
    // H then X maps each coin qubit's |+> to |1>, so the multi-controlled U1(pi) on the qubit held
    // at 1 puts a -1 phase on the coin's uniform state once the second loop undoes X and H.
    for (py::handle i : G("range")(index)) {
        py::object q = item(qlist, add(coin_position, i));
        append(cir, H(q));
        append(cir, X(q));
        control_qubit.append(q);
    }
    py::object control_cir = G("QCircuit")();
    append(control_cir, G("U1")(item(qlist, u1_position), G("math").attr("pi")));
    append(cir, control_cir.attr("control")(control_qubit));
    py::object SWAP = G("SWAP");
    for (py::handle i : G("range")(index)) {
        py::object q = item(qlist, add(coin_position, i));
        append(cir, X(q));
        append(cir, H(q));
        // Each coin qubit is then swapped with the index qubit at the same offset, which exchanges
        // the two registers.
        append(cir, SWAP(q, item(qlist, add(add(coin_position, i), swap_interval))));
    }
    return cir;
}

py::object gk_cir(py::object self, py::object qlist, py::object position, py::object locating_number) {
    py::object cir = G("QCircuit")();
    // The oracle starts one register later than the coin, at the index register.
    py::object oracle = self.attr("_oracle_cir")(qlist, add(position, self.attr("index_qubit_number")), locating_number);
    py::object coin = self.attr("_coin_cir")(qlist, position);
    append(cir, oracle);
    append(cir, coin);
    return cir;
}

py::object iter_number(py::object self) {
    py::object math = G("math");
    py::object root = math.attr("sqrt")(power(I(2), self.attr("index_qubit_number")));
    // The count starts from floor(pi * sqrt(2^index) / 2), is raised to the next odd number when
    // even, and is cut by 4 once it reaches 9. Index widths 2, 3, 4 and 5 give 3, 5, 7 and 5
    // steps; for 5 the trace is floor(8.89) = 8, then 9, then 5.
    py::object estimate_count = math.attr("floor")(true_div(mul(math.attr("pi"), root), I(2)));
    py::object count = compare(mod(estimate_count, I(2)), I(1), Py_EQ) ? estimate_count : add(estimate_count, I(1));
    if (compare(count, I(9), Py_GE)) count = sub(count, I(4));
    return count;
}

// ---------------------------------------------------------------------------
// Item search program, display and export

// The absolute form of `file_name`, its directory created when missing.
py::object prepare_path(const py::object& file_name) {
    py::object path = G("os").attr("path");
    py::object abs_file_path = path.attr("abspath")(file_name);
    py::object f_path = item(path.attr("split")(abs_file_path), 0);
    // Only the directory is created; the file itself is left to draw_qprog or write_text.
    if (!truthy(path.attr("exists")(f_path))) G("os").attr("makedirs")(f_path);
    return abs_file_path;
}

// open(path, "w").write(text), closed also when the write fails.
void write_text(const py::object& path, const py::object& text) {
    py::object f = G("open")(path, "w");
    try {
        f.attr("write")(text);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

void display_and_export(const py::object& prog, const py::object& show, const py::object& file_name) {
    // An empty file_name counts as no file.
    const bool named = truthy(file_name);
    // With show None, the program is drawn to a file only when one is named, and nothing is
    // printed.
    if (show.is_none()) {
        if (named) G("draw_qprog")(prog, prepare_path(file_name), py::arg("line_length") = 100);
    } else if (equal(show, "Picture")) {
        // Picture also draws to the named file when there is one, and prints whatever draw_qprog
        // returns.
        py::object pic_str = named ? G("draw_qprog")(prog, prepare_path(file_name), py::arg("line_length") = 100)
                                   : G("draw_qprog")(prog, py::arg("line_length") = 100);
        print({pic_str});
    } else if (equal(show, "HalvaneIR")) {
        py::object ir = G("convert_qprog_to_halvaneir")(prog);
        // HalvaneIR with a file name prints the text and writes it to that file; without a name it
        // writes HalvaneIR.txt in the working directory and prints nothing.
        if (named) {
            py::object abs_file_path = prepare_path(file_name);
            print({ir});
            write_text(abs_file_path, ir);
        } else {
            write_text(py::str("HalvaneIR.txt"), ir);
        }
    } else {
        // Any other show value is rejected only here, after the search for item 1 has already run.
        throw name_error("Method is not recognized! Choose one method from 'Picture','HalvaneIR'.");
    }
}

py::object iter_cir(py::object self, py::object qlist, py::object /*clist*/, py::object position,
                    py::object locating_number, py::object iter_count, py::object show, py::object file_name,
                    py::object machine_type) {
    py::object index = self.attr("index_qubit_number");
    py::object digit = self.attr("digit_qubit_number");
    py::object H = G("H"), X = G("X");

    py::object prog = G("QProg")();
    // This puts the index register in a uniform superposition; the coin register starts at zero.
    for (py::handle k : G("range")(index)) append(prog, H(item(qlist, add(add(position, index), k))));
    py::object flag = add(add(position, mul(I(2), index)), digit);
    // The flag is put in |-> by X then H, and the qubit after it in |1>; that qubit is the target
    // of the U1(pi) gates in the phase and coin steps.
    append(prog, X(item(qlist, flag)));
    append(prog, H(item(qlist, flag)));
    append(prog, X(item(qlist, add(flag, I(1)))));

    // One step circuit is built and appended iter_count times, so each copy encodes the whole
    // table again; a count of 0 leaves only the preparation.
    py::object cir = self.attr("_gk_cir")(qlist, position, locating_number);
    for (py::handle _ : G("range")(iter_count)) {
        (void)_;
        append(prog, cir);
    }

    py::list result_qubit, result_qubit_addr;
    // Probabilities are read from qlist[0..index-1], by qubit objects for the simulator and by
    // address for the cloud job.
    for (py::handle k : G("range")(index)) {
        result_qubit.append(item(qlist, k));
        result_qubit_addr.append(k);
    }

    py::object machine = self.attr("machine");
    py::object result;
    // The CPU path reads the result from the machine, and the other path from the job that run
    // returns; run must have stored self.machine beforehand.
    if (equal(machine_type, "CPU")) {
        machine.attr("run")(prog, 1);
        result = self.attr("machine").attr("result")().attr("get_prob_dict")(result_qubit);
    } else {
        py::object job = machine.attr("run")(prog, 1);
        result = job.attr("result")().attr("get_prob_dict")(result_qubit_addr);
    }

    // Only the search for item 1 is drawn or exported, and each item is searched once, so a run
    // shows at most one program.
    if (compare(locating_number, I(1), Py_EQ)) display_and_export(prog, show, file_name);
    return result;
}

// ---------------------------------------------------------------------------
// Search results and frequent single items

py::object get_result(py::object self, py::object qlist, py::object clist, py::object position,
                      py::object locating_number, py::object iter_count, py::object show, py::object file_name,
                      py::object machine_type) {
    py::object result =
        self.attr("_iter_cir")(qlist, clist, position, locating_number, iter_count, show, file_name, machine_type);
    py::list val_list;
    py::object round = G("round");
    // Probabilities are rounded to 4 places so that near-equal maxima tie, and every position
    // sharing the largest rounded value is kept.
    for (py::handle v : result.attr("values")()) val_list.append(round(v, 4));
    py::object np = G("np");
    py::object np_val_list = np.attr("array")(val_list);
    py::object max_val = np.attr("max")(np_val_list);
    py::object equal = steal(PyObject_RichCompare(np_val_list.ptr(), max_val.ptr(), Py_EQ));
    // argwhere gives positions in the order of result's values, and these positions are handed to
    // _get_index as basis-state numbers.
    py::object index = np.attr("argwhere")(equal).attr("flatten")().attr("tolist")();
    return self.attr("_get_index")(index);
}

py::object get_index(py::object self, py::object index) {
    // width is the size of the index register and t the size of the row part; the row takes the
    // high t bits of the number and the column takes the rest.
    const long long width = clamp_index(self.attr("index_qubit_number"), "index_qubit_number", 0, LLONG_MAX, kAsRange);
    const long long t = clamp_index(self.attr("transaction_qubit_number"), "transaction_qubit_number", LLONG_MIN,
                                    LLONG_MAX, kAsRange);
    py::list pairs;
    py::object to_int = G("int");
    for (py::handle idx : G("iter")(index)) {
        std::string bin_str = py::str(G("format")(G("abs")(idx), "b"));
        // Zeros past the first t + len(bits) only lengthen the all-zero
        // transaction part: the pair is the same without them.
        const long long size = static_cast<long long>(bin_str.size());
        // With width 5 and t 2, the number 3 ('11') pads to '0011' and gives row 0, column 3; the
        // number 13 ('1101') pads to '01101' and gives row 1, column 5.
        const long long padded = t >= 0 && width - t > size ? t + size : width;
        if (size < padded) bin_str.insert(0, std::string(padded - size, '0'));
        const std::size_t split = static_cast<std::size_t>(std::min<long long>(t, bin_str.size()));
        py::object transaction_index = to_int(py::str(bin_str.substr(0, split)), 2);
        py::object item_index = to_int(py::str(bin_str.substr(split)), 2);
        pairs.append(py::make_tuple(transaction_index, item_index));
    }
    return std::move(pairs);
}

// The search reads its most probable positions, which are the item's cells
// only while few cells are marked; with more, the maxima fall on other cells.
// Its results are kept as they are, but a position that does not hold the
// item (another item's cell, an empty one, one past the table) is never
// passed on silently: a RuntimeWarning names the item and counts them.
void warn_of_misplaced_positions(const py::object& self, const py::object& locating_number, const py::object& result) {
    py::object matrix = self.attr("transaction_matrix");
    py::object n_rows = self.attr("transaction_number");
    long long found = 0, misplaced = 0;
    for (py::handle pair : G("iter")(result)) {
        ++found;
        py::object row_index = item(pair, 0), column = item(pair, 1);
        // Rows at or beyond transaction_number are padding addresses of the index register, and
        // columns beyond the row's length lie outside the table; both count as misplaced.
        bool holds = compare(row_index, n_rows, Py_LT);
        if (holds) {
            py::object row = item(matrix, row_index);
            holds = compare(column, py::int_(length(row)), Py_LT) &&
                    compare(item(row, column), locating_number, Py_EQ);
        }
        misplaced += !holds;
    }
    if (misplaced == 0) return;
    // The warning shows the item's name when items_dict knows it, and its number otherwise.
    py::object name = self.attr("items_dict").attr("get")(locating_number, locating_number);
    const std::string message = "item " + std::string(py::repr(name)) + ": " + std::to_string(misplaced) + " of the " +
                                std::to_string(found) + " positions found by its search do not hold it; its support "
                                "and the rules built on it may be wrong";
    // PyErr_WarnEx reports failure when warnings are turned into errors, and that error is then
    // raised as a Python exception.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

py::object find_f1(py::object self, py::object qlist, py::object clist, py::object position, py::object c1,
                   py::object show, py::object file_name, py::object machine_type) {
    // One step count serves every item, because it depends only on the register width.
    py::object iter_count = self.attr("_iter_number")();
    py::dict ck_dict;
    for (py::handle data : G("iter")(c1)) {
        py::object locating_number = item(data, 0);
        py::object result = self.attr("_get_result")(qlist, clist, position, locating_number, iter_count, show,
                                                     file_name, machine_type);
        warn_of_misplaced_positions(self, locating_number, result);
        // A support is a share of the transactions: each row found counts
        // once, and only rows of the table count. Several marked cells spread
        // the maxima over repeated rows and over the padding rows past the
        // table, which would otherwise push a support above 1.
        py::object rows = G("set")();
        py::object n_rows = self.attr("transaction_number");
        for (py::handle pair : G("iter")(result)) {
            py::object transaction_index = item(pair, 0);
            if (compare(transaction_index, n_rows, Py_LT)) rows.attr("add")(transaction_index);
        }
        // The key is the one-element tuple itself, so f1 and f1_dict share their keys with the
        // larger sets.
        ck_dict[data] = G("sorted")(rows);
    }
    py::dict f1_dict;
    py::list f1;
    for (auto entry : ck_dict) {
        // This is true division: 3 rows out of 5 transactions give 0.6, which is kept when
        // min_support is 0.6 or lower.
        py::object support = true_div(py::int_(length(entry.second)), self.attr("transaction_number"));
        if (compare(support, self.attr("min_support"), Py_GE)) {
            py::list record;
            record.append(entry.second);
            record.append(support);
            // Each record is [sorted rows, support]; _find_fk intersects the rows and
            // _get_all_conf reads the support at index 1.
            f1_dict[entry.first] = record;
            f1.append(entry.first);
        }
    }
    return py::make_tuple(f1, f1_dict);
}

// ---------------------------------------------------------------------------
// Larger frequent item sets

py::object find_fk(py::object self, py::object k, py::object fk, py::object fk_dict) {
    py::list fn;
    py::dict fn_dict;
    // Two sets join when their first k-2 items agree. For k = 2 the prefix is empty, so every pair
    // joins; at k = 3, (1, 2) and (1, 3) give (1, 2, 3).
    py::object prefix_end = sub(k, I(2));
    const long long len = length(fk);
    for (long long i = 0; i < len; ++i) {
        for (long long j = i + 1; j < len; ++j) {
            py::object p = item(fk, i), q = item(fk, j);
            py::object p_prefix = slice(p, py::none(), prefix_end);
            py::object q_prefix = slice(q, py::none(), prefix_end);
            if (!compare(p_prefix, q_prefix, Py_EQ)) continue;
            py::object c = py::tuple(G("sorted")(G("set")(p).attr("union")(q)));
            // The new set's support comes from intersecting the two stored row lists rather than
            // from another search, so no circuit runs beyond the single items.
            py::object set_index = G("set")(item(item(fk_dict, p), 0)).attr("intersection")(item(item(fk_dict, q), 0));
            py::object support = true_div(py::int_(length(set_index)), self.attr("transaction_number"));
            if (compare(support, self.attr("min_support"), Py_GE)) {
                py::list record;
                record.append(G("sorted")(set_index));
                record.append(support);
                fn_dict[c] = record;
                fn.append(c);
            }
        }
    }
    return py::make_tuple(fn, fn_dict);
}

py::object fk_result(py::object self, py::object qlist, py::object clist, py::object position, py::object show,
                     py::object file_name, py::object machine_type) {
    py::object c1 = self.attr("_create_c1")(self.attr("transaction_matrix"));
    std::vector<py::object> level1 =
        unpack(self.attr("_find_f1")(qlist, clist, position, c1, show, file_name, machine_type), 2);
    py::list fn;
    py::dict fn_dict;
    py::object k = I(2);
    py::object fk = level1[0], fk_dict = level1[1];
    // Levels are collected until one comes back empty: fn[0] holds single items, fn[1] pairs and
    // so on, while fn_dict merges every level's records under their tuples.
    while (truthy(fk)) {
        fn.append(fk);
        fn_dict.attr("update")(fk_dict);
        std::vector<py::object> next = unpack(self.attr("_find_fk")(k, fk, fk_dict), 2);
        fk = next[0];
        fk_dict = next[1];
        k = add(k, I(1));
    }
    return py::make_tuple(fn, fn_dict);
}

// ---------------------------------------------------------------------------
// Rules, confidences and the mining run

py::object conf_x_y(py::object /*self*/, py::object supp_xy, py::object supp_x) {
    // The confidence is rounded to 2 places before it is compared with min_conf: supports 0.4 and
    // 0.6 give 0.67.
    return G("round")(true_div(supp_xy, supp_x), 2);
}

py::object get_conf_key(py::object self, py::object cause, py::object effect) {
    py::object items_dict = self.attr("items_dict");
    py::str comma(",");
    auto names = [&](const py::object& numbers) {
        py::list out;
        // Numbers are sorted before their names are looked up, so the key lists items in number
        // order; (1,) and [2] with names bread and milk give 'bread->milk'.
        for (py::handle n : G("sorted")(numbers)) out.append(item(items_dict, n));
        return comma.attr("join")(out);
    };
    py::object cause_str = names(cause);
    py::object effect_str = names(effect);
    return add(add(cause_str, py::str("->")), effect_str);
}

py::object get_all_conf(py::object self, py::object qlist, py::object clist, py::object position, py::object show,
                        py::object file_name, py::object machine_type) {
    std::vector<py::object> levels =
        unpack(self.attr("_fk_result")(qlist, clist, position, show, file_name, machine_type), 2);
    py::object fn = levels[0], fn_dict = levels[1];
    const long long depth = length(fn);
    // Fewer than two levels means no frequent set has two items, so no rule exists; None is
    // returned and run treats it as no rules.
    if (depth < 2) return py::none();
    py::dict conf_dict;
    // Only adjacent levels are paired, so every rule has a single consequent: the one item of the
    // larger set that is missing from the smaller.
    for (long long i = 1; i < depth; ++i) {
        for (py::handle backward : G("iter")(item(fn, i))) {
            for (py::handle forward : G("iter")(item(fn, i - 1))) {
                bool subset = true;
                for (py::handle x : G("iter")(forward))
                    if (!contains(backward, x)) {
                        subset = false;
                        break;
                    }
                if (!subset) continue;
                py::object supp_xy = item(item(fn_dict, backward), 1);
                py::object supp_x = item(item(fn_dict, forward), 1);
                // An antecedent found in no transaction (possible only with a
                // minimum support of 0) gives its rule no confidence at all.
                if (compare(supp_x, I(0), Py_EQ)) continue;
                py::object conf = self.attr("_conf_x_y")(supp_xy, supp_x);
                if (!compare(conf, self.attr("min_conf"), Py_GE)) continue;
                py::list effect;
                for (py::handle x : G("iter")(backward))
                    if (!contains(forward, x)) effect.append(x);
                py::object cause = py::reinterpret_borrow<py::object>(forward);
                // Keys are strings, so the result maps a key such as 'bread->milk' to a confidence
                // such as 0.67.
                conf_dict[self.attr("_get_conf_key")(cause, effect)] = conf;
            }
        }
    }
    return std::move(conf_dict);
}

// Every search runs a state of `number_qubits` qubits, and its program holds
// hundreds of copies of a walk step that loads the whole table (a 38-qubit
// miner built 281 copies of 429,233 gates before its first run failed): a
// register beyond the target's memory limit is refused before anything is
// built. A target without a `memory_limit` of its own (the cloud service)
// checks its programs itself.
void check_register(const py::object& self, const py::object& machine) {
    if (!py::hasattr(machine, "memory_limit")) return;
    const long long n = clamp_index(self.attr("number_qubits"), "number_qubits", 0, 64, kAsRange);
    const auto limit = static_cast<std::uint64_t>(to_index(machine.attr("memory_limit"), "memory_limit", 0, LLONG_MAX));
    try {
        tarvex3::check_memory(static_cast<int>(n), limit);
    } catch (const tarvex3::MemoryLimitError& e) {
        // The library's message is kept and prefixed with the qubit count, so the refusal names
        // what needed the memory.
        throw tarvex3::MemoryLimitError("the item searches need a register of " + std::to_string(n) + " qubits: " +
                                        e.what());
    }
}

py::object run(py::object self, py::object show, py::object file_name, py::object machine_type, py::dict kwargs) {
    py::object machine;
    if (equal(machine_type, "CPU")) {
        machine = G("CPUQVM")();
    } else if (equal(machine_type, "Skyvane")) {
        // The Skyvane mode needs api_key among the extra keyword arguments.
        py::object api_key = item(kwargs, py::str("api_key"));
        py::object service = G("SkyvaneService")(py::arg("api_key") = api_key);
        machine = service.attr("backend")("full_amplitude");
    } else {
        throw type_error("No such mode! Choose one mode from 'CPU','Skyvane'.");
    }
    // self.machine is stored before the check, and every _iter_cir call reads it.
    py::setattr(self, "machine", machine);
    check_register(self, machine);

    // All searches share this one register of number_qubits qubits, and the layout starts at
    // position 0.
    py::object prog = G("QProg")(self.attr("number_qubits"));
    py::object qlist = prog.attr("qubits")();
    py::object clist = prog.attr("cbits")();
    py::object position = I(0);

    py::object conf_result = self.attr("_get_all_conf")(qlist, clist, position, show, file_name, machine_type);
    // An empty rule dictionary and None both fall through to the error below.
    if (!conf_result.is_none() && truthy(conf_result)) return conf_result;
    py::str message(
        "The data in the file could not mine any rules to satisfy\n"
        "the conditions of supporting greater than the min_support {}\n"
        "and confidence greater than the min_conf {}!\n"
        "You can change the data in the file or decrease the min_support and the min_conf,\n"
        "then try again!");
    // The message reports both thresholds so the caller can see which ones to lower.
    throw value_error(py::str(message.attr("format")(self.attr("min_support"), self.attr("min_conf"))));
}

}  // namespace

TVX_MODULE(bristane, m) {
    m.import_as("os", "os");
    m.import_as("math", "math");
    m.import_as("numpy", "np");
    m.import_from("tarvex3.core", {"QCircuit", "QProg", "CPUQVM", "X", "H", "U1", "SWAP", "draw_qprog"});
    m.import_from("tarvex3.intermediate_compiler", {"convert_qprog_to_halvaneir"});
    m.import_from("tarvex3.skyvane", {"SkyvaneService"});
    m.import_from("itertools", {"chain"});

    const char* const S = "self";
    // Keyword arguments beyond the named ones reach run as kwargs, which only the Skyvane mode
    // reads.
    m.cls("QuantumAssociationRulesMining")
        .def("__init__", init, {S, "transaction_data", opt("min_support", 0.2), opt("min_conf", 0.3)})
        .def("_get_information", get_information, {S, "transaction_data"})
        .def("_get_qubit_number", get_qubit_number, {S, "number"})
        .def("_create_c1", create_c1, {S, "data_set"})
        .def("_get_number_circuit", get_number_circuit, {S, "qlist", "position", "number", "qubit_number"})
        .def("_encode_circuit", encode_circuit,
             {S, "qlist", "position", "index_qubit_number", "items_length", "transaction_number"})
        .def("_query_circuit", query_circuit, {S, "qlist", "position", "target_number"})
        .def("_transfer_to_phase", transfer_to_phase, {S, "qlist", "position"})
        .def("_oracle_cir", oracle_cir, {S, "qlist", "position", "locating_number"})
        .def("_coin_cir", coin_cir, {S, "qlist", "position"})
        .def("_gk_cir", gk_cir, {S, "qlist", "position", "locating_number"})
        .def("_iter_cir", iter_cir,
             {S, "qlist", "clist", "position", "locating_number", "_iter_number", "show", "file_name", "machine_type"})
        .def("_iter_number", iter_number, {S})
        .def("_get_result", get_result,
             {S, "qlist", "clist", "position", "locating_number", "_iter_number", "show", "file_name", "machine_type"})
        .def("_get_index", get_index, {S, "index"})
        .def("_find_f1", find_f1, {S, "qlist", "clist", "position", "c1", "show", "file_name", "machine_type"})
        .def("_find_fk", find_fk, {S, "k", "fk", "fk_dict"})
        .def("_fk_result", fk_result, {S, "qlist", "clist", "position", "show", "file_name", "machine_type"})
        .def("_conf_x_y", conf_x_y, {S, "supp_xy", "supp_x"})
        .def("_get_all_conf", get_all_conf, {S, "qlist", "clist", "position", "show", "file_name", "machine_type"})
        .def("_get_conf_key", get_conf_key, {S, "cause", "effect"})
        .def("run", run,
             {S, opt("show"), opt("file_name", ""), opt("machine_type", "CPU"), var_keywords("kwargs")});
}

// tarvex3 engine: text drawing and HalvaneIR export.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <unordered_map>

#include "tarvex3/export.hpp"
#include "tarvex3/limits.hpp"

namespace tarvex3 {

namespace {

// `f` is a printf format for one double; 64 bytes holds what %.4g or %.17g print.
std::string fmt_param(double v, const char* f) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Display width of a UTF-8 string (every code point counts one column).
std::size_t display_width(const std::string& s) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two-byte "×" counts
    // one column.
    std::size_t w = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Gives the gate name, its parameters in parentheses at four significant digits separated by
// commas, then a dagger mark when flagged.
std::string gate_label(const Op& op) {
    std::string s = gate_name(op.kind);
    const int np = gate_param_count(op.kind);
    if (np > 0) {
        s += "(";
        for (int i = 0; i < np; ++i) {
            if (i) s += ",";
            s += fmt_param(op.params[static_cast<std::size_t>(i)], "%.4g");
        }
        s += ")";
    }
    if (op.dagger) s += "\u2020";
    return s;
}

}  // namespace

std::string draw_text(const Circuit& c, int n_qubits, int line_length) {
    const int n = std::max(n_qubits, c.max_qubit() + 1);
    if (n <= 0) return std::string();
    // A picture has a line per qubit and a cell per qubit and column: one of
    // a gate on qubit 2^27 would take gigabytes and show nothing. Refused
    // before anything of that size is allocated.
    if (n > kMaxDrawQubits)
        throw ValueError("a picture shows at most " + std::to_string(kMaxDrawQubits) + " qubits, this one spans " +
                         std::to_string(n));
    // Greedy layering: an operation goes into the first column after every
    // column used on the qubits its vertical span crosses. A cell holds the
    // index of its text in `texts` (-1: a plain wire).
    std::vector<std::string> texts;
    // Stores a text and returns its index; the four fixed symbols take the first ids, and every
    // gate label adds one more.
    auto text_id = [&](std::string t) {
        texts.push_back(std::move(t));
        return static_cast<std::int32_t>(texts.size() - 1);
    };
    const std::int32_t swap_id = text_id("\u00d7"), control_id = text_id("\u25cf"), cross_id = text_id("\u253c"),
                       barrier_id = text_id("\u2591");
    std::vector<std::vector<std::int32_t>> columns;  // columns[col][qubit]
    std::vector<int> next_free(static_cast<std::size_t>(n), 0);
    // Measurements into one classical bit are also drawn in their order, each
    // after the last one written there, so the picture shows which write stands.
    std::unordered_map<std::int32_t, int> cbit_next_free;
    for (const Op& op : c.ops()) {
        // lo and hi bound the op's targets and controls together: the drawn vertical span.
        Qubit lo = op.targets[0], hi = op.targets[0];
        for (Qubit q : op.targets) lo = std::min(lo, q), hi = std::max(hi, q);
        for (Qubit q : op.controls) lo = std::min(lo, q), hi = std::max(hi, q);
        // A barrier blocks only its own targets; any other op takes the whole span, including
        // untouched qubits between lo and hi, since its vertical line crosses them.
        const bool spans = op.kind != GateKind::BARRIER;
        int col = 0;
        for (Qubit q = lo; q <= hi; ++q)
            if (spans || op.targets.contains(q)) col = std::max(col, next_free[static_cast<std::size_t>(q)]);
        if (op.kind == GateKind::MEASURE) {
            int& cbit_free = cbit_next_free[op.cbit];
            col = std::max(col, cbit_free);
            cbit_free = col + 1;
        }
        // Columns are added on demand; the qubits-times-columns limit is checked before each one
        // is allocated.
        while (static_cast<int>(columns.size()) <= col) {
            if ((columns.size() + 1) * static_cast<std::size_t>(n) > kMaxDrawCells)
                throw ValueError("a picture has at most " + std::to_string(kMaxDrawCells) +
                                 " cells (qubits times columns); this one has " + std::to_string(n) +
                                 " qubits and more than " + std::to_string(columns.size()) + " columns");
            columns.emplace_back(static_cast<std::size_t>(n), -1);
        }
        auto& column = columns[static_cast<std::size_t>(col)];
        // A measurement shows its classical bit; barriers and swaps use fixed symbols, so they get
        // no label.
        const std::int32_t label =
            op.kind == GateKind::MEASURE ? text_id("M\u2192c" + std::to_string(op.cbit))
            : (op.kind == GateKind::BARRIER || op.kind == GateKind::SWAP) ? -1
                                                                             : text_id(gate_label(op));
        for (Qubit q = lo; q <= hi; ++q) {
            std::int32_t& cell = column[static_cast<std::size_t>(q)];
            // A barrier marks only its targets, and the continue skips next_free for other qubits,
            // leaving them free for later ops in this column.
            if (op.kind == GateKind::BARRIER) {
                if (op.targets.contains(q)) cell = barrier_id;
                else continue;
            } else if (op.kind == GateKind::SWAP && op.targets.contains(q)) {
                cell = swap_id;
            } else if (op.targets.contains(q)) {
                // Targets take the label, controls a dot, and qubits merely crossed a crossing
                // symbol.
                cell = label;
            } else if (op.controls.contains(q)) {
                cell = control_id;
            } else {
                cell = cross_id;
            }
            next_free[static_cast<std::size_t>(q)] = col + 1;
        }
    }

    // Each column is as wide as its widest text, at least one for a plain wire.
    std::vector<std::size_t> text_width(texts.size());
    for (std::size_t t = 0; t < texts.size(); ++t) text_width[t] = display_width(texts[t]);
    std::vector<std::size_t> width(columns.size(), 1);
    for (std::size_t k = 0; k < columns.size(); ++k)
        for (std::int32_t cell : columns[k])
            if (cell >= 0) width[k] = std::max(width[k], text_width[static_cast<std::size_t>(cell)]);

    // Widest "q_N:" label: with 12 qubits, "q_11:" gives 5; start_w adds "  |0>" and one wire, six
    // columns.
    std::size_t prefix_w = 0;
    for (int q = 0; q < n; ++q) prefix_w = std::max(prefix_w, ("q_" + std::to_string(q) + ":").size());
    const std::size_t start_w = prefix_w + 6;

    std::ostringstream out;
    std::size_t k = 0;
    // A non-positive line_length means no wrapping.
    const std::size_t limit = line_length > 0 ? static_cast<std::size_t>(line_length) : SIZE_MAX;
    bool first_chunk = true;
    const std::string wire = "\u2500";
    do {
        std::size_t end = k, used = start_w;
        while (end < columns.size() && (end == k || used + width[end] + 3 <= limit)) used += width[end++] + 3;
        if (!first_chunk) out << "\n";
        for (int q = 0; q < n; ++q) {
            std::string line;
            if (first_chunk) {
                line = "q_" + std::to_string(q) + ":";
                line += std::string(prefix_w - line.size(), ' ') + "  |0>" + wire;
            } else {
                // Continued chunks replace the label and |0> with spaces so their wires line up
                // with the first chunk.
                line = std::string(start_w - 1, ' ') + wire;
            }
            for (std::size_t j = k; j < end; ++j) {
                const std::int32_t cell = columns[j][static_cast<std::size_t>(q)];
                const std::string& text = cell >= 0 ? texts[static_cast<std::size_t>(cell)] : wire;
                const std::size_t pad = width[j] - (cell >= 0 ? text_width[static_cast<std::size_t>(cell)] : 1);
                // One wire before the text, padding wires to the column width, then two wires
                // after.
                line += wire + text + repeat(wire, pad) + wire + wire;
            }
            out << line << "\n";
        }
        first_chunk = false;
        k = end;
    } while (k < columns.size());
    return out.str();
}

// The header counts are the larger of the requested sizes and the circuit's span; measurements
// print as MEASURE q[t],c[b], other ops as name, targets, parameters, CONTROL list and DAGGER.
std::string to_halvaneir(const Circuit& c, int n_qubits, int n_cbits) {
    std::ostringstream out;
    out << "QINIT " << std::max(n_qubits, c.max_qubit() + 1) << "\n";
    out << "CREG " << std::max(n_cbits, c.max_cbit() + 1) << "\n";
    for (const Op& op : c.ops()) {
        if (op.kind == GateKind::MEASURE) {
            out << "MEASURE q[" << op.targets[0] << "],c[" << op.cbit << "]\n";
            continue;
        }
        out << gate_name(op.kind) << " ";
        for (std::size_t i = 0; i < op.targets.size(); ++i) out << (i ? "," : "") << "q[" << op.targets[i] << "]";
        const int np = gate_param_count(op.kind);
        if (np > 0) {
            out << ",(";
            // %.17g prints enough digits for each double to read back as the same value.
            for (int i = 0; i < np; ++i) out << (i ? "," : "") << fmt_param(op.params[std::size_t(i)], "%.17g");
            out << ")";
        }
        if (!op.controls.empty()) {
            out << " CONTROL ";
            for (std::size_t i = 0; i < op.controls.size(); ++i)
                out << (i ? "," : "") << "q[" << op.controls[i] << "]";
        }
        if (op.dagger) out << " DAGGER";
        out << "\n";
    }
    return out.str();
}

}  // namespace tarvex3

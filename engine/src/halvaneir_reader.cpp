// tarvex3 engine: the HalvaneIR reader.
#include "tarvex3/halvaneir_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "tarvex3/limits.hpp"

namespace tarvex3 {

namespace {

// Largest address and register size, as for programs and gates made from Python.
constexpr long long kMaxAddress = kMaxQubitAddress;

[[noreturn]] void fail(std::size_t line, const std::string& what) {
    throw ValueError("line " + std::to_string(line) + ": " + what);
}

// The gate kinds a user can write, found by the names the export prints.
// MATRIX operations are made only inside the simulator and never written.
bool gate_kind_named(std::string_view name, GateKind& kind) {
    for (int k = 0; k <= static_cast<int>(GateKind::MEASURE); ++k) {
        const auto g = static_cast<GateKind>(k);
        if (g == GateKind::MATRIX || g == GateKind::MEASURE) continue;
        if (name == gate_name(g)) {
            kind = g;
            return true;
        }
    }
    return false;
}

// A piece of a line for messages: quoted, shortened to at most 40 bytes of
// whole characters (the text is valid UTF-8, so are the messages), or "end of
// line".
std::string describe(std::string_view r) {
    while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
    if (r.empty()) return "end of line";
    if (r.size() > 40) {
        std::size_t cut = 40;
        while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;  // inside a character
        return "'" + std::string(r.substr(0, cut)) + "...'";
    }
    return "'" + std::string(r) + "'";
}

// The text must be UTF-8. A sequence that encodes no character is refused
// with its line: a stray byte, an overlong or cut sequence, or a surrogate
// code point (a lone surrogate of a Python string arrives encoded as one).
void check_utf8(std::string_view text) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            line += c == '\n';
            ++i;
            continue;
        }
        const std::size_t len = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
        char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = cp << 6 | (b & 0x3F);
        }
        if (ok && cp >= 0xD800 && cp <= 0xDFFF) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
            fail(line, std::string("U+") + hex + " is a lone surrogate, not a character");
        }
        ok = ok && cp >= (len == 3 ? 0x800u : len == 4 ? 0x10000u : 0x80u) && cp <= 0x10FFFF;
        if (!ok) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(c));
            fail(line, std::string("byte ") + hex + " starts no UTF-8 character");
        }
        i += len;
    }
}

// One line, read token by token. Blanks between tokens are skipped, so text
// written by hand with extra spaces reads the same as the export's.
class LineReader {
public:
    LineReader(std::string_view s, std::size_t line) : s_(s), line_(line) {}

    std::size_t line() const { return line_; }

    bool at_end() {
        skip_blanks();
        return pos_ >= s_.size();
    }

    bool peek(char c) {
        skip_blanks();
        return pos_ < s_.size() && s_[pos_] == c;
    }

    bool eat(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }

    void expect(char c, const char* where) {
        if (!eat(c)) fail(line_, std::string("expected '") + c + "' " + where + ", got " + rest());
    }

    // A keyword or gate name: letters and digits.
    std::string_view word() {
        skip_blanks();
        const std::size_t start = pos_;
        while (pos_ < s_.size() && std::isalnum(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // A non-negative decimal integer no larger than kMaxAddress.
    long long number(const char* what) {
        skip_blanks();
        const std::size_t start = pos_;
        long long v = 0;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
            v = std::min(v * 10 + (s_[pos_] - '0'), kMaxAddress + 1);
            ++pos_;
        }
        if (pos_ == start) fail(line_, std::string("expected ") + what + ", got " + rest_from(start));
        if (v > kMaxAddress)
            fail(line_, std::string(what) + " " + std::string(s_.substr(start, pos_ - start)) + " is too large");
        return v;
    }

    // `prefix[address]`, as in q[3] or c[0].
    Qubit address(char prefix, const char* what) {
        skip_blanks();
        const std::size_t start = pos_;
        if (!eat(prefix) || !eat('['))
            fail(line_, std::string("expected ") + prefix + "[<" + what + ">], got " + rest_from(start));
        const long long v = number(what);
        expect(']', (std::string("after ") + prefix + "[" + std::to_string(v)).c_str());
        return static_cast<Qubit>(v);
    }

    // An angle as the export prints it ("%.17g"), finite as gates require.
    double angle() {
        skip_blanks();
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ')' && s_[pos_] != ' ' && s_[pos_] != '\t') ++pos_;
        const std::string_view tok = s_.substr(start, pos_ - start);
        if (tok.empty()) fail(line_, "expected an angle, got " + rest_from(start));
        double v = 0;
        const auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
        if (ec == std::errc::result_out_of_range) fail(line_, "angle '" + std::string(tok) + "' is out of range");
        if (ec != std::errc() || end != tok.data() + tok.size())
            fail(line_, "'" + std::string(tok) + "' is not an angle");
        if (!std::isfinite(v)) fail(line_, "angle '" + std::string(tok) + "' is not a finite number");
        return v;
    }

    // What is left of the line, for messages.
    std::string rest() { return rest_from(pos_); }

private:
    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    std::string rest_from(std::size_t start) const { return describe(s_.substr(std::min(start, s_.size()))); }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t line_;
};

// The non-blank lines of the text with their 1-based numbers; a trailing
// carriage return is dropped, so files written on any system read alike.
std::vector<std::pair<std::size_t, std::string_view>> split_lines(std::string_view text) {
    std::vector<std::pair<std::size_t, std::string_view>> out;
    std::size_t number = 0;
    while (!text.empty() || number == 0) {
        ++number;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") != std::string_view::npos) out.emplace_back(number, line);
        if (nl == std::string_view::npos) break;
    }
    return out;
}

// "QINIT n" or "CREG n".
int header(const std::vector<std::pair<std::size_t, std::string_view>>& lines, std::size_t i, const char* keyword,
           const char* what, std::size_t next_line) {
    if (i >= lines.size())
        fail(next_line, std::string("expected ") + keyword + " <" + what + ">, got end of text");
    LineReader r(lines[i].second, lines[i].first);
    const std::string_view w = r.word();
    if (w != keyword)
        fail(r.line(), std::string("expected ") + keyword + " <" + what + ">, got " + describe(lines[i].second));
    const long long n = r.number(what);
    if (!r.at_end()) fail(r.line(), "unexpected " + r.rest() + " after " + keyword + " " + std::to_string(n));
    return static_cast<int>(n);
}

Op read_operation(LineReader& r) {
    const std::string_view name = r.word();
    Op op;
    if (name == "MEASURE") {
        op.kind = GateKind::MEASURE;
        op.targets.push_back(r.address('q', "qubit"));
        r.expect(',', "between the qubit and the classical bit");
        op.cbit = r.address('c', "classical bit");
    } else {
        if (name.empty()) fail(r.line(), "expected a gate name, got " + r.rest());
        if (name == "QINIT" || name == "CREG") fail(r.line(), std::string(name) + " may stand only at the start");
        if (!gate_kind_named(name, op.kind)) fail(r.line(), "unknown gate '" + std::string(name) + "'");
        const int n_params = gate_param_count(op.kind);
        // Targets, then the angles in parentheses after one more comma.
        bool params_follow = false;
        if (op.kind != GateKind::BARRIER || !r.at_end()) {
            op.targets.push_back(r.address('q', "qubit"));
            while (r.eat(',')) {
                if (r.peek('(')) {
                    params_follow = true;
                    break;
                }
                op.targets.push_back(r.address('q', "qubit"));
            }
        }
        const std::size_t want = op.kind == GateKind::SWAP ? 2 : 1;
        if (op.kind != GateKind::BARRIER && op.targets.size() != want)
            fail(r.line(), std::string(name) + " takes " + std::to_string(want) + " qubit" + (want == 1 ? "" : "s") +
                               ", got " + std::to_string(op.targets.size()));
        if (params_follow) {
            r.expect('(', "before the angles");
            std::vector<double> params{r.angle()};
            while (r.eat(',')) params.push_back(r.angle());
            r.expect(')', "after the angles");
            if (static_cast<int>(params.size()) != n_params)
                fail(r.line(), std::string(name) + " takes " + std::to_string(n_params) + " angle" +
                                   (n_params == 1 ? "" : "s") + ", got " + std::to_string(params.size()));
            std::copy(params.begin(), params.end(), op.params.begin());
        } else if (n_params > 0) {
            fail(r.line(), std::string(name) + " takes " + std::to_string(n_params) + " angle" +
                               (n_params == 1 ? "" : "s") + " in parentheses, as in " + std::string(name) + " q[0],(" +
                               (n_params == 1 ? "0.5" : n_params == 2 ? "0.5,0.25" : "0.5,0.25,1") + ")");
        }
        std::string_view keyword = r.word();
        if (keyword == "CONTROL") {
            if (op.kind == GateKind::BARRIER) fail(r.line(), "a BARRIER takes no controls");
            op.controls.push_back(r.address('q', "qubit"));
            while (r.eat(',')) op.controls.push_back(r.address('q', "qubit"));
            keyword = r.word();
        }
        if (keyword == "DAGGER") {
            if (op.kind == GateKind::BARRIER) fail(r.line(), "a BARRIER has no inverse flag");
            op.dagger = true;
        } else if (!keyword.empty()) {
            fail(r.line(), "unexpected '" + std::string(keyword) + "'");
        }
    }
    if (!r.at_end()) fail(r.line(), "unexpected " + r.rest());
    try {
        validate_op(op);
    } catch (const ValueError& e) {
        fail(r.line(), e.what());
    }
    return op;
}

}  // namespace

Program read_halvaneir(std::string_view text) {
    check_utf8(text);
    const auto lines = split_lines(text);
    const int n_qubits = header(lines, 0, "QINIT", "number of qubits", 1);
    const int n_cbits = header(lines, 1, "CREG", "number of classical bits", lines.empty() ? 2 : lines[0].first + 1);

    Circuit circuit;
    std::size_t measure_line = 0;  // a line that uses the highest classical bit
    for (std::size_t i = 2; i < lines.size(); ++i) {
        LineReader r(lines[i].second, lines[i].first);
        Op op = read_operation(r);
        for (Qubit q : op.targets)
            if (q >= n_qubits)
                fail(r.line(), "qubit q[" + std::to_string(q) + "] is outside QINIT " + std::to_string(n_qubits));
        for (Qubit q : op.controls)
            if (q >= n_qubits)
                fail(r.line(), "qubit q[" + std::to_string(q) + "] is outside QINIT " + std::to_string(n_qubits));
        if (op.kind == GateKind::MEASURE) {
            if (op.cbit >= n_cbits)
                fail(r.line(), "classical bit c[" + std::to_string(op.cbit) + "] is outside CREG " +
                                   std::to_string(n_cbits));
            if (op.cbit >= circuit.max_cbit()) measure_line = r.line();
        }
        circuit.append(std::move(op));
    }

    // The export writes a program of declared size n as QINIT n and CREG n, and
    // a program without one as the qubits and classical bits its operations use.
    // Either form comes back as it was; any other pair of counts runs on QINIT
    // qubits, which a declared size can hold only when the classical bits fit.
    Program prog;
    if (n_qubits == circuit.max_qubit() + 1 && n_cbits == circuit.max_cbit() + 1) {
        prog = Program();
    } else if (circuit.max_cbit() < n_qubits) {
        prog = Program(n_qubits);
    } else {
        fail(measure_line, "classical bit c[" + std::to_string(circuit.max_cbit()) + "] is outside QINIT " +
                               std::to_string(n_qubits) + " (more classical bits than qubits need a program that " +
                               "uses its last qubit and its last classical bit)");
    }
    prog.append(circuit);
    return prog;
}

}  // namespace tarvex3

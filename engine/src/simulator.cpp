// tarvex3 engine: running programs.
#include "tarvex3/simulator.hpp"

#include "marginal.hpp"
#include "tarvex3/readout.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace tarvex3 {

std::string bit_string(std::uint64_t value, int width) {
    std::string s(static_cast<std::size_t>(width), '0');
    for (int j = 0; j < width; ++j)
        if (value >> j & 1) s[static_cast<std::size_t>(width - 1 - j)] = '1';
    return s;
}

namespace {

inline double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// log(k!): from a table built once for the shot counts programs use, lgamma
// beyond it. A multinomial draw takes one binomial per outcome, and lgamma
// would dominate the run of a small program.
double log_factorial(std::uint64_t k) {
    static const std::vector<double> table = [] {
        std::vector<double> t(std::size_t(1) << 13);
        t[0] = 0;
        for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] + std::log(static_cast<double>(i));
        return t;
    }();
    return k < table.size() ? table[k] : std::lgamma(static_cast<double>(k) + 1);
}

// One binomial draw. Moderate spreads use inversion searched outward from the
// mode (exact, a few steps of about one standard deviation each way, cheaper
// than the library's rejection set-up); very wide ones use the library.
std::uint64_t binomial(std::uint64_t n, double p, std::mt19937_64& rng) {
    if (p <= 0 || n == 0) return 0;
    if (p >= 1) return n;
    const double q = 1 - p;
    const double nd = static_cast<double>(n);
    if (nd * p * q > 2500) {
        std::binomial_distribution<std::uint64_t> bin(n, p);
        return bin(rng);
    }
    const std::uint64_t mode = std::min<std::uint64_t>(n, static_cast<std::uint64_t>((nd + 1) * p));
    const double md = static_cast<double>(mode);
    const double pm = std::exp(log_factorial(n) - log_factorial(mode) - log_factorial(n - mode) + md * std::log(p) +
                               (nd - md) * std::log(q));
    double u = uniform01(rng) - pm;
    if (u <= 0) return mode;
    const double r = p / q;
    std::uint64_t lo = mode, hi = mode;
    double plo = pm, phi = pm;
    for (;;) {
        bool moved = false;
        if (lo > 0) {
            plo *= static_cast<double>(lo) / (static_cast<double>(n - lo + 1) * r);
            --lo;
            u -= plo;
            if (u <= 0) return lo;
            moved = true;
        }
        if (hi < n) {
            phi *= static_cast<double>(n - hi) * r / static_cast<double>(hi + 1);
            ++hi;
            u -= phi;
            if (u <= 0) return hi;
            moved = true;
        }
        if (!moved || (plo < 1e-300 && phi < 1e-300)) return mode;  // rounding left a sliver of mass
    }
}

}  // namespace

std::vector<std::uint64_t> sample_counts(const std::vector<double>& probs, std::uint64_t shots,
                                         std::mt19937_64& rng) {
    // Multinomial draw as a chain of binomials: cost grows with the number of
    // outcomes, not with the number of shots.
    std::vector<std::uint64_t> counts(probs.size(), 0);
    double remaining_p = 0;
    for (double p : probs) remaining_p += p;
    std::uint64_t remaining = shots;
    for (std::size_t i = 0; i < probs.size() && remaining > 0; ++i) {
        if (probs[i] <= 0) continue;
        std::uint64_t k;
        if (probs[i] >= remaining_p) {
            k = remaining;
        } else {
            k = binomial(remaining, std::clamp(probs[i] / remaining_p, 0.0, 1.0), rng);
        }
        counts[i] = k;
        remaining -= k;
        remaining_p -= probs[i];
    }
    if (remaining > 0) {
        // Rounding left shots over: give them to the most likely outcome.
        const auto it = std::max_element(probs.begin(), probs.end());
        if (it != probs.end()) counts[static_cast<std::size_t>(it - probs.begin())] += remaining;
    }
    return counts;
}

namespace {

// True when no gate acts on a qubit after that qubit's measurement.
bool measurements_terminal(const std::vector<Op>& ops, int n_qubits) {
    std::vector<char> touched_later(static_cast<std::size_t>(n_qubits), 0);
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        const Op& op = *it;
        if (op.kind == GateKind::BARRIER) continue;
        if (op.kind == GateKind::MEASURE) {
            if (touched_later[static_cast<std::size_t>(op.targets[0])]) return false;
            continue;
        }
        for (Qubit q : op.targets) touched_later[static_cast<std::size_t>(q)] = 1;
        for (Qubit q : op.controls) touched_later[static_cast<std::size_t>(q)] = 1;
    }
    return true;
}

}  // namespace

std::vector<int> RunResult::cbit_positions(const std::vector<Qubit>& addresses) const {
    std::vector<int> pos;
    pos.reserve(addresses.size());
    for (Qubit a : addresses) {
        std::int32_t c = -1;
        for (const auto& qc : qubit_cbit)
            if (qc.first == a) c = qc.second;
        if (c < 0 && std::binary_search(cbits.begin(), cbits.end(), a)) c = a;
        if (c < 0) throw ValueError("address " + std::to_string(a) + " was not measured");
        pos.push_back(static_cast<int>(std::lower_bound(cbits.begin(), cbits.end(), c) - cbits.begin()));
    }
    return pos;
}

std::vector<Qubit> RunResult::default_addresses() const {
    std::vector<Qubit> out;
    if (measured) {
        out.assign(cbits.begin(), cbits.end());
        // Classical bits are addressed through the qubits measured into them when possible.
        for (auto& a : out) {
            const std::int32_t cbit = a;  // compared unchanged: a renamed bit must not be renamed again
            for (const auto& qc : qubit_cbit)
                if (qc.second == cbit) a = qc.first;
        }
    } else {
        for (int q = 0; q < n_qubits; ++q) out.push_back(q);
    }
    return out;
}

std::vector<std::pair<std::uint64_t, double>> RunResult::frequencies(const std::vector<Qubit>& qubits) const {
    const std::vector<int> pos = cbit_positions(qubits);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> agg;
    agg.reserve(counts.size());
    bool identity = pos.size() == cbits.size();
    for (std::size_t j = 0; j < pos.size() && identity; ++j) identity = pos[j] == static_cast<int>(j);
    if (identity) {
        agg = counts;  // already ascending and distinct
    } else {
        for (const auto& [pattern, k] : counts) {
            std::uint64_t v = 0;
            for (std::size_t j = 0; j < pos.size(); ++j) v |= (pattern >> pos[j] & 1) << j;
            agg.emplace_back(v, k);
        }
        std::sort(agg.begin(), agg.end());
        std::size_t w = 0;
        for (std::size_t i = 0; i < agg.size(); ++i) {
            if (w > 0 && agg[w - 1].first == agg[i].first)
                agg[w - 1].second += agg[i].second;
            else
                agg[w++] = agg[i];
        }
        agg.resize(w);
    }
    std::vector<std::pair<std::uint64_t, double>> out;
    out.reserve(agg.size());
    const double total = shots > 0 ? static_cast<double>(shots) : 1.0;
    for (const auto& [v, k] : agg) out.emplace_back(v, static_cast<double>(k) / total);
    return out;
}

void RunResult::check_read_out(std::size_t k, std::uint64_t extra_entry_bytes) const {
    if (k > static_cast<std::size_t>(kMaxMarginalQubits))
        throw ValueError("too many qubits to list their distribution");
    check_distribution(static_cast<int>(k), sizeof(double) + extra_entry_bytes, memory_limit);
}

std::vector<double> RunResult::marginal(const std::vector<Qubit>& qubits, std::uint64_t extra_entry_bytes) const {
    for (Qubit q : qubits) check_address(q);
    check_read_out(qubits.size(), extra_entry_bytes);
    if (!measured) {
        for (Qubit q : qubits)
            if (q >= n_qubits)
                throw ValueError("qubit address " + std::to_string(q) + " is outside the program's " +
                                 std::to_string(n_qubits) + " qubits");
        const double* p = probs.data();
        return detail::marginal(n_qubits, qubits, threads, [p](detail::idx_t i) { return p[i]; });
    }
    std::vector<double> out(std::size_t(1) << qubits.size(), 0.0);
    for (const auto& [v, f] : frequencies(qubits)) out[v] = f;
    return out;
}

RunResult run_program(const Program& prog, int shots, std::mt19937_64& rng, const ExecPolicy& policy,
                      std::uint64_t memory_limit) {
    if (shots < 0) throw ValueError("the number of shots must be non-negative, got " + std::to_string(shots));
    const int n = prog.n_qubits();
    const std::vector<Op>& ops = prog.circuit().ops();

    RunResult res;
    res.n_qubits = n;
    res.shots = shots;
    res.measured = prog.circuit().has_measure();
    res.threads = threads_for(n, policy);
    res.memory_limit = memory_limit;

    StateVector sv(n, memory_limit, policy);
    if (!res.measured) {
        sv.apply(prog.circuit());
        res.probs = sv.probabilities();
        return res;
    }

    // Measured classical bits and each qubit's final classical bit.
    std::vector<std::pair<Qubit, std::int32_t>> measures;
    for (const Op& op : ops)
        if (op.kind == GateKind::MEASURE) measures.emplace_back(op.targets[0], op.cbit);
    for (const auto& m : measures) res.cbits.push_back(m.second);
    std::sort(res.cbits.begin(), res.cbits.end());
    res.cbits.erase(std::unique(res.cbits.begin(), res.cbits.end()), res.cbits.end());
    if (res.cbits.size() > static_cast<std::size_t>(kMaxMeasuredBits))
        throw ValueError("a program may measure at most " + std::to_string(kMaxMeasuredBits) + " classical bits");
    for (const auto& m : measures) {
        auto it = std::find_if(res.qubit_cbit.begin(), res.qubit_cbit.end(),
                               [&](const auto& qc) { return qc.first == m.first; });
        if (it == res.qubit_cbit.end())
            res.qubit_cbit.push_back(m);
        else
            it->second = m.second;
    }
    auto cbit_pos = [&](std::int32_t c) {
        return static_cast<int>(std::lower_bound(res.cbits.begin(), res.cbits.end(), c) - res.cbits.begin());
    };

    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    if (measurements_terminal(ops, n)) {
        sv.apply_gates(ops);
        // Distinct measured qubits, then a draw over their joint distribution.
        std::vector<Qubit> mq;
        for (const auto& m : measures)
            if (std::find(mq.begin(), mq.end(), m.first) == mq.end()) mq.push_back(m.first);
        const std::vector<double> dist = marginal_probabilities(sv, mq);
        const std::vector<std::uint64_t> drawn = sample_counts(dist, static_cast<std::uint64_t>(shots), rng);
        for (std::size_t v = 0; v < drawn.size(); ++v) {
            if (drawn[v] == 0) continue;
            std::uint64_t pattern = 0;
            for (const auto& m : measures) {
                const std::size_t j = static_cast<std::size_t>(std::find(mq.begin(), mq.end(), m.first) - mq.begin());
                const std::uint64_t bit = v >> j & 1;
                const int p = cbit_pos(m.second);
                pattern = (pattern & ~(std::uint64_t(1) << p)) | (bit << p);
            }
            counts.emplace_back(pattern, drawn[v]);
        }
    } else {
        // Mid-circuit measurements: shot by shot from the state before the first one.
        std::size_t first = 0;
        while (ops[first].kind != GateKind::MEASURE) ++first;
        Circuit prefix;
        for (std::size_t i = 0; i < first; ++i) prefix.append(ops[i]);
        sv.apply(prefix);
        AmpBuffer start(sv.dim());
        std::copy(sv.data(), sv.data() + sv.dim(), start.data());
        StateVector work(n, memory_limit, policy);
        // Outcomes are counted as they come: memory grows with the distinct
        // outcomes, never with the shots.
        std::unordered_map<std::uint64_t, std::uint64_t> seen;
        for (int s = 0; s < shots; ++s) {
            check_cancel();
            std::copy(start.data(), start.data() + start.size(), work.data());
            std::uint64_t pattern = 0;
            for (std::size_t i = first; i < ops.size(); ++i) {
                const Op& op = ops[i];
                if (op.kind == GateKind::MEASURE) {
                    const std::uint64_t bit = static_cast<std::uint64_t>(work.measure(op.targets[0], rng));
                    const int p = cbit_pos(op.cbit);
                    pattern = (pattern & ~(std::uint64_t(1) << p)) | (bit << p);
                } else {
                    work.apply(op);
                }
            }
            ++seen[pattern];
        }
        counts.assign(seen.begin(), seen.end());
    }
    // Ascending patterns, each once.
    std::sort(counts.begin(), counts.end());
    for (const auto& c : counts) {
        if (!res.counts.empty() && res.counts.back().first == c.first)
            res.counts.back().second += c.second;
        else
            res.counts.push_back(c);
    }
    return res;
}

}  // namespace tarvex3

// tarvex3 engine: running programs.
#include "tarvex3/simulator.hpp"

#include "marginal.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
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

namespace {

using Counts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Entries of a marginal distribution computed at a time while shots are
// drawn from it (512 KiB: small beside any state it is worth streaming).
constexpr detail::idx_t kDrawChunk = detail::idx_t(1) << 16;

// Shots are drawn as sorted uniform draws, met in one pass over the
// distribution, when they are few against its outcomes; otherwise as a chain
// of binomial draws, one per outcome, whose cost does not grow with the shots.
bool draws_sorted(std::uint64_t shots, int outcome_bits) {
    return outcome_bits >= 36 || (shots << 4) < (std::uint64_t(1) << outcome_bits);
}

// The marginal distribution of distinct `qubits` of a state, read in
// ascending order of value a chunk at a time (threads share a chunk), never
// held whole unless it fits one chunk.
class MarginalStream {
public:
    MarginalStream(const StateVector& sv, const std::vector<Qubit>& qubits)
        : sv_(sv), qubits_(qubits), size_(detail::idx_t(1) << qubits.size()),
          chunk_(static_cast<std::size_t>(std::min(size_, kDrawChunk))) {
        if (size_ == chunk_.size()) fill(0);
    }

    int bits() const { return static_cast<int>(qubits_.size()); }

    // Calls step(value, probability) in ascending order of value until it returns false.
    template <class Step>
    void walk(Step&& step) {
        for (detail::idx_t j0 = 0; j0 < size_; j0 += chunk_.size()) {
            check_cancel();
            if (size_ != chunk_.size()) fill(j0);
            const detail::idx_t j1 = std::min(size_, j0 + chunk_.size());
            for (detail::idx_t j = j0; j < j1; ++j)
                if (!step(j, chunk_[static_cast<std::size_t>(j - j0)])) return;
        }
    }

private:
    void fill(detail::idx_t j0) {
        const cplx* a = sv_.data();
        detail::marginal_range(sv_.n_qubits(), qubits_, sv_.threads(), [a](detail::idx_t i) { return std::norm(a[i]); },
                               j0, std::min(size_, j0 + chunk_.size()), chunk_.data());
    }

    const StateVector& sv_;
    const std::vector<Qubit>& qubits_;
    detail::idx_t size_;
    std::vector<double> chunk_;
};

// Adds `k` shots of `value` to counts ascending by value.
void add_shots(Counts& counts, std::uint64_t value, std::uint64_t k) {
    auto it = std::lower_bound(counts.begin(), counts.end(), std::make_pair(value, std::uint64_t(0)));
    if (it != counts.end() && it->first == value)
        it->second += k;
    else
        counts.insert(it, {value, k});
}

// `shots` samples of the distribution (normalised or not) as (value, count),
// ascending by value, each value once.
Counts draw_shots(MarginalStream& dist, std::uint64_t shots, std::mt19937_64& rng) {
    Counts counts;
    if (shots == 0) return counts;
    double total = 0;
    dist.walk([&](detail::idx_t, double p) {
        total += p;
        return true;
    });
    // Shots that rounding leaves over go to the most likely outcome (the first of several).
    std::uint64_t best = 0;
    double best_p = -1;
    std::uint64_t left = shots;
    if (draws_sorted(shots, dist.bits())) {
        std::vector<double> draws(shots);
        for (double& u : draws) u = uniform01(rng) * total;
        std::sort(draws.begin(), draws.end());
        std::size_t next = 0;
        double below = 0;  // the probability of the values up to this one
        dist.walk([&](detail::idx_t j, double p) {
            if (p > best_p) best_p = p, best = j;
            below += p;
            const std::size_t first = next;
            while (next < draws.size() && draws[next] < below) ++next;
            if (next > first) counts.emplace_back(j, next - first);
            return next < draws.size();
        });
        left = shots - next;
    } else {
        // A multinomial draw as a chain of binomials over the outcomes in order.
        double remaining_p = total;
        dist.walk([&](detail::idx_t j, double p) {
            if (p > best_p) best_p = p, best = j;
            if (left == 0) return false;
            if (p <= 0) return true;
            const std::uint64_t k = p >= remaining_p ? left : binomial(left, std::clamp(p / remaining_p, 0.0, 1.0), rng);
            if (k > 0) counts.emplace_back(j, k);
            left -= k;
            remaining_p -= p;
            return true;
        });
    }
    if (left > 0) add_shots(counts, best, left);
    return counts;
}

// Counts of (pattern, shots) made ascending, each pattern once, in place.
void merge_counts(Counts& counts) {
    std::sort(counts.begin(), counts.end());
    std::size_t w = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (w > 0 && counts[w - 1].first == counts[i].first)
            counts[w - 1].second += counts[i].second;
        else
            counts[w++] = counts[i];
    }
    counts.resize(w);
}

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

std::vector<int> RunResult::cbit_positions(const Addresses& addresses) const {
    std::vector<int> pos;
    if (!addresses) {
        pos.resize(cbits.size());
        for (std::size_t j = 0; j < pos.size(); ++j) pos[j] = static_cast<int>(j);
        return pos;
    }
    pos.reserve(addresses->size());
    for (Qubit a : *addresses) {
        std::int32_t c = -1;
        for (const auto& qc : qubit_cbit)
            if (qc.first == a) c = qc.second;
        if (c < 0 && std::binary_search(cbits.begin(), cbits.end(), a)) c = a;
        if (c < 0) throw ValueError("address " + std::to_string(a) + " was not measured");
        pos.push_back(static_cast<int>(std::lower_bound(cbits.begin(), cbits.end(), c) - cbits.begin()));
    }
    return pos;
}

std::vector<std::pair<std::uint64_t, double>> RunResult::frequencies(const Addresses& addresses) const {
    return frequencies_at(cbit_positions(addresses));
}

std::vector<std::pair<std::uint64_t, double>> RunResult::frequencies_at(const std::vector<int>& pos) const {
    Counts agg;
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
        merge_counts(agg);
    }
    std::vector<std::pair<std::uint64_t, double>> out;
    out.reserve(agg.size());
    const double total = shots > 0 ? static_cast<double>(shots) : 1.0;
    for (const auto& [v, k] : agg) out.emplace_back(v, static_cast<double>(k) / total);
    return out;
}

std::size_t RunResult::width(const Addresses& addresses) const {
    return addresses ? addresses->size() : measured ? cbits.size() : static_cast<std::size_t>(n_qubits);
}

void RunResult::check_read_out(const Addresses& addresses, std::uint64_t extra_entry_bytes) const {
    const std::size_t k = width(addresses);
    if (k > static_cast<std::size_t>(kMaxMarginalQubits))
        throw ValueError("too many qubits to list their distribution");
    check_distribution(static_cast<int>(k), sizeof(double) + extra_entry_bytes, memory_limit);
}

std::vector<double> RunResult::marginal(const Addresses& addresses, std::uint64_t extra_entry_bytes) const {
    if (addresses)
        for (Qubit q : *addresses) check_address(q);
    check_read_out(addresses, extra_entry_bytes);
    if (measured) {
        std::vector<double> out(std::size_t(1) << width(addresses), 0.0);
        for (const auto& [v, f] : frequencies(addresses)) out[v] = f;
        return out;
    }
    std::vector<Qubit> qubits;
    if (addresses) {
        for (Qubit q : *addresses)
            if (q >= n_qubits)
                throw ValueError("qubit address " + std::to_string(q) + " is outside the program's " +
                                 std::to_string(n_qubits) + " qubits");
        qubits = *addresses;
    } else {
        for (int q = 0; q < n_qubits; ++q) qubits.push_back(q);
    }
    const double* p = probs.data();
    std::vector<double> out = detail::marginal(n_qubits, qubits, threads, [p](detail::idx_t i) { return p[i]; });
    // A sum of probabilities whose exact total is 1 can round above it.
    for (double& x : out) x = std::min(x, 1.0);
    return out;
}

RunPlan plan_run(const Program& prog, int shots) {
    if (shots < 0) throw ValueError("the number of shots must be non-negative, got " + std::to_string(shots));
    RunPlan plan;
    plan.n_qubits = prog.n_qubits();
    const std::vector<Op>& ops = prog.circuit().ops();
    if (!prog.circuit().has_measure()) return plan;
    const auto fewest = [&](int bits) {
        return bits >= 63 ? std::uint64_t(shots) : std::min<std::uint64_t>(std::uint64_t(shots), std::uint64_t(1) << bits);
    };
    if (measurements_terminal(ops, plan.n_qubits)) {
        plan.kind = RunPlan::Kind::MeasuredAtEnd;
        for (const Op& op : ops)
            if (op.kind == GateKind::MEASURE &&
                std::find(plan.measured.begin(), plan.measured.end(), op.targets[0]) == plan.measured.end())
                plan.measured.push_back(op.targets[0]);
        const int k = static_cast<int>(plan.measured.size());
        plan.outcomes = fewest(k);
        plan.outcome_bytes = kCountBytes;
        if (draws_sorted(std::uint64_t(shots), k)) plan.draws = std::uint64_t(shots);
    } else {
        plan.kind = RunPlan::Kind::MeasuredMidway;
        std::vector<std::int32_t> cbits;
        for (const Op& op : ops)
            if (op.kind == GateKind::MEASURE) cbits.push_back(op.cbit);
        std::sort(cbits.begin(), cbits.end());
        const int bits = static_cast<int>(std::unique(cbits.begin(), cbits.end()) - cbits.begin());
        // The state before the first measurement is kept for every shot after the first.
        plan.states = shots > 1 ? 2 : 1;
        plan.outcomes = fewest(bits);
        plan.outcome_bytes = kTallyBytes;
    }
    return plan;
}

std::uint64_t RunPlan::peak_bytes() const {
    if (n_qubits >= 59) return UINT64_MAX;
    // At most 2 * 2^62 + 8 * 2^31 + 64 * 2^31 bytes: no sum below wraps.
    const std::uint64_t state = std::uint64_t(16) << n_qubits;
    if (state > (std::uint64_t(1) << 62)) return UINT64_MAX;
    return state * std::uint64_t(states) + 8 * draws + outcome_bytes * outcomes;
}

void RunPlan::check(std::uint64_t limit_bytes) const {
    check_memory(n_qubits, limit_bytes);
    if (states == 1 && draws == 0 && outcomes == 0) return;
    const auto plural = [](std::uint64_t n, const char* word) {
        return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    std::vector<std::string> parts{"a state of " + std::to_string(n_qubits) + " qubits"};
    if (states == 2) parts.push_back("a saved copy of it");
    if (draws > 0) parts.push_back("the draws of " + plural(draws, "shot"));
    if (outcomes > 0) parts.push_back("the counts of up to " + plural(outcomes, "outcome"));
    std::string what = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) what += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
    check_bytes(what, peak_bytes(), limit_bytes);
}

RunResult run_program(const Program& prog, int shots, std::mt19937_64& rng, const ExecPolicy& policy,
                      std::uint64_t memory_limit) {
    const RunPlan plan = plan_run(prog, shots);
    plan.check(memory_limit);
    const int n = plan.n_qubits;
    const std::vector<Op>& ops = prog.circuit().ops();

    RunResult res;
    res.n_qubits = n;
    res.shots = shots;
    res.measured = plan.kind != RunPlan::Kind::Unmeasured;
    res.threads = threads_for(n, policy);
    res.memory_limit = memory_limit;

    StateVector sv(n, memory_limit, policy);
    if (!res.measured) {
        sv.apply(prog.circuit());
        res.probs = sv.take_probabilities();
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

    Counts counts;
    if (plan.kind == RunPlan::Kind::MeasuredAtEnd) {
        sv.apply_gates(ops);
        // A draw over the measured qubits' joint distribution; each measurement,
        // in program order, then writes its qubit's bit into its classical bit.
        std::vector<std::pair<int, int>> bit_of;  // (bit of the drawn value, position in the pattern)
        for (const auto& m : measures)
            bit_of.emplace_back(
                static_cast<int>(std::find(plan.measured.begin(), plan.measured.end(), m.first) - plan.measured.begin()),
                cbit_pos(m.second));
        MarginalStream dist(sv, plan.measured);
        counts = draw_shots(dist, static_cast<std::uint64_t>(shots), rng);
        for (auto& c : counts) {
            std::uint64_t pattern = 0;
            for (const auto& [j, p] : bit_of) pattern = (pattern & ~(std::uint64_t(1) << p)) | ((c.first >> j & 1) << p);
            c.first = pattern;
        }
    } else {
        // Mid-circuit measurements: shot by shot from the state before the first
        // one, kept in `sv`; every shot but a lone one works on a copy.
        std::size_t first = 0;
        while (ops[first].kind != GateKind::MEASURE) ++first;
        Circuit prefix;
        for (std::size_t i = 0; i < first; ++i) prefix.append(ops[i]);
        sv.apply(prefix);
        std::unique_ptr<StateVector> copy = plan.states == 2 ? std::make_unique<StateVector>(sv) : nullptr;
        StateVector& work = copy ? *copy : sv;
        // Outcomes are counted as they come: memory grows with the distinct
        // outcomes, never with the shots.
        std::unordered_map<std::uint64_t, std::uint64_t> seen;
        for (int s = 0; s < shots; ++s) {
            check_cancel();
            if (copy && s > 0) copy->copy_from(sv);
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
    merge_counts(counts);
    res.counts = std::move(counts);
    return res;
}

}  // namespace tarvex3

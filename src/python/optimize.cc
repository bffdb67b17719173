/*
 * Python entry points that optimize a circuit against equivalence classes and that check two
 * circuits for exact equivalence. A circuit crosses the boundary as a list of gate display names
 * plus a flat qubit list with two entries per gate. read_gates validates that input, turns it into
 * OpGate values and derives the qubit count. optimize_circuit builds a RuleSet from the ECCs under
 * the parsed cost model and runs optimize::run, with CallbackReporter forwarding each round to the
 * Python progress callable. It then flattens the result back into the same two-entry layout,
 * adding a statistics tuple.
 */
#include "python/optimize.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "optimize/check.h"
#include "optimize/search.h"
#include "python/convert.h"
#include "search/ecc.h"
#include "utils/progress.h"

namespace larkspan::py {

namespace {

// Calls the package's progress function after every round; its exception
// (or Ctrl-C) ends the search.
class CallbackReporter : public optimize::Reporter {
  public:
    // fn_ is stored without taking a new reference. It stays valid because the reporter lives only
    // inside optimize_circuit, whose Python caller holds the progress object for the whole call.
    explicit CallbackReporter(PyObject *fn) : fn_(fn) {}
    void round(const optimize::RoundReport &r) override {
        // Polled before the callback check, so Ctrl-C ends the search even when no progress
        // function is given.
        poll_interrupt();
        if (!fn_ || fn_ == Py_None) return;
        // The format "KLLKd" passes five positional arguments: round, best primary cost, best
        // total cost, rewrite count and elapsed seconds.
        Obj res(PyObject_CallFunction(fn_, "KLLKd", static_cast<unsigned long long>(r.round),
                                      static_cast<long long>(r.best.primary), static_cast<long long>(r.best.total),
                                      static_cast<unsigned long long>(r.rewrites), r.seconds));
        // A null result means the callback raised. Throwing PyErrSet keeps that pending Python
        // exception and ends the search.
        if (!res) throw PyErrSet{};
    }

  private:
    PyObject *fn_;
};

// With rules null, any registered gate name is accepted; otherwise the gate must also be known to
// the rule set. nqubits receives the highest qubit index used plus one.
std::vector<optimize::OpGate> read_gates(const optimize::RuleSet *rules, const std::vector<std::string> &names,
                                         const std::vector<uint32_t> &qubits, uint32_t &nqubits) {
    // Every gate needs exactly two qubit entries, so 3 names need 6 entries, whatever each gate's
    // arity.
    if (qubits.size() != 2 * names.size())
        throw InvalidValue("expected two qubit entries per gate, got " + std::to_string(qubits.size()) +
                           " for " + std::to_string(names.size()) + " gates");
    std::vector<std::string> unknown;
    std::vector<optimize::OpGate> gates;
    gates.reserve(names.size());
    nqubits = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        std::optional<Gate16> g = Gate16::from_name(names[i]);
        if (!g || (rules && !rules->knows(*g))) {
            // Unknown names are collected once each, in first-seen order, and the loop continues
            // so that all of them appear in one error. A malformed known gate later in the list
            // still throws first.
            if (std::find(unknown.begin(), unknown.end(), names[i]) == unknown.end()) unknown.push_back(names[i]);
            continue;
        }
        optimize::OpGate op{*g, {qubits[2 * i], qubits[2 * i + 1]}};
        // Moves a lone qubit into slot 0, so that (NO_QUBIT, 3) becomes (3, NO_QUBIT) before the
        // arity check.
        if (op.q[0] == optimize::NO_QUBIT && op.q[1] != optimize::NO_QUBIT) std::swap(op.q[0], op.q[1]);
        if (op.arity() != g->nqargs())
            throw InvalidValue("gate " + std::to_string(i) + " (" + names[i] + ") needs " +
                               std::to_string(g->nqargs()) + " qubits, got " + std::to_string(op.arity()));
        if (op.arity() == 2 && op.q[0] == op.q[1])
            throw InvalidValue("gate " + std::to_string(i) + " (" + names[i] + ") uses a qubit twice");
        for (size_t p = 0; p < op.arity(); ++p) {
            // Indices of 2^24 (16777216) and above are refused before the + 1 below, so nqubits
            // cannot wrap. A largest qubit of 5 gives nqubits = 6.
            if (op.q[p] >= (1u << 24)) throw InvalidValue("qubit index " + std::to_string(op.q[p]) + " is too large");
            nqubits = std::max(nqubits, op.q[p] + 1);
        }
        gates.push_back(op);
    }
    if (!unknown.empty()) {
        // With rules the message is singular or plural: "foo" and "bar" give "the classes do not
        // know the gates foo, bar". Without rules it reads "no registered gate displays as foo,
        // bar".
        std::string msg = rules ? (unknown.size() == 1 ? "the classes do not know the gate "
                                                        : "the classes do not know the gates ")
                                : "no registered gate displays as ";
        for (size_t i = 0; i < unknown.size(); ++i) msg += (i ? ", " : "") + unknown[i];
        throw InvalidValue(msg);
    }
    return gates;
}

}  // namespace

PyObject *optimize_circuit(const std::vector<ECCs> &eccs, std::vector<std::string> names,
                           std::vector<uint32_t> qubits, std::string cost, double time_limit,
                           std::optional<uint64_t> seed, std::optional<uint64_t> threads,
                           std::optional<uint64_t> rounds, PyObject *progress) {
    // NaN is tested explicitly because NaN < 0 is false and would otherwise pass the check.
    if (std::isnan(time_limit) || time_limit < 0) throw InvalidValue("time_limit must be a number of seconds >= 0");
    // An explicit 0 is refused, and opt.threads gets 0 only when threads is left unset.
    if (threads && (*threads == 0 || *threads > 1024)) throw InvalidValue("threads must be between 1 and 1024");
    optimize::Options opt;
    opt.cost = optimize::CostModel::parse(cost);
    opt.time_limit = time_limit;
    opt.seed = seed;
    opt.threads = threads ? *threads : 0;
    opt.rounds = rounds;
    std::vector<const ECCs *> all;
    // These pointers refer to elements of eccs, which outlives both rules and the run within this
    // call.
    for (const ECCs &e : eccs) all.push_back(&e);
    optimize::RuleSet rules = optimize::RuleSet::from_eccs(all, opt.cost, 1);
    uint32_t nqubits = 0;
    // The rule set is passed, so every gate must be known to it; nqubits is filled from the
    // highest qubit index used.
    std::vector<optimize::OpGate> gates = read_gates(&rules, names, qubits, nqubits);
    CallbackReporter reporter(progress);
    optimize::Outcome out = optimize::run(nqubits, gates, rules, opt, reporter);

    std::vector<std::string> out_names;
    std::vector<uint32_t> out_qubits;
    out_names.reserve(out.gates.size());
    out_qubits.reserve(2 * out.gates.size());
    // Writes the same layout read_gates accepts: two qubit entries per gate, taken from the gate's
    // q slots as they stand.
    for (const optimize::OpGate &g : out.gates) {
        out_names.push_back(g.gate.display());
        out_qubits.push_back(g.q[0]);
        out_qubits.push_back(g.q[1]);
    }
    const optimize::RuleStats &rs = rules.stats();
    // Sixteen entries: before, greedy and after costs as (primary, total) pairs, then rewrites,
    // rounds, seconds, best_seconds and seed, then the rule-set counts.
    auto stats = std::make_tuple(out.before.primary, out.before.total, out.greedy.primary, out.greedy.total,
                                 out.after.primary, out.after.total, out.rewrites, out.rounds, out.seconds,
                                 out.best_seconds, out.seed, rs.rules, rs.permuted, rs.extra_qubits,
                                 rs.disconnected, rs.unsound);
    return to_python(std::make_tuple(std::move(out_names), std::move(out_qubits), stats));
}

std::optional<std::string> check_circuits_exact(std::vector<std::string> names_a, std::vector<uint32_t> qubits_a,
                                                std::vector<std::string> names_b, std::vector<uint32_t> qubits_b) {
    uint32_t na = 0, nb = 0;
    // No rule set is passed, so any registered gate name is accepted for both circuits.
    std::vector<optimize::OpGate> a = read_gates(nullptr, names_a, qubits_a, na);
    std::vector<optimize::OpGate> b = read_gates(nullptr, names_b, qubits_b, nb);
    // Both circuits are checked on a shared qubit count. If a uses qubits up to 2 (na = 3) and b
    // up to 4 (nb = 5), the check runs on 5 qubits; check_exact's optional string is returned
    // unchanged.
    return optimize::check_exact(std::max(na, nb), a, b);
}

}  // namespace larkspan::py

/*
 * Runs the optimiser on a circuit given as a gate list. The list is built into a GateDag and
 * rewritten by greedy_all to a fixed point of improving rules, and each Chain then copies that
 * result. Chains take rounds of random moves, each move followed by a local greedy pass. After
 * every round the main thread gathers the best circuit over all chains and resets chains that have
 * stalled. The RuleSet is read by every thread, while a chain's DAGs, Rng and Greedy scratch
 * belong to that chain alone, so threads share nothing inside a round.
 */
#include "optimize/search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "utils/random.h"
#include "utils/team.h"

namespace larkspan::optimize {

namespace {

using Clock = std::chrono::steady_clock;

// Random moves each chain makes per round, between two sharings of the best circuit.
constexpr uint64_t MOVES_PER_ROUND = 256;
// A chain that has not beaten its own best for this many rounds starts
// again from the best circuit found so far.
constexpr uint64_t STALL_ROUNDS = 40;
// Chance of taking a move that costs one gate more when nothing better matches.
constexpr double WORSE_CHANCE = 0.02;

bool improves(Cost d) { return d < Cost{}; }

// Greedy rewriting until no improving rule matches at any node of `work`
// or near a rewrite.
class Greedy {
  public:
    Greedy(const RuleSet &rules) : rules_(rules) {}

    // Returns the number of rewrites made; every rewrite queues fresh nodes, so the loop ends only
    // when no queued node has an improving match.
    uint64_t run(GateDag &d, std::vector<int32_t> &work) {
        uint64_t done = 0;
        while (!work.empty()) {
            int32_t id = work.back();
            work.pop_back();
            // A queued id may have been removed by an earlier rewrite, or queued twice.
            if (!d.alive(id)) continue;
            found_.clear();
            d.matches_at(rules_, id, improves, scratch, found_);
            if (found_.empty()) continue;
            // Groups are searched best rule first, but several groups may
            // match: take the largest gain.
            const Match *best = &found_[0];
            // The pointer stays valid because found_ is not touched again until the next
            // iteration; strict < keeps the earliest of equal matches.
            for (const Match &m : found_)
                if (rules_.rules()[m.rule].delta < rules_.rules()[best->rule].delta) best = &m;
            rewrite(d, *best, work);
            ++done;
        }
        return done;
    }

    // Applies a match and queues every node a new match could be anchored at.
    void rewrite(GateDag &d, const Match &m, std::vector<int32_t> &work) {
        touched_.clear();
        d.apply(rules_, m, touched_);
        near(d, touched_, work);
    }

    Scratch scratch;

  private:
    // Nodes within the reach of a pattern (in wire steps either way).
    void near(const GateDag &d, const std::vector<int32_t> &from, std::vector<int32_t> &work) {
        // A connected pattern of at most max_pattern gates that contains a touched node has its
        // anchor within max_pattern - 1 wire steps. The loop covers that: with reach 3 it queues
        // the touched nodes, their neighbours and the neighbours of those.
        size_t reach = rules_.max_pattern();
        frontier_ = from;
        seen_.clear();
        for (size_t step = 0; step < reach && !frontier_.empty(); ++step) {
            next_.clear();
            for (int32_t id : frontier_) {
                // Each node is queued at most once per call, even if several touched nodes reach
                // it.
                if (!d.alive(id) || std::find(seen_.begin(), seen_.end(), id) != seen_.end()) continue;
                seen_.push_back(id);
                work.push_back(id);
                const Node &n = d.node(id);
                for (size_t p = 0; p < n.arity; ++p) {
                    if (n.prev[p] >= 0) next_.push_back(n.prev[p]);
                    if (n.next[p] >= 0) next_.push_back(n.next[p]);
                }
            }
            std::swap(frontier_, next_);
        }
    }

    const RuleSet &rules_;
    std::vector<Match> found_;
    std::vector<int32_t> touched_, frontier_, next_, seen_;
};

uint64_t greedy_all(GateDag &d, const RuleSet &rules) {
    std::vector<int32_t> work;
    // Every alive node is queued once, whatever its level.
    for (size_t i = d.size(); i-- > 0;) work.push_back(d.alive_at(i));
    // Earliest gates first: the list is popped from the back.
    std::sort(work.begin(), work.end(), [&](int32_t a, int32_t b) {
        // Sorted by descending level, then descending id, so the back holds the lowest level and
        // lowest id: levels 0,0,1 with ids 5,2,7 give 7,5,2, and 2 is popped first.
        return d.node(a).level != d.node(b).level ? d.node(a).level > d.node(b).level : a > b;
    });
    Greedy g(rules);
    return g.run(d, work);
}

struct Chain {
    Chain(const RuleSet &rules, uint64_t seed) : rng(Rng::from_seed(seed)), greedy(rules) {}
    // current is the circuit the chain walks; best is a full copy of the cheapest one it has seen.
    GateDag current, best;
    Rng rng;
    Greedy greedy;
    uint64_t rewrites = 0;
    // Counted in rounds: run increments it after each round, and moves resets it on a new best.
    uint64_t since_best = 0;
    std::vector<Match> found;
    std::vector<int32_t> work;

    void moves(const RuleSet &rules, uint64_t n) {
        // Stops early on an empty circuit, where the modulo below would divide by zero.
        for (uint64_t i = 0; i < n && current.size() > 0; ++i) {
            int32_t id = current.alive_at(rng.next_u64() % current.size());
            found.clear();
            // Every match is gathered here; the filtering by cost change happens below.
            current.matches_at(rules, id, [](Cost) { return true; }, greedy.scratch, found);
            if (found.empty()) continue;
            const Match *pick = nullptr;
            for (const Match &m : found)
                if (improves(rules.rules()[m.rule].delta) &&
                    (!pick || rules.rules()[m.rule].delta < rules.rules()[pick->rule].delta))
                    pick = &m;
            // With no improving match, a random one is drawn. Equal-cost moves are always taken; a
            // dearer one goes ahead only with chance WORSE_CHANCE, otherwise the move is spent
            // doing nothing.
            if (!pick) {
                pick = &found[rng.next_u64() % found.size()];
                if (rules.rules()[pick->rule].delta > Cost{} && rng.next_f64() >= WORSE_CHANCE) continue;
            }
            work.clear();
            greedy.rewrite(current, *pick, work);
            // Counts the move itself plus the greedy rewrites it set off.
            rewrites += 1 + greedy.run(current, work);
            if (current.cost() < best.cost()) {
                best = current;
                since_best = 0;
            }
        }
    }
};

uint64_t chain_seed(uint64_t seed, size_t chain) {
    // SplitMix64 of the seed and the chain number: distinct streams per chain.
    uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (chain + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

// Every cost field of the Outcome starts at the input's cost, so an early return reports no
// change.
Outcome run(uint32_t nqubits, const std::vector<OpGate> &gates, const RuleSet &rules, const Options &opt,
            Reporter &reporter) {
    auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    Outcome out;
    // The seed is returned in the Outcome so that a run can be repeated.
    out.seed = opt.seed ? *opt.seed : Rng::from_os().next_u64();
    GateDag dag(nqubits, gates, opt.cost);
    out.before = out.greedy = out.after = dag.cost();
    // The negated test also sends a NaN time limit down this path.
    if (!(opt.time_limit > 0) || gates.empty()) {
        out.gates = gates;
        return out;
    }
    uint64_t first = greedy_all(dag, rules);
    out.rewrites = first;
    out.greedy = dag.cost();
    out.best_seconds = elapsed();

    size_t nchains = opt.threads ? opt.threads : team::max_threads();
    nchains = std::max<size_t>(nchains, 1);
    std::vector<Chain> chains;
    chains.reserve(nchains);
    for (size_t c = 0; c < nchains; ++c) {
        chains.emplace_back(rules, chain_seed(out.seed, c));
        chains.back().current = dag;
        chains.back().best = dag;
    }
    GateDag best = dag;
    // Time is checked only between rounds, so the last round may run past the limit.
    while (elapsed() < opt.time_limit && (!opt.rounds || out.rounds < *opt.rounds)) {
        std::exception_ptr error;
        std::mutex mu;
        std::atomic<size_t> next{0};
        // The atomic counter hands out each chain index to exactly one thread per round; a chain's
        // moves depend only on its own Rng, so the thread assignment does not change the result.
        team::run(nchains, [&](size_t) {
            // However many threads the team grants, chain c makes the same moves.
            for (size_t c; (c = next.fetch_add(1)) < nchains;) {
                try {
                    chains[c].moves(rules, MOVES_PER_ROUND);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mu);
                    // Only the first exception is kept; it is rethrown once every thread of the
                    // team has finished.
                    if (!error) error = std::current_exception();
                }
            }
        });
        if (error) std::rethrow_exception(error);
        ++out.rounds;
        // Chains are scanned in index order with strict <, so on a tie the lowest-numbered chain's
        // circuit wins, independent of timing.
        for (Chain &c : chains)
            if (c.best.cost() < best.cost()) {
                best = c.best;
                out.best_seconds = elapsed();
            }
        // Rebuilt from the cumulative chain counters instead of being added to, so no round is
        // counted twice.
        out.rewrites = first;
        for (Chain &c : chains) {
            out.rewrites += c.rewrites;
            // Only a chain whose best is strictly worse than the shared best restarts; a chain
            // holding the shared best keeps walking.
            if (++c.since_best >= STALL_ROUNDS && c.best.cost() > best.cost()) {
                c.current = best;
                c.best = best;
                c.since_best = 0;
            }
        }
        // An exception from the reporter leaves run at this point.
        reporter.round({out.rounds, best.cost(), out.rewrites, elapsed()});
    }
    out.gates = best.gates();
    out.after = best.cost();
    out.seconds = elapsed();
    return out;
}

}  // namespace larkspan::optimize

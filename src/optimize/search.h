// The optimiser's search: greedy rewriting to a fixed point, then chains of
// randomised local search within a time budget. A chain picks a random gate,
// gathers the rules that match there and takes an improving one when there
// is one, else a random equal-cost one, else (rarely) one a gate dearer;
// after every move the neighbourhood is rewritten greedily again. Chains run
// in rounds of a fixed number of moves, one chain per thread; between rounds
// the best circuit is shared and stalled chains restart from it. Each chain
// has its own ChaCha20 stream derived from the seed, so a seed, a thread
// count and a number of rounds fix the result.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "optimize/dag.h"
#include "optimize/rules.h"

namespace larkspan::optimize {

struct Options {
    CostModel cost;
    double time_limit = 10.0;       // seconds for the whole call; 0 leaves the circuit unchanged
    std::optional<uint64_t> seed;   // none: drawn from the operating system
    size_t threads = 0;             // chains; 0: every thread of the team
    std::optional<uint64_t> rounds;  // stop after this many rounds at the latest
};

struct RoundReport {
    uint64_t round = 0;
    Cost best;
    uint64_t rewrites = 0;
    double seconds = 0;
};

struct Outcome {
    std::vector<OpGate> gates;
    Cost before, greedy, after;
    uint64_t rewrites = 0;
    uint64_t rounds = 0;
    double seconds = 0, best_seconds = 0;
    uint64_t seed = 0;
};

class Reporter {
  public:
    virtual ~Reporter() = default;
    // After every round, on the calling thread; may throw to stop the call.
    virtual void round(const RoundReport &) {}
};

Outcome run(uint32_t nqubits, const std::vector<OpGate> &gates, const RuleSet &rules, const Options &opt,
            Reporter &reporter);

}  // namespace larkspan::optimize

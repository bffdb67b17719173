// Rewrite rules made from equivalence classes. Every class member may be
// replaced by any other member of no higher cost (cheaper ones shrink the
// circuit, equal-cost ones let the search move sideways) and, for the search,
// by members at most one gate dearer. A rule's left side is a small pattern
// over pattern qubits 0..nq-1; a match maps those to circuit qubits.
//
// Members whose trailing permutations differ give no rule: applying one
// would relabel every later gate of the whole circuit and leave its outputs
// permuted, and writing that permutation back costs three cx per swap.
// Right sides that touch a qubit the left side does not are left out too
// (there is no wire to put those gates on).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "circ/instr.h"
#include "optimize/cost.h"
#include "search/ecc.h"

namespace larkspan::optimize {

constexpr size_t MAX_PATTERN = 8;  // gates on a rule's left side
constexpr size_t MAX_PQUBITS = 8;  // pattern qubits
constexpr int8_t NONE8 = -1;

struct PatGate {
    Gate16 gate;
    uint8_t arity = 0;
    std::array<uint8_t, 2> q{};                   // pattern qubits by position
    std::array<int8_t, 2> next{NONE8, NONE8};     // next pattern gate on that wire
    std::array<int8_t, 2> next_pos{NONE8, NONE8};  // its position there
};

// One move of the matcher: from the circuit node matched to pattern gate
// `from`, along the wire of its position `from_pos`, forward or backward, to
// the node of pattern gate `to`, on which that wire is position `to_pos`.
struct Step {
    int8_t from, from_pos, to, to_pos;
    bool forward;

    friend bool operator==(const Step &, const Step &) = default;
};

struct Rule {
    std::vector<PatGate> src;
    std::vector<Instr32> dst;  // on pattern qubits
    uint8_t nq = 0;            // pattern qubits 0..nq-1, all used by src
    std::vector<Step> plan;    // reaches every src gate from src[0]
    // Per pattern qubit, the first and last src gate on its wire and the
    // position the wire has there.
    std::array<std::array<int8_t, 2>, MAX_PQUBITS> first{}, last{};
    Cost delta;  // cost(dst) - cost(src)

    std::string str() const;  // "t(0) cx(0, 1) tdg(0) -> cx(0, 1)"
};

struct RuleStats {
    size_t classes = 0;
    size_t rules = 0;
    size_t permuted = 0;      // member pairs left out: their permutations differ
    size_t extra_qubits = 0;  // left out: the right side touches other qubits
    size_t disconnected = 0;  // left out: the left side falls apart into pieces
    size_t unsound = 0;       // left out: the two sides are not the same operator
};

class RuleSet {
  public:
    // Rules from every class; right sides may cost at most `max_worse` more
    // gates (in total, never in the primary count) than the left side.
    static RuleSet from_eccs(const std::vector<const ECCs *> &eccs, CostModel cost, int64_t max_worse);

    const std::vector<Rule> &rules() const { return rules_; }
    const RuleStats &stats() const { return stats_; }
    // The gates rules are made of: a circuit with any other gate is refused.
    const std::vector<Gate16> &gates() const { return gates_; }
    bool knows(Gate16 g) const { return g.idx < known_.size() && known_[g.idx]; }

    // Rules whose src[0] is `g`, grouped by their first step (a group with
    // no step first), so that a node's neighbour is checked once per group.
    struct Group {
        bool has_step;
        Step step;
        Gate16 to_gate;
        std::vector<uint32_t> rules;
    };
    const std::vector<Group> &anchored(Gate16 g) const {
        static const std::vector<Group> none;
        return g.idx < by_anchor_.size() ? by_anchor_[g.idx] : none;
    }
    size_t max_pattern() const { return max_pattern_; }

  private:
    void index();

    std::vector<Rule> rules_;
    RuleStats stats_;
    std::vector<Gate16> gates_;
    std::vector<bool> known_;
    std::vector<std::vector<Group>> by_anchor_;
    size_t max_pattern_ = 0;
};

}  // namespace larkspan::optimize

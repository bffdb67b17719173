// A circuit as a dependency graph: every gate is a node linked to the
// previous and next gate on each of its wires, so gates on disjoint qubits
// commute in place and a rule's pattern is found by walking wires from one
// node. Levels (a number per node that grows along every wire) bound the
// search of the convexity check to the neighbourhood of a match.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "optimize/cost.h"
#include "optimize/rules.h"

namespace larkspan::optimize {

constexpr uint32_t NO_QUBIT = UINT32_MAX;

// One gate of a circuit of any width.
struct OpGate {
    Gate16 gate;
    std::array<uint32_t, 2> q{NO_QUBIT, NO_QUBIT};
    uint8_t arity() const { return q[0] == NO_QUBIT ? 0 : (q[1] == NO_QUBIT ? 1 : 2); }
    friend bool operator==(const OpGate &, const OpGate &) = default;
};

struct Node {
    Gate16 gate;
    uint8_t arity = 0;
    std::array<uint32_t, 2> q{NO_QUBIT, NO_QUBIT};
    std::array<int32_t, 2> prev{-1, -1}, next{-1, -1};  // -1: the circuit's boundary
    int64_t level = 0;
    int32_t alive_pos = -1;  // index in the alive list; -1 for a free node

    int pos_of(uint32_t qubit) const { return q[0] == qubit ? 0 : 1; }
};

// Where a rule matched: the node of every pattern gate and the circuit
// qubit of every pattern qubit.
struct Match {
    uint32_t rule = 0;
    std::array<int32_t, MAX_PATTERN> nodes{};
    std::array<uint32_t, MAX_PQUBITS> qubit{};
};

// Per-thread scratch of the convexity check.
struct Scratch {
    std::vector<uint32_t> mark;
    uint32_t stamp = 0;
    std::vector<int32_t> stack;
};

class GateDag {
  public:
    GateDag() = default;
    GateDag(uint32_t nqubits, const std::vector<OpGate> &gates, CostModel cost);

    // The gates in an order that respects every wire (by level, then by the
    // order nodes were made).
    std::vector<OpGate> gates() const;
    Cost cost() const { return cost_; }
    size_t size() const { return alive_.size(); }
    uint32_t nqubits() const { return nqubits_; }
    const Node &node(int32_t id) const { return nodes_[static_cast<size_t>(id)]; }
    int32_t alive_at(size_t i) const { return alive_[i]; }
    bool alive(int32_t id) const {
        return id >= 0 && static_cast<size_t>(id) < nodes_.size() && nodes_[static_cast<size_t>(id)].alive_pos >= 0;
    }
    size_t capacity() const { return nodes_.size(); }

    // Every match of the rules anchored at `id` (the rule's first gate on
    // that node) whose cost change passes `accept`, appended to `out`.
    template <class Accept>
    void matches_at(const RuleSet &rules, int32_t id, Accept &&accept, Scratch &s, std::vector<Match> &out) const;
    // Replaces the matched gates by the rule's right side; appends the new
    // nodes and the nodes next to the replaced part to `touched`: every new
    // match lies near them.
    void apply(const RuleSet &rules, const Match &m, std::vector<int32_t> &touched);

  private:
    bool match_rule(const Rule &r, int32_t id, Match &m, Scratch &s) const;
    bool convex(const Rule &r, const Match &m, Scratch &s) const;
    int32_t make_node();
    void kill(int32_t id);
    void raise_levels(int32_t from, int64_t level);

    uint32_t nqubits_ = 0;
    CostModel model_;
    Cost cost_;
    std::vector<Node> nodes_;
    std::vector<int32_t> free_, alive_;
};

template <class Accept>
void GateDag::matches_at(const RuleSet &rules, int32_t id, Accept &&accept, Scratch &s,
                         std::vector<Match> &out) const {
    const Node &n = node(id);
    for (const RuleSet::Group &g : rules.anchored(n.gate)) {
        if (g.has_step) {
            // The neighbour every rule of the group needs, checked once.
            uint32_t wire = n.q[static_cast<size_t>(g.step.from_pos)];
            if (wire == NO_QUBIT) continue;
            int32_t x = g.step.forward ? n.next[static_cast<size_t>(g.step.from_pos)]
                                       : n.prev[static_cast<size_t>(g.step.from_pos)];
            if (x < 0) continue;
            const Node &nx = node(x);
            if (nx.gate != g.to_gate || nx.q[static_cast<size_t>(g.step.to_pos)] != wire) continue;
        }
        for (uint32_t ri : g.rules) {
            const Rule &r = rules.rules()[ri];
            if (!accept(r.delta)) continue;
            Match m;
            m.rule = ri;
            if (match_rule(r, id, m, s)) out.push_back(m);
        }
    }
}

}  // namespace larkspan::optimize

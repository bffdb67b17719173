/*
 * Holds a circuit as a graph of gate nodes linked per wire, each argument position keeping its
 * previous and next node, with a level one above its highest predecessor so that levels climb
 * along every wire. Node ids are recycled through a free list, and alive_ lists the live ids with
 * a back-index in each node for constant-time removal. Rule matching binds pattern gates by
 * walking the rule's plan, then checks wiring and convexity; apply kills the matched nodes, builds
 * the replacement, relinks the wire ends and raises downstream levels. cost_ is kept up to date by
 * the constructor, kill and apply.
 */
#include "optimize/dag.h"

#include <algorithm>

#include "utils/fatal.h"

namespace larkspan::optimize {

GateDag::GateDag(uint32_t nqubits, const std::vector<OpGate> &gates, CostModel cost)
    : nqubits_(nqubits), model_(cost) {
    // Node ids are int32_t; the check keeps the initial node count below half that range.
    if (gates.size() >= static_cast<size_t>(INT32_MAX) / 2) throw InvalidValue("circuit too large to optimise");
    // tail[q] is the last node seen on wire q, -1 until a gate touches it.
    std::vector<int32_t> tail(nqubits, -1);
    nodes_.reserve(gates.size());
    alive_.reserve(gates.size());
    for (const OpGate &g : gates) {
        int32_t id = make_node();
        Node &n = nodes_[static_cast<size_t>(id)];
        n.gate = g.gate;
        n.arity = g.arity();
        n.q = g.q;
        int64_t level = 0;
        for (size_t p = 0; p < n.arity; ++p) {
            int32_t t = tail[g.q[p]];
            n.prev[p] = t;
            if (t >= 0) {
                Node &tn = nodes_[static_cast<size_t>(t)];
                // The predecessor's next slot is found by the position at which it uses the same
                // wire.
                tn.next[static_cast<size_t>(tn.pos_of(g.q[p]))] = id;
                level = std::max(level, tn.level);
            }
            tail[g.q[p]] = id;
        }
        // Example: a cx(0,1) after h(0) at level 1, with nothing yet on qubit 1, gets level 2; a
        // gate with no predecessors gets 1.
        n.level = level + 1;
        cost_ += model_.of(g.gate);
    }
}

// Reuses a freed id when there is one, resetting the node, so ids stay below the peak node count;
// the node is appended to alive_ and records its index there.
int32_t GateDag::make_node() {
    int32_t id;
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
        nodes_[static_cast<size_t>(id)] = Node{};
    } else {
        id = static_cast<int32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    nodes_[static_cast<size_t>(id)].alive_pos = static_cast<int32_t>(alive_.size());
    alive_.push_back(id);
    return id;
}

// Swap-with-last removal: the last live id takes the killed node's slot in alive_ and its
// alive_pos is updated. Wire links are left alone; apply relinks the neighbours afterwards.
void GateDag::kill(int32_t id) {
    Node &n = nodes_[static_cast<size_t>(id)];
    int32_t pos = n.alive_pos;
    int32_t moved = alive_.back();
    alive_[static_cast<size_t>(pos)] = moved;
    nodes_[static_cast<size_t>(moved)].alive_pos = pos;
    alive_.pop_back();
    n.alive_pos = -1;
    free_.push_back(id);
    cost_ -= model_.of(n.gate);
}

std::vector<OpGate> GateDag::gates() const {
    // Sorting by level, ties by id, gives a deterministic order in which every gate follows its
    // wire predecessors, since levels climb along each wire.
    std::vector<int32_t> order(alive_);
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        const Node &na = node(a), &nb = node(b);
        return na.level != nb.level ? na.level < nb.level : a < b;
    });
    std::vector<OpGate> out;
    out.reserve(order.size());
    for (int32_t id : order) out.push_back({node(id).gate, node(id).q});
    return out;
}

bool GateDag::match_rule(const Rule &r, int32_t id, Match &m, Scratch &s) const {
    // Pattern qubits start unbound; bind fills m.qubit as gates are matched.
    m.qubit.fill(NO_QUBIT);
    size_t k = r.src.size();
    // Binds pattern gate i to node x: same gate, and every pattern qubit
    // maps to one circuit qubit and no two pattern qubits to the same one.
    auto bind = [&](size_t i, int32_t x) {
        const Node &n = node(x);
        const PatGate &pg = r.src[i];
        if (n.gate != pg.gate) return false;
        for (size_t p = 0; p < pg.arity; ++p) {
            uint32_t &mapped = m.qubit[pg.q[p]];
            if (mapped == n.q[p]) continue;
            if (mapped != NO_QUBIT) return false;
            // Scanning all r.nq entries keeps the pattern-to-circuit qubit mapping one-to-one.
            for (size_t o = 0; o < r.nq; ++o)
                if (m.qubit[o] == n.q[p]) return false;
            mapped = n.q[p];
        }
        m.nodes[i] = x;
        return true;
    };
    // The given node is tried as pattern gate 0; the plan reaches the other gates from it.
    if (!bind(0, id)) return false;
    for (const Step &st : r.plan) {
        const Node &a = node(m.nodes[static_cast<size_t>(st.from)]);
        size_t fp = static_cast<size_t>(st.from_pos);
        // Each step follows one wire of an already bound gate forward or backward; the reached
        // node must carry that wire at the argument position the pattern expects.
        int32_t x = st.forward ? a.next[fp] : a.prev[fp];
        if (x < 0 || node(x).q[static_cast<size_t>(st.to_pos)] != a.q[fp]) return false;
        if (!bind(static_cast<size_t>(st.to), x)) return false;
    }
    // Every wire of the pattern joins immediate neighbours in the circuit
    // (the plan walked only some of them); distinct gates, distinct nodes.
    for (size_t i = 0; i < k; ++i) {
        const PatGate &pg = r.src[i];
        const Node &n = node(m.nodes[i]);
        for (size_t p = 0; p < pg.arity; ++p)
            if (pg.next[p] != NONE8 && n.next[p] != m.nodes[static_cast<size_t>(pg.next[p])]) return false;
        for (size_t j = 0; j < i; ++j)
            if (m.nodes[j] == m.nodes[i]) return false;
    }
    // Convexity is checked only once the wiring matches.
    return convex(r, m, s);
}

// No path leaves the matched gates and comes back: otherwise the gates in
// between would have to run both before and after the replacement. A path
// only climbs levels, so the search stops at the highest matched level.
bool GateDag::convex(const Rule &r, const Match &m, Scratch &s) const {
    size_t k = r.src.size();
    // A single gate is always convex.
    if (k == 1) return true;
    // Marks compare against a per-call stamp, so bumping the stamp invalidates old marks without
    // clearing; when the stamp wraps to zero the array is cleared once.
    if (s.mark.size() < nodes_.size()) s.mark.resize(nodes_.size(), 0);
    if (++s.stamp == 0) {
        std::fill(s.mark.begin(), s.mark.end(), 0);
        s.stamp = 1;
    }
    auto in_match = [&](int32_t x) {
        for (size_t i = 0; i < k; ++i)
            if (m.nodes[i] == x) return true;
        return false;
    };
    int64_t top = 0;
    // A node outside the match at or above top cannot lead back into it, since its successors only
    // climb higher than every matched level.
    for (size_t i = 0; i < k; ++i) top = std::max(top, node(m.nodes[i]).level);
    s.stack.clear();
    for (size_t i = 0; i < k; ++i) {
        const Node &n = node(m.nodes[i]);
        for (size_t p = 0; p < n.arity; ++p) {
            int32_t x = n.next[p];
            // The seeds are the outside successors of matched gates below top, each pushed once.
            if (x >= 0 && !in_match(x) && node(x).level < top && s.mark[static_cast<size_t>(x)] != s.stamp) {
                s.mark[static_cast<size_t>(x)] = s.stamp;
                s.stack.push_back(x);
            }
        }
    }
    while (!s.stack.empty()) {
        const Node &n = node(s.stack.back());
        s.stack.pop_back();
        for (size_t p = 0; p < n.arity; ++p) {
            int32_t y = n.next[p];
            if (y < 0) continue;
            // Reaching a matched gate from outside means a path left the match and came back.
            if (in_match(y)) return false;
            if (node(y).level < top && s.mark[static_cast<size_t>(y)] != s.stamp) {
                s.mark[static_cast<size_t>(y)] = s.stamp;
                s.stack.push_back(y);
            }
        }
    }
    return true;
}

void GateDag::apply(const RuleSet &rules, const Match &m, std::vector<int32_t> &touched) {
    const Rule &r = rules.rules()[m.rule];
    // The wire ends around the match, per pattern qubit.
    std::array<int32_t, MAX_PQUBITS> before{}, after{}, last{};
    for (size_t p = 0; p < r.nq; ++p) {
        auto [fi, fp] = r.first[p];
        auto [li, lp] = r.last[p];
        before[p] = node(m.nodes[static_cast<size_t>(fi)]).prev[static_cast<size_t>(fp)];
        after[p] = node(m.nodes[static_cast<size_t>(li)]).next[static_cast<size_t>(lp)];
        last[p] = before[p];
    }
    // The matched nodes are freed before the replacement is built, so make_node may reuse their
    // ids; their links were already read above.
    for (size_t i = 0; i < r.src.size(); ++i) kill(m.nodes[i]);
    auto link_next = [&](int32_t from, uint32_t wire, int32_t to) {
        if (from < 0) return;
        Node &f = nodes_[static_cast<size_t>(from)];
        f.next[static_cast<size_t>(f.pos_of(wire))] = to;
    };
    for (Instr32 ins : r.dst) {
        int32_t id = make_node();
        Node &n = nodes_[static_cast<size_t>(id)];
        n.gate = ins.gate;
        n.arity = static_cast<uint8_t>(ins.qargs.len());
        int64_t level = 0;
        for (size_t p = 0; p < n.arity; ++p) {
            uint8_t pq = ins.qargs.q[p];
            uint32_t wire = m.qubit[pq];
            n.q[p] = wire;
            n.prev[p] = last[pq];
            if (last[pq] >= 0) level = std::max(level, node(last[pq]).level);
        }
        n.level = level + 1;
        // Each wire's current end now points forward to the new node, which becomes the new end.
        for (size_t p = 0; p < n.arity; ++p) {
            uint8_t pq = ins.qargs.q[p];
            link_next(last[pq], m.qubit[pq], id);
            last[pq] = id;
        }
        cost_ += model_.of(ins.gate);
        // touched receives the new nodes and, below, the neighbours before and after the match; a
        // two-qubit neighbour can appear twice.
        touched.push_back(id);
    }
    for (size_t p = 0; p < r.nq; ++p) {
        if (before[p] >= 0) touched.push_back(before[p]);
        if (after[p] >= 0) touched.push_back(after[p]);
    }
    // Closes each wire: last (still before if no replacement gate uses that qubit) links to after.
    // If after's level is no longer above its new predecessor's, levels are raised from there;
    // with no predecessor the requirement is 1.
    for (size_t p = 0; p < r.nq; ++p) {
        uint32_t wire = m.qubit[p];
        link_next(last[p], wire, after[p]);
        if (after[p] >= 0) {
            Node &a = nodes_[static_cast<size_t>(after[p])];
            a.prev[static_cast<size_t>(a.pos_of(wire))] = last[p];
            int64_t need = (last[p] >= 0 ? node(last[p]).level : 0) + 1;
            if (a.level < need) raise_levels(after[p], need);
        }
    }
}

// Pushes levels up along the wires until every wire climbs again.
void GateDag::raise_levels(int32_t from, int64_t level) {
    // Work list of (node, needed level); a node already high enough stops the spread, so only the
    // affected successors are visited. Example: raising a node to 5 pushes each of its successors
    // with need 6.
    std::vector<std::pair<int32_t, int64_t>> work{{from, level}};
    while (!work.empty()) {
        auto [id, need] = work.back();
        work.pop_back();
        Node &n = nodes_[static_cast<size_t>(id)];
        if (n.level >= need) continue;
        n.level = need;
        for (size_t p = 0; p < n.arity; ++p)
            if (n.next[p] >= 0) work.push_back({n.next[p], need + 1});
    }
}

}  // namespace larkspan::optimize

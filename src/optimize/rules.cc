#include "optimize/rules.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <sstream>

#include "exact/verify.h"
#include "state/state_vec.h"
#include "utils/fmt_join.h"

namespace larkspan::optimize {

namespace {

// The operator of a circuit on n qubits, column by column.
std::vector<Complex> unitary(const std::vector<Instr32> &c, size_t n) {
    size_t dim = size_t{1} << n;
    std::vector<Complex> u;
    u.reserve(dim * dim);
    for (size_t b = 0; b < dim; ++b) {
        StateVec s = StateVec::zeros(n);
        s.set(b, Complex(1.0, 0.0));
        for (Instr32 i : c) s.apply(i);
        for (size_t r = 0; r < dim; ++r) u.push_back(s.at(r));
    }
    return u;
}

// Equal up to a global phase, to well within double rounding of a few gates.
bool same_operator(const std::vector<Complex> &a, const std::vector<Complex> &b) {
    size_t k = 0;
    for (size_t i = 1; i < a.size(); ++i)
        if (std::abs(a[i]) > std::abs(a[k])) k = i;
    if (std::abs(a[k]) < 1e-6 || std::abs(b[k]) < 1e-6) return false;
    Complex phase = b[k] / a[k];
    if (std::abs(std::abs(phase) - 1.0) > 1e-9) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] * phase - b[i]) > 1e-9) return false;
    return true;
}

// Exactly where the gates allow (built-in and symbolic gates, the latter for
// every angle), else numerically with a rigorous bound; only a proven rule is
// kept. A rule too large for the exact arithmetic falls back to comparing
// unitaries in double precision, unless it has symbolic gates: their
// registered matrices are one angle only, so such a rule is dropped.
bool sound(const std::vector<Instr32> &src, const std::vector<Instr32> &dst, uint8_t nq) {
    Permut32 id = Permut32::identity(nq);
    exact::CircuitView sides[2] = {{src, id}, {dst, id}};
    exact::Verdict v = exact::verify_equal(sides, nq);
    if (v.outcome != exact::Outcome::undecided) return v.holds();
    for (const auto *side : {&src, &dst})
        for (Instr32 i : *side)
            if (i.gate.symbolic()) return false;
    return same_operator(unitary(src, nq), unitary(dst, nq));
}

Cost cost_of(const std::vector<Instr32> &c, CostModel cost) {
    Cost sum;
    for (Instr32 i : c) sum += cost.of(i.gate);
    return sum;
}

// Pattern qubits numbered by first use on the left side; nothing when the
// right side uses a qubit the left side does not, or a qubit is out of range.
bool relabel(std::vector<Instr32> &src, std::vector<Instr32> &dst, uint8_t &nq) {
    std::array<uint8_t, 256> to{};
    to.fill(QArgs16::ABSENT);
    nq = 0;
    for (Instr32 &i : src)
        for (size_t p = 0; p < i.qargs.len(); ++p) {
            uint8_t &t = to[i.qargs.q[p]];
            if (t == QArgs16::ABSENT) {
                if (nq == MAX_PQUBITS) return false;
                t = nq++;
            }
            i.qargs.q[p] = t;
        }
    for (Instr32 &i : dst)
        for (size_t p = 0; p < i.qargs.len(); ++p) {
            uint8_t t = to[i.qargs.q[p]];
            if (t == QArgs16::ABSENT) return false;
            i.qargs.q[p] = t;
        }
    return true;
}

// The left side's wires, and a walk from src[0] reaching every gate; false
// when some gate cannot be reached along wires.
bool build_pattern(const std::vector<Instr32> &src, Rule &r) {
    size_t k = src.size();
    std::array<std::array<int8_t, 2>, MAX_PATTERN> prev{}, prev_pos{};
    for (auto &f : r.first) f = {NONE8, NONE8};
    for (auto &l : r.last) l = {NONE8, NONE8};
    r.src.resize(k);
    for (size_t i = 0; i < k; ++i) {
        PatGate &g = r.src[i];
        g.gate = src[i].gate;
        g.arity = static_cast<uint8_t>(src[i].qargs.len());
        prev[i] = prev_pos[i] = {NONE8, NONE8};
        for (uint8_t p = 0; p < g.arity; ++p) {
            uint8_t q = src[i].qargs.q[p];
            g.q[p] = q;
            auto me = std::array<int8_t, 2>{static_cast<int8_t>(i), static_cast<int8_t>(p)};
            if (r.last[q][0] == NONE8) {
                r.first[q] = me;
            } else {
                auto [j, jp] = r.last[q];
                r.src[j].next[jp] = me[0];
                r.src[j].next_pos[jp] = me[1];
                prev[i][p] = j;
                prev_pos[i][p] = jp;
            }
            r.last[q] = me;
        }
    }
    std::array<bool, MAX_PATTERN> seen{};
    std::vector<int8_t> queue{0};
    seen[0] = true;
    for (size_t h = 0; h < queue.size(); ++h) {
        int8_t a = queue[h];
        for (int8_t p = 0; p < r.src[a].arity; ++p) {
            auto visit = [&](int8_t b, int8_t bp, bool fwd) {
                if (b == NONE8 || seen[b]) return;
                seen[b] = true;
                queue.push_back(b);
                r.plan.push_back({a, p, b, bp, fwd});
            };
            visit(r.src[a].next[p], r.src[a].next_pos[p], true);
            visit(prev[a][p], prev_pos[a][p], false);
        }
    }
    return queue.size() == k;
}

}  // namespace

std::string Rule::str() const {
    std::vector<Instr32> left;
    for (const PatGate &g : src)
        left.push_back(g.arity == 2 ? Instr32(g.gate, g.q[0], g.q[1]) : Instr32(g.gate, g.q[0]));
    std::ostringstream os;
    os << fjoin(" ", left) << " -> " << fjoin(" ", dst);
    return os.str();
}

RuleSet RuleSet::from_eccs(const std::vector<const ECCs *> &all, CostModel cost, int64_t max_worse) {
    RuleSet set;
    auto know = [&](Gate16 g) {
        if (g.idx >= set.known_.size()) set.known_.resize(g.idx + 1u, false);
        if (!set.known_[g.idx]) set.gates_.push_back(g);
        set.known_[g.idx] = true;
    };
    for (const ECCs *eccs : all) {
        for (const ECC &ecc : eccs->eccs) {
            ++set.stats_.classes;
            for (const auto &m : ecc.members)
                for (Instr32 i : m.first) know(i.gate);
            for (size_t a = 0; a < ecc.members.size(); ++a) {
                const auto &[left, lperm] = ecc.members[a];
                if (left.empty() || left.size() > MAX_PATTERN) continue;
                for (size_t b = 0; b < ecc.members.size(); ++b) {
                    const auto &[right, rperm] = ecc.members[b];
                    if (a == b || left == right) continue;
                    Cost delta = cost_of(right, cost) - cost_of(left, cost);
                    if (delta.primary > 0 || (delta.primary == 0 && delta.total > max_worse)) continue;
                    if (lperm != rperm) {
                        ++set.stats_.permuted;
                        continue;
                    }
                    Rule r;
                    std::vector<Instr32> src = left;
                    r.dst = right;
                    if (!relabel(src, r.dst, r.nq)) {
                        ++set.stats_.extra_qubits;
                        continue;
                    }
                    if (!build_pattern(src, r)) {
                        ++set.stats_.disconnected;
                        continue;
                    }
                    if (!sound(src, r.dst, r.nq)) {
                        ++set.stats_.unsound;
                        continue;
                    }
                    r.delta = delta;
                    set.rules_.push_back(std::move(r));
                }
            }
        }
    }
    set.stats_.rules = set.rules_.size();
    set.index();
    return set;
}

void RuleSet::index() {
    // Best rules first within every group: the greedy pass takes the first
    // improving match it finds.
    std::vector<uint32_t> order(rules_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return rules_[a].delta < rules_[b].delta; });
    for (uint32_t i : order) {
        const Rule &r = rules_[i];
        max_pattern_ = std::max(max_pattern_, r.src.size());
        Gate16 g = r.src[0].gate;
        if (g.idx >= by_anchor_.size()) by_anchor_.resize(g.idx + 1u);
        auto &groups = by_anchor_[g.idx];
        bool has = !r.plan.empty();
        Step s = has ? r.plan[0] : Step{};
        Gate16 to = has ? r.src[s.to].gate : Gate16{};
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group &gr) {
            return gr.has_step == has && (!has || (gr.step == s && gr.to_gate == to));
        });
        if (it == groups.end()) it = groups.insert(groups.end(), Group{has, s, to, {}});
        it->rules.push_back(i);
    }
}

}  // namespace larkspan::optimize

/*
 * Finds and exports a proof graph for an identity the prover derives. prove() pops states shortest
 * first from a heap, and expand() asks the prover for each state's rewrite pairs, entering both
 * members of a pair as leaves or as waiting states whose notify lists point back at the expanded
 * state. notify() then settles every target whose two sources are proved and passes the proof
 * onward through its waiters. The table, keyed by circuit hash, holds all of this state: prove()
 * must fill it before export_proof() reads the ProofResult links back from the goal. The free
 * export_proof() first runs the prover's own search, whose visited states become the filter.
 */
#include "prover/proof.h"

#include <algorithm>
#include <cstdio>

#include "utils/fatal.h"
#include "utils/io_error.h"
#include "utils/progress.h"

namespace larkspan {

namespace {

// Saturating subtraction: sub_sat(3, 5) is 0, so a state longer than the size budget gets an
// additional size of 0 rather than a wrapped-around huge one.
size_t sub_sat(size_t a, size_t b) { return a > b ? a - b : 0; }

// Built by appending: GCC 12 warns falsely about "(" + std::string.
std::string hash_pair_debug(const HashPair &p) {
    std::string s = "(";
    s += std::to_string(p.first);
    s += ", ";
    s += std::to_string(p.second);
    s += ')';
    return s;
}

std::string hex(uint64_t v) {
    // Sixteen hex digits cover any 64-bit value, plus one byte for the terminator.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

[[noreturn]] void fatal_no_entry(uint64_t key) {
    fatal("proof tracker: no entry for the identity with hash " + std::to_string(key));
}

}  // namespace

// ---------------------------------------------------------------- values

std::string ProofFuture::debug() const {
    if (const auto *r = std::get_if<ProofResult>(&state))
        return r->from ? "Result(Some(" + hash_pair_debug(*r->from) + "))" : "Result(None)";
    const auto &w = std::get<ProofWaiting>(state);
    std::string s = std::string("Waiting { expanded: ") + (w.expanded ? "true" : "false") + ", notify: [";
    for (size_t i = 0; i < w.notify.size(); ++i) {
        if (i) s += ", ";
        s += hash_pair_debug(w.notify[i]);
    }
    return s + "] }";
}

std::string Proof::str() const {
    std::string s;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto &[id, deps] = entries[i];
        s += std::to_string(i) + ": " + id.str() + " <- ";
        s += deps ? std::to_string(deps->first) + ", " + std::to_string(deps->second) : "ASSUME";
        s += '\n';
    }
    return s;
}

// ---------------------------------------------------------------- table access

const HashTable64<IdentityCirc, ProofFuture>::Entry &ProofTracker::entry(uint64_t key) const {
    const auto *e = table_.address(key);
    if (!e) fatal_no_entry(key);
    return *e;
}

HashTable64<IdentityCirc, ProofFuture>::Entry &ProofTracker::entry_mut(uint64_t key) {
    auto *e = table_.address_mut(key);
    if (!e) fatal_no_entry(key);
    return *e;
}

bool ProofTracker::wait(const IdentityCirc &identity, HashPair pair) {
    // An identity without an entry gets a fresh, unexpanded waiting future. An already proved one
    // takes no waiter and returns false, because the caller's own notify() settles that pair.
    auto &e = table_.address_or(identity.hash_value(), [&] { return std::pair(identity, ProofFuture{}); });
    auto *w = std::get_if<ProofWaiting>(&e.second.state);
    if (!w) return false;
    w->notify.push_back(pair);
    // True for every wait on a state that has not been expanded yet, so one state can be queued
    // several times; expand() ignores the repeats.
    return !w->expanded;
}

bool ProofTracker::settle(uint64_t a, uint64_t b, uint64_t target, std::vector<HashPair> &taken) {
    // A source with no entry counts as unproved.
    for (uint64_t source : {a, b}) {
        const auto *e = table_.address(source);
        if (!e || !e->second.is_result()) return false;
    }
    auto *t = table_.address_mut(target);
    // A target that is already proved keeps its first derivation, which also stops notify() from
    // walking past it again.
    if (!t || t->second.is_result()) return false;
    // The waiters are moved out first, because assigning the result destroys the ProofWaiting that
    // holds them.
    taken = std::move(std::get<ProofWaiting>(t->second.state).notify);
    t->second.state = ProofResult{HashPair(a, b)};
    return true;
}

// A proof passes along chains of waiting identities that may be thousands
// deep: the chain is walked with an explicit stack, in the depth-first order
// of a recursive walk (each newly proved identity notifies its waiters before
// the next waiter of the identity that proved it).
bool ProofTracker::notify(uint64_t a, uint64_t b, uint64_t target) {
    struct Frame {
        uint64_t proved;
        std::vector<HashPair> waiters;
        size_t next = 0;
    };
    std::vector<HashPair> taken;
    if (!settle(a, b, target, taken)) return false;
    std::vector<Frame> stack;
    stack.push_back({target, std::move(taken)});
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next == f.waiters.size()) {
            stack.pop_back();
            continue;
        }
        // Now that f.proved holds, try to prove next from it and other.
        auto [other, next] = f.waiters[f.next++];
        // push_back below may reallocate the stack and leave f dangling.
        uint64_t proved = f.proved;  // f may move when the stack grows
        std::vector<HashPair> more;
        if (settle(proved, other, next, more)) stack.push_back({next, std::move(more)});
    }
    return true;
}

bool ProofTracker::check_reach(uint64_t from, uint64_t to, std::unordered_set<uint64_t> &visited) const {
    // Depth-first over notify targets. Because visited is shared with the caller, each identity is
    // expanded at most once per question.
    std::vector<uint64_t> stack{from};
    while (!stack.empty()) {
        uint64_t x = stack.back();
        stack.pop_back();
        if (x == to) return true;
        const auto *e = table_.address(x);
        if (!e) continue;
        const auto *w = std::get_if<ProofWaiting>(&e->second.state);
        if (!w) continue;
        for (const auto &[other, target] : w->notify)
            if (visited.insert(target).second) stack.push_back(target);
    }
    return false;
}

bool ProofTracker::prune(uint64_t key, uint64_t goal) const {
    // Seeding visited with key keeps the walk from re-entering its start. key == goal answers true
    // at once.
    std::unordered_set<uint64_t> visited{key};
    return check_reach(key, goal, visited);
}

// ---------------------------------------------------------------- search

void ProofTracker::expand(uint64_t key, const IdentityProver &prover, size_t max_size, const IdentitySet &filter,
                          std::vector<HeapItem> &heap) {
    auto &e = entry_mut(key);
    auto *w = std::get_if<ProofWaiting>(&e.second.state);
    // A repeated queue entry, or a state already proved, is expanded only once.
    if (!w || w->expanded) return;
    w->expanded = true;
    IdentityCirc id = e.first;  // the entry may be replaced below
    // A rule identity may be longer than the size budget; its rewrites then
    // may not grow it at all.
    std::vector<TransitionPair> pairs = prover.par_transition_pairs(id, sub_sat(max_size, id.len()));
    // Only the empty identity, proved identities and states the prover's own search visited may
    // appear in a proof.
    auto usable = [&](const IdentityCirc &x) {
        return x.circ.is_empty() || prover.proved.contains(x) || filter.contains(x);
    };
    for (const TransitionPair &pair : pairs) {
        if (!usable(pair.new_id) || !usable(pair.rule)) continue;
        uint64_t h1 = pair.new_id.hash_value(), h2 = pair.rule.hash_value();
        // The waiting pair means: once x is proved, try to prove key from x and the other member.
        auto enter = [&](const IdentityCirc &x, uint64_t hx, HashPair waiting, const char *assertion) {
            if (is_leaf(x)) {
                table_.insert(x, ProofFuture{ProofResult{}});
            } else if (wait(x, waiting)) {
                // A rewrite giving back the state itself would make it wait on itself.
                if (hx == key) fatal(assertion);
                heap.push_back({x.len(), hx});
                std::push_heap(heap.begin(), heap.end());
            }
        };
        enter(pair.new_id, h1, {h2, key}, "assertion failed: id1hash != key");
        enter(pair.rule, h2, {h1, key}, "assertion failed: id2hash != key");
        // The first pair that proves the state right away ends the loop; its remaining pairs are
        // not needed.
        if (notify(h1, h2, key)) break;
    }
}

bool ProofTracker::prove(const IdentityCirc &goal, const IdentityProver &prover, size_t additional_size,
                         size_t count_limit, const IdentitySet &filter, const Lines &lines) {
    // Must be set before is_leaf() is first called below.
    assumed_ = IdentitySet(prover.assume.begin(), prover.assume.end());
    if (is_leaf(goal)) {
        table_.insert(goal, ProofFuture{ProofResult{}});
        return true;
    }
    uint64_t h0 = goal.hash_value();
    std::vector<HeapItem> heap{{goal.len(), h0}};
    table_.insert(goal, ProofFuture{});
    // Saturates instead of wrapping when additional_size is near SIZE_MAX.
    size_t max_size = goal.len() > SIZE_MAX - additional_size ? SIZE_MAX : goal.len() + additional_size;
    size_t counter = 0;
    while (!heap.empty()) {
        poll_interrupt();
        std::pop_heap(heap.begin(), heap.end());
        HeapItem item = heap.back();
        heap.pop_back();
        // The count is of table entries, which expand() grows with every new identity it enters.
        if (count_limit < table_.size()) {
            lines("Proof search exceeded limit of " + std::to_string(count_limit) + " states.\n");
            return false;
        }
        // A state whose notify chains no longer reach the goal cannot help prove it and is dropped
        // unexpanded. This happens, for example, when the state it fed was proved another way and
        // its waiters were taken.
        if (prune(item.hash, h0)) {
            // Progress is reported every 50th expanded state.
            if (counter % 50 == 0)
                lines("Exploring " + hex(item.hash) + " " + std::to_string(item.len) + " " +
                      entry(item.hash).first.str() + " (" + std::to_string(heap.size()) + " queued)\n");
            expand(item.hash, prover, max_size, filter, heap);
            ++counter;
        }
        // Checked after each pop, so the search stops as soon as the goal holds a result.
        if (entry(h0).second.is_result()) return true;
    }
    return false;
}

// ---------------------------------------------------------------- export

// Numbers the graph in depth-first pre-order from the goal with an explicit
// stack (proof chains may be thousands deep): an identity is numbered when
// first reached, then its first dependency's subgraph, then its second's.
Proof ProofTracker::export_proof(uint64_t goal) const {
    std::unordered_map<uint64_t, size_t> index;
    std::vector<uint64_t> order;
    auto number = [&](uint64_t key) {
        index.emplace(key, order.size());
        order.push_back(key);
    };
    struct Frame {
        uint64_t key;
        int done = 0;  // dependencies handled so far
    };
    number(goal);
    std::vector<Frame> stack{{goal}};
    while (!stack.empty()) {
        Frame &f = stack.back();
        const auto *r = std::get_if<ProofResult>(&entry(f.key).second.state);
        // A leaf (a result without from), a frame with both dependencies handled, or a state still
        // waiting is popped here. A waiting state is reported in the second loop.
        if (!r || !r->from || f.done == 2) {
            stack.pop_back();
            continue;
        }
        // The first visit takes the first dependency and the second visit takes the second. For
        // example, a goal from (a, b) with a from leaves (c, d) numbers goal 0, a 1, c 2, d 3, b
        // 4.
        uint64_t dep = f.done++ == 0 ? r->from->first : r->from->second;
        // Shared subproofs are numbered once, so the exported graph stays a DAG.
        if (!index.contains(dep)) {
            number(dep);
            stack.push_back({dep});
        }
    }

    auto position = [&](uint64_t key) {
        auto it = index.find(key);
        if (it == index.end()) fatal("no entry found for key");
        return it->second;
    };
    Proof proof;
    proof.entries.reserve(order.size());
    for (uint64_t key : order) {
        const auto &[id, future] = entry(key);
        const auto *r = std::get_if<ProofResult>(&future.state);
        // A reached identity that is still waiting means the links are inconsistent; its debug
        // form is printed in the fatal message.
        if (!r) {
            std::string msg = "(";
            msg += id.debug();
            msg += ", ";
            msg += future.debug();
            msg += ')';
            fatal(msg);
        }
        ProofDeps deps;
        if (r->from) deps.emplace(position(r->from->first), position(r->from->second));
        proof.entries.emplace_back(id, deps);
    }
    return proof;
}

std::optional<Proof> export_proof(const IdentityProver &prover, const IdentityCirc &identity,
                                  size_t additional_size, size_t count_limit, const ProofTracker::Lines &lines) {
    auto [result, visited] = prover.prove_identity_with_visited(identity, additional_size, count_limit);
    // A non-null result is the identity the prover could not derive, so there is no proof.
    if (result) return std::nullopt;
    ProofTracker tracker;
    // The prover's visited states become the filter that expand() uses.
    if (!tracker.prove(identity, prover, additional_size, count_limit, visited, lines)) {
        if (tracker.table().size() > count_limit) fatal("Failed to export proof for proved identity");
        // Within the limits the search answered through proved identities
        // whose own derivation is missing: a proved set that was not built
        // by this prover (a file edited by hand) or outgrows the size limit.
        throw DataError("Failed to export proof: " + identity.str() +
                        " is derivable only through proved identities without a derivation from the assumptions "
                        "within the limits");
    }
    // The goal is always entry 0.
    return tracker.export_proof(identity.hash_value());
}

}  // namespace larkspan

#include "prover/prover.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <string>

#include "circ/gate.h"
#include "search/ecc.h"
#include "utils/fatal.h"
#include "utils/pool.h"

namespace larkspan {

// The one place where identities from outside the prover's own rewriting are
// checked: the class identities of a build, and the identity a search starts
// from (once it has a rewrite to follow). Everything derived from checked
// identities by rewriting with proven rules is an identity by construction.
void check_external_identity(const IdentityCirc &identity) { identity.check(); }

// ---------------------------------------------------------------- rule cache

const std::vector<HashedIdentity> &RuleCache::rule_identities(const Circ &key, const std::vector<Circ> &circs) const {
    {
        std::shared_lock lock(mu_);
        if (auto it = by_list_.find(&circs); it != by_list_.end()) return it->second;
    }
    Circ key_reversed = key.inverse();
    std::vector<HashedIdentity> ids;
    ids.reserve(circs.size());
    for (const Circ &c : circs) ids.emplace_back((c + key_reversed).rotate_representative_unchecked());
    std::unique_lock lock(mu_);
    // Another thread may have been first; either result is the same. Elements
    // of the map keep their address when it grows.
    return by_list_.try_emplace(&circs, std::move(ids)).first->second;
}

uint64_t RuleCache::next_id() {
    static std::atomic<uint64_t> next{0};
    return ++next;
}

// What one thread needs to apply rules, kept from call to call: the memo of
// the rules of pieces, the buffer of the current split, the rest relabelled
// like the piece, and each rewrite's joined circuit.
struct RuleScratch {
    uint64_t owner = 0;  // the id of the rule cache whose pieces `rules` holds
    PieceMemo rules;
    std::vector<Instr32> work;  // the split's buffer
    Circ rest_relabelled, joined;

    // Not inlined: the compiler would otherwise propagate the thread-local
    // address into the rule applications and look it up at every use.
    [[gnu::noinline]] static RuleScratch &here() {
        thread_local RuleScratch scratch;
        return scratch;
    }
};

PieceRule RuleCache::piece_rule(RuleScratch &memo, std::span<const Instr32> piece, Permut32 perm,
                                const RuleMap &rules) const {
    if (memo.owner != id_) {
        memo.rules.clear();
        memo.owner = id_;
    }
    uint64_t h = PieceMemo::hash(piece, perm);
    if (const PieceRule *known = memo.rules.find(piece, perm, h)) return *known;
    PieceRule r;
    Circ c;
    c.instrs.assign(piece.begin(), piece.end());
    c.perm = perm;
    auto [rep, p] = c.representative_with_perm();
    if (auto it = rules.find(rep); it != rules.end()) {
        r.key = &it->first;
        r.circs = &it->second;
        r.rules = &rule_identities(it->first, it->second);
        r.p = p;
    }
    memo.rules.insert(piece, perm, h, r);
    return r;
}

uint64_t RuleCache::gate_summary(Gate16 gate) {
    // splitmix64 of the handle: sums of such words rarely collide.
    uint64_t z = gate.idx + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void RuleCache::index_keys(const RuleMap &rules) const {
    // Every rule application asks: once indexed, no lock is taken.
    if (indexed_.load(std::memory_order_acquire)) return;
    {
        std::shared_lock lock(mu_);
        if (longest_) return;
    }
    size_t n = 0;
    std::vector<uint64_t> summaries;
    for (const auto &[key, circs] : rules) {
        n = std::max(n, key.len());
        uint64_t sum = 0;
        for (Instr32 i : key.instrs) sum += gate_summary(i.gate);
        summaries.push_back(sum);
    }
    SummarySet set(summaries);
    std::unique_lock lock(mu_);
    if (longest_) return;
    summaries_ = std::move(set);
    longest_ = n;
    indexed_.store(true, std::memory_order_release);
}

size_t RuleCache::longest_key(const RuleMap &rules) const {
    index_keys(rules);
    return *longest_;
}

const SummarySet &RuleCache::key_summaries(const RuleMap &rules) const {
    index_keys(rules);
    return summaries_;
}

namespace {

// Limits come from Python as full machine words: lengths saturate instead of
// wrapping around.
size_t add_sat(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// The breadth-first frontier of one search: one first-in first-out list per
// length at or above the starting length, shortest served first. The lists
// are made as lengths occur, so a huge additional size costs nothing.
class LengthQueues {
  public:
    explicit LengthQueues(size_t min_size) : min_size_(min_size) {}

    void push(IdentityCirc id) {
        size_t k = id.len() - min_size_;
        if (k >= lists_.size()) lists_.resize(k + 1);
        lists_[k].push_back(std::move(id));
    }

    // f(state) for the first n states in pop order.
    template <class F>
    void peek(size_t n, F &&f) const {
        for (const auto &l : lists_)
            for (const IdentityCirc &id : l) {
                if (n == 0) return;
                f(id);
                --n;
            }
    }

    std::optional<IdentityCirc> pop() {
        for (auto &l : lists_)
            if (!l.empty()) {
                IdentityCirc id = std::move(l.front());
                l.pop_front();
                return id;
            }
        return std::nullopt;
    }

  private:
    size_t min_size_;
    std::vector<std::deque<IdentityCirc>> lists_;
};

// The selections of one identity, the gate summary of each of its
// instructions (summed per selection by may_have_rule), the keys' summaries
// and the permutation of its pieces, worked out once.
struct Splits {
    SubcircuitSplitter splitter;
    std::array<uint64_t, MAX_SPLIT_LEN> summaries{};  // the splitter selects none beyond
    const SummarySet &key_summaries;
    Permut32 piece_perm;

    Splits(const IdentityProver &prover, const IdentityCirc &identity, size_t budget, size_t max_gates)
        : splitter(identity, budget, max_gates),
          key_summaries(prover.rule_cache.key_summaries(prover.circ_map)),
          piece_perm(Permut32::identity(identity.circ.perm.len())) {
        size_t n = std::min(identity.len(), MAX_SPLIT_LEN);
        for (size_t k = 0; k < n; ++k) summaries[k] = RuleCache::gate_summary(identity.circ.instrs[k].gate);
    }
};

// Whether selection s may have a rule: its gates are those of some key. A
// cut-out piece keeps the selected gates (relabelled), and so does its
// canonical form unless swaps vanish from it (identities holding swaps are
// not filtered).
bool may_have_rule(const Splits &splits, size_t s) {
    if (splits.splitter.holds_swaps()) return true;
    uint64_t sum = 0;
    for (uint64_t rest = splits.splitter.selection(s); rest; rest &= rest - 1)
        sum += splits.summaries[static_cast<size_t>(std::countr_zero(rest))];
    return splits.key_summaries.contains(sum);
}

// Calls emit(c, rule, c2_permuted) for every circuit c of the rule that
// matches the piece selection s cuts out, in list order, skipping circuits
// longer than the piece plus the additional size; rule is the identity c
// forms with the inverse of the piece, c2_permuted() the rest of the
// identity relabelled like the piece (worked out on first use).
template <class Emit>
void for_each_rewrite(const IdentityProver &prover, const Splits &splits, size_t s, size_t additional_size,
                      RuleScratch &scratch, Emit &&emit) {
    if (!may_have_rule(splits, s)) return;
    const SubcircuitSplitter &splitter = splits.splitter;
    std::optional<SubcircuitSplitter::Parts> parts = splitter.split_into(s, scratch.work);
    if (!parts) return;
    Permut32 perm = splitter.circuit().circ.perm;
    PieceRule r = prover.rule_cache.piece_rule(scratch, parts->piece, splits.piece_perm, prover.circ_map);
    if (!r.key) return;
    bool relabelled = false;
    auto c2 = [&]() -> const Circ & {
        // The rest fits its permutation and r.p comes from a canonical form:
        // no check of make and permut could fail.
        if (!relabelled) Circ::permut_into(parts->rest, perm, r.p, scratch.rest_relabelled);
        relabelled = true;
        return scratch.rest_relabelled;
    };
    size_t bound = add_sat(r.key->len(), additional_size);
    for (size_t k = 0; k < r.circs->size(); ++k)
        if ((*r.circs)[k].len() <= bound) emit((*r.circs)[k], (*r.rules)[k], c2);
}

// a + b into `out` (its buffer reused). Unlike operator+ it leaves the
// checks of a well-formed circuit to the canonical form, which makes them
// (and takes its general path) where they could fail.
const Circ &joined(const Circ &a, const Circ &b, Circ &out) {
    auto [pa, pb] = a.perm.coordinate_permute(b.perm);
    Permut32 pa_inv = pa.inv();
    out.instrs.assign(a.instrs.begin(), a.instrs.end());
    for (Instr32 i : b.instrs) out.instrs.push_back(i.apply_permutation(pa_inv));
    out.perm = pb * pa;
    return out;
}

// Appends the admitted rewrites that selection s of the splitter yields to
// `out`. Rewriting a proven identity by a proven rule gives an identity: no
// check needed.
void append_admitted(const IdentityProver &prover, const Splits &splits, size_t s, size_t additional_size,
                     RuleScratch &scratch, std::vector<IdentityCirc> &out) {
    for_each_rewrite(prover, splits, s, additional_size, scratch,
                     [&](const Circ &c, const HashedIdentity &rule, auto &c2_permuted) {
                         if (prover.proved.contains(rule))
                             out.push_back(joined(c, c2_permuted(), scratch.joined).rotate_representative_unchecked());
                     });
}

std::vector<IdentityCirc> admitted_rewrites(const IdentityProver &prover, const Splits &splits, size_t s,
                                            size_t additional_size) {
    std::vector<IdentityCirc> out;
    append_admitted(prover, splits, s, additional_size, RuleScratch::here(), out);
    return out;
}

std::vector<TransitionPair> transition_pairs(const IdentityProver &prover, const Splits &splits, size_t s,
                                             size_t additional_size) {
    std::vector<TransitionPair> out;
    for_each_rewrite(prover, splits, s, additional_size, RuleScratch::here(),
                     [&](const Circ &c, const HashedIdentity &rule, auto &c2_permuted) {
                         out.push_back({(c + c2_permuted()).rotate_representative_unchecked(), rule.id});
                     });
    return out;
}

// Selections longer than every rule key find no rule: the splitter leaves
// them out. Swap gates vanish from a piece's canonical form, so an identity
// holding any is split without that bound.
size_t longest_piece(const IdentityProver &prover, const IdentityCirc &identity) {
    for (Instr32 i : identity.circ.instrs)
        if (i.gate == gates::SWAP) return SIZE_MAX;
    return prover.rule_cache.longest_key(prover.circ_map);
}

// Below this many selections (identities of up to six instructions) the
// rewrites of one identity cost less than waking the helper threads.
constexpr size_t PAR_MIN_SELECTIONS = 64;

// f(splits, s) for every selection on the work pool (one task per
// selection: the split, then its rule applications), concatenated in
// selection order.
template <class T, class PerSelection>
std::vector<T> over_selections(const IdentityProver &prover, const IdentityCirc &identity, PerSelection &&f) {
    Splits splits(prover, identity, SIZE_MAX, longest_piece(prover, identity));
    std::vector<std::vector<T>> parts = pool::filter_map(
        splits.splitter.size(),
        [&](size_t s) -> std::optional<std::vector<T>> {
            std::vector<T> r = f(splits, s);
            if (r.empty()) return std::nullopt;
            return r;
        },
        PAR_MIN_SELECTIONS);
    std::vector<T> out;
    for (auto &p : parts)
        for (auto &x : p) out.push_back(std::move(x));
    return out;
}

// A rewrite step examines at most this many connected selections, or the
// count limit if that is larger: identities below 20 instructions have fewer
// selections than this in all, so only longer ones can meet the bound.
constexpr size_t MIN_STEP_BUDGET = size_t{1} << 20;

size_t step_budget(size_t count_limit) { return std::max(count_limit, MIN_STEP_BUDGET); }

// The admitted rewrites on the calling thread, for callers that spread whole
// identities over the pool; nothing when the step needs more than `budget`
// selections.
std::optional<std::vector<IdentityCirc>> apply_rules_here(const IdentityProver &prover,
                                                          const IdentityCirc &identity, size_t additional_size,
                                                          size_t budget) {
    Splits splits(prover, identity, budget, longest_piece(prover, identity));
    if (!splits.splitter.complete()) return std::nullopt;
    std::vector<IdentityCirc> out;
    RuleScratch &scratch = RuleScratch::here();
    for (size_t s = 0; s < splits.splitter.size(); ++s)
        append_admitted(prover, splits, s, additional_size, scratch, out);
    return out;
}

// The rule applications of the states a search is about to expand. The
// prover does not change during a search, so the rewrites of a state are
// the same whenever they are computed: states still queued are computed
// ahead, several at once on the work pool, and looked up when their turn
// comes. Each state's own rewrites are computed on one thread, so a batch
// is one task per state, a grain coarse enough to pay for the threads.
//
// A search that ends early leaves some work unused; batches start with the
// current state alone and double while the search goes on, so short
// searches (most of them) waste nothing. With one thread nothing is
// computed ahead.
class Lookahead {
  public:
    Lookahead(const IdentityProver &prover, size_t max_size, size_t budget)
        : prover_(prover), max_size_(max_size), budget_(budget) {}

    // Nothing when the state's step is too large for the budget.
    std::optional<std::vector<IdentityCirc>> rewrites(const IdentityCirc &cur, const LengthQueues &queue) {
        if (auto it = ready_.find(cur); it != ready_.end()) {
            std::optional<std::vector<IdentityCirc>> r = std::move(it->second);
            ready_.erase(it);
            return r;
        }
        std::vector<const IdentityCirc *> batch{&cur};
        if (pool::threads() > 1)
            queue.peek(batch_ - 1, [&](const IdentityCirc &s) {
                if (!ready_.contains(s)) batch.push_back(&s);
            });
        batch_ = std::min(2 * batch_, MAX_BATCH_PER_THREAD * pool::threads());
        if (batch.size() == 1) return here(cur);
        using Result = std::optional<std::vector<IdentityCirc>>;
        auto results = pool::map_heavy(batch.size(), [&](size_t i) -> std::optional<Result> {
            if (i == 0) return here(*batch[0]);
            // A state computed ahead fails only if the search gets to it:
            // its error is raised then, by computing it again.
            try {
                return here(*batch[i]);
            } catch (...) {
                return std::nullopt;
            }
        });
        for (size_t i = 1; i < batch.size(); ++i)
            if (results[i]) ready_.emplace(*batch[i], std::move(*results[i]));
        return std::move(*results[0]);
    }

  private:
    // Each batch wakes the pool once: large batches pay for that, although
    // a search that ends early leaves more of them unused (two threads, 2
    // qubits h,s,cz,t size 5: 8.2 s at 128 per thread, 11.6 s at 8).
    static constexpr size_t MAX_BATCH_PER_THREAD = 128;

    std::optional<std::vector<IdentityCirc>> here(const IdentityCirc &s) const {
        return apply_rules_here(prover_, s, max_size_ - s.len(), budget_);
    }

    const IdentityProver &prover_;
    size_t max_size_, budget_;
    size_t batch_ = 1;
    std::unordered_map<IdentityCirc, std::optional<std::vector<IdentityCirc>>, CircHash> ready_;
};

// How a search from an identity ended.
struct SearchEnd {
    enum { Shorter, Proved, OverLimit, Exhausted } why;
    std::optional<IdentityCirc> shorter;  // the shorter identity met, for Shorter
};

// The search that adding and proving share: the identities reachable from
// `identity` by admitted rewrites, shortest first and at most
// `additional_size` instructions longer, each recorded in `visited`. It ends
// at the first new identity that is shorter than `identity` or already
// proved, when over_limit() says so after an identity is queued, when a
// state's rewrite step is too large for the count limit (both: not derivable
// within the limits), or when nothing is left to visit.
// States between two reports of a long search's progress.
constexpr size_t REPORT_EVERY = 4096;

template <class OverLimit>
SearchEnd search_rewrites(const IdentityProver &prover, const IdentityCirc &identity, size_t additional_size,
                          size_t count_limit, IdentitySet &visited, OverLimit &&over_limit,
                          Progress &progress = silent_progress()) {
    size_t next_report = REPORT_EVERY;
    size_t min_size = identity.len();
    size_t max_size = add_sat(min_size, additional_size);
    LengthQueues queue(min_size);
    queue.push(identity);
    Lookahead ahead(prover, max_size, step_budget(count_limit));
    bool checked = false;
    while (std::optional<IdentityCirc> cur = queue.pop()) {
        poll_interrupt();
        if (visited.size() >= next_report) {
            progress.working(visited.size());
            next_report = visited.size() + REPORT_EVERY;
        }
        std::optional<std::vector<IdentityCirc>> rewrites = ahead.rewrites(*cur, queue);
        if (!rewrites) return {SearchEnd::OverLimit, std::nullopt};
        if (!checked && !rewrites->empty()) {
            // Everything the search reaches follows from its start.
            check_external_identity(identity);
            checked = true;
        }
        for (IdentityCirc &new_id : *rewrites) {
            if (new_id.len() > max_size) fatal("assertion failed: new_id.len() <= max_size");
            if (!visited.insert(new_id).second) continue;
            if (new_id.len() < min_size) return {SearchEnd::Shorter, std::move(new_id)};
            if (prover.proved.contains(new_id)) return {SearchEnd::Proved, std::nullopt};
            queue.push(std::move(new_id));
            if (over_limit()) return {SearchEnd::OverLimit, std::nullopt};
        }
    }
    return {SearchEnd::Exhausted, std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------- building

namespace {

// What one class contributes: its rules (canonical form of a member -> the
// other members, relabelled into that form's qubits), in member order, and
// its identities.
struct ClassYield {
    std::vector<std::pair<Circ, std::vector<Circ>>> rules;
    std::vector<IdentityCirc> identities;
};

ClassYield class_yield(const ECC &ecc) {
    ClassYield out;
    ECC e = ECC(ecc).simplify_permute();
    const auto &members = e.members;
    for (const auto &[c_i, q_i] : members) {
        auto [c_rep, p] = Circ::new_no_perm(c_i).representative_with_perm();
        Permut32 q_i_inv = q_i.inv();
        std::vector<Circ> circs;
        for (const auto &[c_j, q_j] : members)
            if (c_j != c_i) circs.push_back(Circ::make(c_j, q_i_inv * q_j).permut(p));
        out.rules.emplace_back(std::move(c_rep), std::move(circs));
    }
    Circ initial = Circ::make(members[0].first, members[0].second).inverse();
    for (size_t j = 1; j < members.size(); ++j) {
        // The classes come from random fingerprints: their identities are checked.
        IdentityCirc id = (initial + Circ::make(members[j].first, members[j].second)).rotate_representative_unchecked();
        check_external_identity(id);
        out.identities.push_back(std::move(id));
    }
    return out;
}

// Classes handed to the work pool at a time: some milliseconds of canonical
// forms, and the progress display moves on after each group.
constexpr size_t CLASS_GROUP = 128;

}  // namespace

IdentityProver IdentityProver::build(const ECCs &eccs, Progress &progress) {
    eccs.require_holding();
    progress.note("Building identity prover from " + std::to_string(eccs.len()) + " ECCs\n");
    IdentityProver prover;
    std::vector<IdentityCirc> identities;
    progress.begin(eccs.len());
    // The classes are independent: their canonical forms are computed on the
    // work pool, and merged in class order, as one class after the other would.
    for (size_t first = 0; first < eccs.len(); first += CLASS_GROUP) {
        size_t n = std::min(CLASS_GROUP, eccs.len() - first);
        std::vector<ClassYield> yields = pool::map(
            n, [&](size_t k) { return class_yield(eccs.eccs[first + k]); }, 2);
        for (ClassYield &y : yields) {
            // The last member with a given canonical form wins, over all classes.
            for (auto &[key, circs] : y.rules)
                prover.circ_map.insert_or_assign(std::move(key), std::move(circs));
            for (IdentityCirc &id : y.identities) identities.push_back(std::move(id));
            progress.advance();
        }
    }
    progress.finish();

    std::stable_sort(identities.begin(), identities.end());
    identities.erase(std::unique(identities.begin(), identities.end()), identities.end());

    progress.note("Proving Identities\n");
    progress.begin(identities.size());
    for (const IdentityCirc &id : identities) {
        prover.add_identity(id, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT, progress);
        progress.advance();
    }
    progress.finish();
    return prover;
}

// ---------------------------------------------------------------- adding identities

bool IdentityProver::add_identity(const IdentityCirc &identity, size_t additional_size, size_t count_limit,
                                  Progress &progress) {
    identity.require_identity();
    if (identity.circ.is_empty() || proved.contains(identity)) return false;
    auto [visited, assumed] = add_identity_search(identity, additional_size, count_limit, progress);
    // Every visited state follows from the identity by admitted rewrites.
    proved.merge(visited);
    return assumed;
}

std::pair<IdentitySet, bool> IdentityProver::add_identity_search(const IdentityCirc &identity,
                                                                 size_t additional_size, size_t count_limit,
                                                                 Progress &progress) {
    identity.require_identity();
    IdentitySet visited{identity};
    size_t queued = 0;
    SearchEnd end =
        search_rewrites(*this, identity, additional_size, count_limit, visited,
                        [&] { return ++queued > count_limit; }, progress);
    switch (end.why) {
        case SearchEnd::Shorter: {
            // A shorter identity is added first; its outcome decides.
            bool assumed = add_identity(*end.shorter, additional_size, count_limit, progress);
            return {std::move(visited), assumed};
        }
        case SearchEnd::Proved: return {std::move(visited), false};
        default: break;
    }
    assume.push_back(identity);
    return {std::move(visited), true};
}

// ---------------------------------------------------------------- proving

std::pair<std::optional<IdentityCirc>, IdentitySet> IdentityProver::prove_identity_with_visited(
    const IdentityCirc &identity, size_t additional_size, size_t count_limit) const {
    identity.require_identity();
    IdentitySet visited{identity};
    // The empty identity holds without any rule (add_identity treats it so too).
    if (identity.circ.is_empty()) return {std::nullopt, std::move(visited)};
    SearchEnd end =
        search_rewrites(*this, identity, additional_size, count_limit, visited,
                        [&] { return visited.size() > count_limit; });
    switch (end.why) {
        case SearchEnd::Shorter: {
            auto [result, visited2] = prove_identity_with_visited(*end.shorter, additional_size, count_limit);
            visited.merge(visited2);
            return {std::move(result), std::move(visited)};
        }
        case SearchEnd::Proved: return {std::nullopt, std::move(visited)};
        default: return {identity, std::move(visited)};
    }
}

// ---------------------------------------------------------------- rule applications

std::vector<IdentityCirc> IdentityProver::par_apply_rules(const IdentityCirc &identity,
                                                          size_t additional_size) const {
    std::vector<IdentityCirc> out =
        over_selections<IdentityCirc>(*this, identity, [&](const Splits &splits, size_t s) {
            return admitted_rewrites(*this, splits, s, additional_size);
        });
    if (!out.empty()) check_external_identity(identity);
    return out;
}

std::vector<TransitionPair> IdentityProver::par_transition_pairs(const IdentityCirc &identity,
                                                                 size_t additional_size) const {
    std::vector<TransitionPair> out =
        over_selections<TransitionPair>(*this, identity, [&](const Splits &splits, size_t s) {
            return transition_pairs(*this, splits, s, additional_size);
        });
    if (!out.empty()) check_external_identity(identity);
    return out;
}

}  // namespace larkspan

// The rule-based identity prover.
//
// Built from equivalence classes: every class yields rewriting rules (each
// member's canonical form maps to the other members, relabelled to match)
// and identities (the inverse of the first member followed by each other
// member). The identities are added smallest first; each one is derived by a
// bounded breadth-first search through rule applications, or kept as an
// assumption. A rewrite cuts a connected, convex piece c1 out of the cyclic
// identity and replaces it by a circuit c of its rule; it is admitted only
// when the identity "c followed by the inverse of c1" is already proved.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "identity/circuit.h"
#include "identity/idcircuit.h"
#include "prover/piece_memo.h"
#include "utils/progress.h"

namespace larkspan {

struct ECCs;

// The hash of circuits in the prover's own sets and maps. Their iteration
// order never shows (files list them in circuit order), so they need not use
// the circuit hash (SipHash, the value Python and proofs see): a multiply
// and shift per instruction word, then a final mix.
inline uint64_t set_hash(const Circ &c) {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ (static_cast<uint64_t>(c.perm.raw) << 8) ^ c.instrs.size();
    for (Instr32 i : c.instrs) {
        h = (h ^ i.word()) * 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
    }
    h ^= h >> 32;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 29);
}

// An identity with its set hash, computed once: looked up in sets of
// identities without hashing it again.
struct HashedIdentity {
    IdentityCirc id;
    uint64_t hash;

    explicit HashedIdentity(IdentityCirc i) : id(std::move(i)), hash(set_hash(id.circ)) {}
};

// Hashes circuits and identities by their set hash. Identities are hashed
// without noexcept on purpose: the standard library then keeps each
// element's hash in its node (libstdc++ does so for hashes that may throw),
// so a lookup in the large sets of identities compares hashes before it
// reads the circuits of other elements of the bucket, and growing a set
// does not hash every element again.
struct CircHash {
    using is_transparent = void;
    size_t operator()(const Circ &c) const noexcept { return static_cast<size_t>(set_hash(c)); }
    size_t operator()(const IdentityCirc &c) const { return static_cast<size_t>(set_hash(c.circ)); }
    size_t operator()(const HashedIdentity &c) const noexcept { return static_cast<size_t>(c.hash); }
};

struct IdentityEq {
    using is_transparent = void;
    bool operator()(const IdentityCirc &a, const IdentityCirc &b) const { return a == b; }
    bool operator()(const HashedIdentity &a, const IdentityCirc &b) const { return a.id == b; }
    bool operator()(const IdentityCirc &a, const HashedIdentity &b) const { return a == b.id; }
};

using IdentitySet = std::unordered_set<IdentityCirc, CircHash, IdentityEq>;
using RuleMap = std::unordered_map<Circ, std::vector<Circ>, CircHash>;

struct RuleScratch;

// What the searches need of the rules, worked out once per prover and shared
// by its worker threads: per rule key, the identity each of its circuits c
// forms with the key's inverse (the identity an application of c must find
// proved), and the longest key. Derived from `circ_map` alone, which never
// changes once built; a copy of a prover starts with an empty cache.
class RuleCache {
  public:
    RuleCache() = default;
    RuleCache(const RuleCache &) {}
    RuleCache &operator=(const RuleCache &) {
        clear();
        return *this;
    }
    RuleCache(RuleCache &&) noexcept {}
    RuleCache &operator=(RuleCache &&) noexcept {
        clear();
        return *this;
    }
    friend bool operator==(const RuleCache &, const RuleCache &) { return true; }

    // (c + key.inverse()).rotate_representative() for each c of `circs`, the
    // list stored under `key` in the rule map.
    const std::vector<HashedIdentity> &rule_identities(const Circ &key, const std::vector<Circ> &circs) const;
    // The rule of the piece made of these instructions and permutation. The
    // pieces of all splits come from a small alphabet: each one's canonical
    // form is worked out once per thread.
    // `scratch` is the calling thread's (it holds the memo).
    PieceRule piece_rule(RuleScratch &scratch, std::span<const Instr32> piece, Permut32 perm,
                                const RuleMap &rules) const;
    // The number of instructions of the longest key.
    size_t longest_key(const RuleMap &rules) const;
    // The gates of a circuit as an unordered multiset, summarised in one
    // word: relabelling and reordering keep it, so a piece can only have a
    // rule when its summary is that of some key.
    static uint64_t gate_summary(Gate16 gate);
    // The summaries of all keys, fetched once per identity (no lock nor
    // check per selection). They never change once worked out.
    const SummarySet &key_summaries(const RuleMap &rules) const;

  private:
    void clear() {
        by_list_.clear();
        longest_.reset();
        summaries_ = SummarySet();
        indexed_.store(false);
        id_ = next_id();
    }
    static uint64_t next_id();
    void index_keys(const RuleMap &rules) const;
    mutable std::shared_mutex mu_;
    mutable std::unordered_map<const std::vector<Circ> *, std::vector<HashedIdentity>> by_list_;
    mutable std::optional<size_t> longest_;
    mutable std::atomic<bool> indexed_{false};  // longest_ and summaries_ are filled
    mutable SummarySet summaries_;  // of every key, filled with longest_
    // Names this cache's contents in the per-thread piece memos: a copy or a
    // new prover starts afresh.
    uint64_t id_ = next_id();
};

// One possible rewrite: the rewritten identity and the rule identity that
// would justify it.
struct TransitionPair {
    IdentityCirc new_id;
    IdentityCirc rule;
};

// Checks an identity that comes from outside the prover's own rewriting (a
// class of a build, the start of a search); fatal error when it is none.
void check_external_identity(const IdentityCirc &identity);

struct IdentityProver {
    // Identities that could not be derived, in the order they were assumed.
    std::vector<IdentityCirc> assume;
    // Every identity known to hold.
    IdentitySet proved;
    // Canonical form of a class member -> the other members, relabelled.
    RuleMap circ_map;
    // Worked out from circ_map as the searches need it.
    RuleCache rule_cache;

    // Additional size and count limit of the identities added by build().
    static constexpr size_t BUILD_ADDITIONAL_SIZE = 3;
    static constexpr size_t BUILD_COUNT_LIMIT = 50000000;

    // Reports two lines and two progress displays (rules, then identities).
    static IdentityProver build(const ECCs &eccs, Progress &progress = silent_progress());

    // True when the identity had to be assumed. The empty identity and
    // identities already proved hold without a search.
    // A long search reports its visited states to `progress` (working()).
    bool add_identity(const IdentityCirc &identity, size_t additional_size, size_t count_limit,
                      Progress &progress = silent_progress());
    // (visited states, assumed).
    std::pair<IdentitySet, bool> add_identity_search(const IdentityCirc &identity, size_t additional_size,
                                                     size_t count_limit, Progress &progress = silent_progress());

    // (nothing when derivable, else the identity; visited states). The empty
    // identity is derivable: it holds without any rule.
    std::pair<std::optional<IdentityCirc>, IdentitySet> prove_identity_with_visited(const IdentityCirc &identity,
                                                                                    size_t additional_size,
                                                                                    size_t count_limit) const;
    std::optional<IdentityCirc> prove_identity(const IdentityCirc &identity, size_t additional_size,
                                               size_t count_limit) const {
        return prove_identity_with_visited(identity, additional_size, count_limit).first;
    }

    // Every admitted rewrite of the identity, splits in selection order and
    // each rule's circuits in list order; computed on the work pool.
    std::vector<IdentityCirc> par_apply_rules(const IdentityCirc &identity, size_t additional_size) const;
    // Every possible rewrite, admitted or not, in the same order.
    std::vector<TransitionPair> par_transition_pairs(const IdentityCirc &identity, size_t additional_size) const;

    std::vector<IdentityCirc> get_assumed() const { return assume; }

    // Prover files: the assumptions in order, the proved set and the rule
    // map in circuit order (prover_file.cc). Writing replaces the file
    // atomically; reading refuses (DataError) circuits that do not fit their
    // gates and qubits, stored identities that do not hold, and proved
    // identities in a prover without assumptions.
    void dump_postcard(const std::string &path) const;
    static IdentityProver from_postcard(const std::string &path);

    friend bool operator==(const IdentityProver &, const IdentityProver &) = default;
};

}  // namespace larkspan

// Proofs of derivable identities: a directed acyclic graph whose leaves are
// assumptions of the prover (or the empty identity, which holds without one)
// and whose inner nodes follow by one rewrite from two other nodes, the
// rewritten identity and the rule identity that justifies the rewrite.
//
// ProofTracker finds such a graph by working backwards from the goal: every
// state (an identity still to prove) is expanded into its possible rewrites;
// an identity is proved once both members of one of its pairs are, and each
// proof is passed on to the states waiting for it. The table is keyed by the
// circuit hash, so the bookkeeping stores hashes, never circuits.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "identity/idcircuit.h"
#include "prover/prover.h"
#include "utils/hash_table64.h"

namespace larkspan {

using HashPair = std::pair<uint64_t, uint64_t>;

// Proved: from the identities with hashes (a, b), or outright (an assumption).
struct ProofResult {
    std::optional<HashPair> from;
};

// Not proved yet. Each notify entry (other, target): once this identity is
// proved, try to prove target from it and other.
struct ProofWaiting {
    bool expanded = false;
    std::vector<HashPair> notify;
};

struct ProofFuture {
    std::variant<ProofWaiting, ProofResult> state;

    bool is_result() const { return std::holds_alternative<ProofResult>(state); }
    // "Result(None)", "Result(Some((1, 2)))", "Waiting { expanded: false, notify: [(1, 2)] }"
    std::string debug() const;
};

// One entry of an exported proof: the identity, and the indices of the two
// entries it follows from (absent for a leaf).
using ProofDeps = std::optional<std::pair<size_t, size_t>>;
using ProofEntry = std::pair<IdentityCirc, ProofDeps>;

struct Proof {
    std::vector<ProofEntry> entries;

    // "{i}: {identity} <- {l}, {r}\n" or "{i}: {identity} <- ASSUME\n" per entry.
    std::string str() const;

    friend bool operator==(const Proof &, const Proof &) = default;
    // Entry by entry: identity by circuit order, then absent dependencies
    // before present ones; a proper prefix first.
    friend std::strong_ordering operator<=>(const Proof &a, const Proof &b) { return a.entries <=> b.entries; }
};

class ProofTracker {
  public:
    // Receives each progress line (with its line end).
    using Lines = std::function<void(std::string_view)>;

    // True when a proof of goal was completed. `filter` holds the states the
    // prover's own search visited; they and the proved identities are the
    // only ones the tracker may use.
    bool prove(const IdentityCirc &goal, const IdentityProver &prover, size_t additional_size,
               size_t count_limit, const IdentitySet &filter, const Lines &lines);
    // The graph below goal, numbered depth-first from the goal (entry 0).
    Proof export_proof(uint64_t goal) const;

    // Registers that pair (other, target) waits for identity; true when the
    // caller must queue identity for expansion.
    bool wait(const IdentityCirc &identity, HashPair pair);
    // Proves target from a and b when both are proved, then passes the proof
    // on to everything waiting for target; true when target became proved.
    bool notify(uint64_t a, uint64_t b, uint64_t target);
    // Whether `to` can be reached from `from` along the notify lists of
    // waiting identities (`visited` holds the identities already tried).
    bool check_reach(uint64_t from, uint64_t to, std::unordered_set<uint64_t> &visited) const;
    bool prune(uint64_t key, uint64_t goal) const;

    const HashTable64<IdentityCirc, ProofFuture> &table() const { return table_; }

  private:
    // States wait in a min-heap on (length, hash): shortest first, ties by hash.
    struct HeapItem {
        size_t len;
        uint64_t hash;
        // The standard heap functions keep the largest on top: inverted.
        friend bool operator<(const HeapItem &a, const HeapItem &b) {
            return std::tie(a.len, a.hash) > std::tie(b.len, b.hash);
        }
    };

    const HashTable64<IdentityCirc, ProofFuture>::Entry &entry(uint64_t key) const;
    HashTable64<IdentityCirc, ProofFuture>::Entry &entry_mut(uint64_t key);
    // Whether id is a leaf: an assumption, or the empty identity.
    bool is_leaf(const IdentityCirc &id) const { return id.circ.is_empty() || assumed_.contains(id); }
    // Moves target's waiting list into `taken` and proves it from (a, b)
    // when a and b are proved and target waits; true when it did.
    bool settle(uint64_t a, uint64_t b, uint64_t target, std::vector<HashPair> &taken);
    void expand(uint64_t key, const IdentityProver &prover, size_t max_size, const IdentitySet &filter,
                std::vector<HeapItem> &heap);

    // The prover's assumptions, for lookups by value.
    IdentitySet assumed_;

    HashTable64<IdentityCirc, ProofFuture> table_;
};

// The proof of identity when the prover derives it within the limits, else
// nothing. Fatal error when the prover derives it but no proof is found.
std::optional<Proof> export_proof(const IdentityProver &prover, const IdentityCirc &identity,
                                  size_t additional_size, size_t count_limit, const ProofTracker::Lines &lines);

}  // namespace larkspan

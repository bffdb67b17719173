// Finished equivalence classes. An ECC lists its members as (instructions,
// trailing permutation) pairs, each read as the circuit followed by the
// relabelling; all members denote the same operator. ECCs is the collection
// for one qubit count, as produced by RawECCs::simplify.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "circ/instr.h"
#include "exact/verify.h"
#include "groups/permutation.h"
#include "identity/idcircuit.h"
#include "search/ecc_quartz.h"

namespace larkspan {

// One member: the circuit and its trailing permutation.
using EccMember = std::pair<std::vector<Instr32>, Permut32>;

struct ECC {
    std::vector<EccMember> members;

    ECC() = default;
    explicit ECC(std::vector<EccMember> m) : members(std::move(m)) {}

    size_t len() const { return members.size(); }
    const EccMember &operator[](size_t i) const {
        check_index(i, members.size());
        return members[i];
    }

    // Every member with its permutation, relative to the first member's,
    // written out as SWAP instructions.
    std::vector<std::vector<Instr32>> circuits() const;
    // The first member's permutation becomes the identity, the others are
    // expressed relative to it; instructions are unchanged.
    ECC simplify_permute() &&;
    // "ECC {\n\t<circuit>,\n...}"
    std::string str() const;

    friend bool operator==(const ECC &, const ECC &) = default;
    // Member by member; each member by instructions (a proper prefix first),
    // then permutation; a proper prefix of members first.
    friend auto operator<=>(const ECC &a, const ECC &b) { return a.members <=> b.members; }
};

// One identity made from a class: (inverse of the first member) + another
// member, in canonical rotated form, with the two circuits it came from.
struct IdentityTriple {
    IdentityCirc identity;
    Circ initial;  // the first member, inverted
    Circ circ;     // the other member

    friend bool operator==(const IdentityTriple &, const IdentityTriple &) = default;
    friend auto operator<=>(const IdentityTriple &a, const IdentityTriple &b) {
        if (auto c = a.identity <=> b.identity; c != 0) return c;
        if (auto c = a.initial <=> b.initial; c != 0) return c;
        return a.circ <=> b.circ;
    }
};

struct ECCs {
    std::vector<ECC> eccs;
    size_t nqubits = 0;

    size_t len() const { return eccs.size(); }
    // The class at `index`, counted from the end when negative (-1 is the
    // last); OutOfRange beyond either end. Lets a caller walk a large
    // collection one class at a time instead of copying it whole.
    const ECC &at(int64_t index) const;
    // The `count` classes start, start + step, ... (step may be negative), as
    // a collection of the same qubit count; OutOfRange if any lies outside.
    ECCs slice(int64_t start, int64_t step, size_t count) const;
    // The classes whose circuits do not all give the same state (up to
    // global phase) from one fresh random state.
    std::vector<ECC> check() const;
    // Every class proven (or refuted) by exact verification, one verdict per
    // class in collection order; computed on the work pool.
    std::vector<exact::Verdict> verify_exact() const;
    // The classes with more than one member.
    ECCs filter_single() const;
    // How many classes have more than one member (filter_single's length,
    // without copying them).
    size_t multi_len() const;
    // The classes with at least two members, joined by " & ".
    std::string str() const;
    // For every class, one identity per member after the first (see
    // IdentityTriple), all sorted; fatal for a class without members,
    // a DataError for one that does not hold (see require_holding).
    std::vector<IdentityTriple> to_identity_circuits() const;
    // Raises a DataError naming the first class whose members are not all
    // equal (on fresh random states), as a collection read from a file may
    // hold: the identities made from such a class would not be identities.
    void require_holding() const;

    // The compact binary file (ecc_postcard.cc); the target is replaced
    // atomically. OsError / DataError on failure, a fatal error for a gate
    // name that is not registered.
    void dump_postcard(const std::string &path) const;
    static ECCs from_postcard(const std::string &path);

    // Quartz ECC JSON (ecc_quartz.cc), the compact document written to a
    // file replaced atomically (OsError "Failed to create file: ...",
    // DataError "Failed to write JSON: ..."). InvalidValue, before anything
    // is written, for gates Quartz has no form for (unless names_as_is).
    QuartzCounts dump_quartz(const std::string &path, QuartzOptions options = {}) const;
    // Every key of a Quartz ECC file as one class, its circuits in file order
    // with identity permutations (ecc_quartz_reader.cc); OsError when the file
    // cannot be opened, DataError "Failed to read Quartz JSON: ..." otherwise.
    static ECCs from_quartz(const std::string &path);

    friend bool operator==(const ECCs &, const ECCs &) = default;
};

}  // namespace larkspan

// Identity circuits (circuits equal to the identity, read cyclically) and the
// subcircuit machinery that cuts a selected piece out of one.
//
// Any rotation of an identity is again an identity, and any contiguous piece
// of the cycle equals the inverse of the rest: the prover rewrites identities
// by extracting a selected, connected and convex group of gates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exact/verify.h"
#include "identity/circuit.h"

namespace larkspan {

// The neighbours of one gate along its wires: one entry per qubit argument.
struct WireSlots {
    static constexpr size_t UNSET = SIZE_MAX;
    size_t v[2] = {UNSET, UNSET};
    uint8_t n = 0;

    const size_t *begin() const { return v; }
    const size_t *end() const { return v + n; }
    std::vector<size_t> to_vector() const { return {begin(), end()}; }
};

struct IdentityCirc {
    Circ circ;

    IdentityCirc() = default;
    // Construction with the randomized identity check.
    static IdentityCirc checked(Circ c);
    // Taken as it is (data read from Python or from files).
    static IdentityCirc unchecked(Circ c);

    // Randomized check that the circuit is the identity; fatal error otherwise.
    bool check() const;
    // The same check as an answer, for data that may be wrong (files).
    bool holds() const;
    // Exact check that the circuit is the identity (exact/verify.h).
    exact::Verdict verify_exact() const { return exact::verify_identity({circ.instrs, circ.perm}); }
    // Where a wrong identity would cost most (the prover's inputs): fatal
    // error "IdentityCirc: circuit is not identity {} (refuted by the exact
    // check)" when the exact check (or, for gates given by matrices, the
    // rigorous numeric one) refutes it. A circuit too large to decide, or
    // malformed for the check, passes.
    void require_identity() const;
    uint64_t hash_value() const { return circ.hash_value(); }
    size_t nqubits() const { return circ.nqubits(); }
    size_t len() const { return circ.len(); }
    const Circ &inner() const { return circ; }
    Circ get_inner() const { return circ; }

    // For each qubit argument of gate g: the next (previous) gate, cyclically,
    // on the same wire. A wire may come back to g itself.
    WireSlots forward_slots(size_t g) const;
    WireSlots backward_slots(size_t g) const;
    std::vector<size_t> qargs_forward(size_t g) const { return forward_slots(g).to_vector(); }
    std::vector<size_t> qargs_backward(size_t g) const { return backward_slots(g).to_vector(); }

    std::string str() const;    // "Identity { h(0) h(0) (0) }"
    std::string debug() const;  // "IdentityCirc(Circ { ... })"

    friend bool operator==(const IdentityCirc &a, const IdentityCirc &b) { return a.circ == b.circ; }
    friend std::strong_ordering operator<=>(const IdentityCirc &a, const IdentityCirc &b) {
        return a.circ <=> b.circ;
    }
};

// Where a wire enters or leaves a subcircuit.
struct Port {
    uint8_t qubit;
    size_t instr_id;
    size_t qargs_idx;

    friend bool operator==(const Port &, const Port &) = default;
};

// A selection of gates of an identity; lives only while its identity does.
struct IdentitySubcircuit {
    const IdentityCirc *circuit;
    std::vector<uint8_t> gates;  // one flag per instruction

    IdentitySubcircuit(const IdentityCirc &c, std::vector<uint8_t> selected);
    // Selects the given instruction indices (each below the circuit's length).
    static IdentitySubcircuit from_indices(const IdentityCirc &c, std::span<const uint8_t> indices);

    bool is_connected() const;
    std::vector<Port> inputs() const;
    std::vector<Port> outputs() const;
    bool is_convex() const;
    // (extracted, remaining), or nothing when the selection cannot be cut out.
    std::optional<std::pair<Circ, Circ>> split() const;

  private:
    bool selected(size_t i) const { return gates[i] != 0; }
    template <class F>
    void for_each_port(bool forward, F &&f) const;
};

// Row n of COMBINATIONS: every k-subset of {0..n-1} for k = 0..n/2+1, sizes
// ascending, each size in lexicographic order; a subset as a bit mask. Only
// listed for n below 20 (fatal error otherwise): longer rows are far too
// large to list, and the splitter never needs them (it enumerates the
// connected selections alone, in the same order).
constexpr size_t COMBINATIONS_ROWS = 20;
std::vector<uint64_t> combinations_row(size_t n);

// Selections are bit masks of 64 bits: longer identities are not split.
constexpr size_t MAX_SPLIT_LEN = 63;

// The splits of one identity, one candidate selection at a time (the
// identity must outlive the splitter). The candidates are the connected and
// convex selections of its COMBINATIONS row, in row order, found by growing
// connected sets along the wires instead of filtering the whole row.
// par_subcircuit_splits runs it over all candidates on the work pool;
// callers that already spread their work over the pool's threads run it
// directly.
class SubcircuitSplitter {
  public:
    // Examines at most `budget` connected selections; complete() tells
    // whether that was enough. An identity of more than MAX_SPLIT_LEN
    // instructions has no candidates and is never complete. Selections of
    // more than `max_gates` gates are left out (the prover has no rule for
    // pieces that long).
    explicit SubcircuitSplitter(const IdentityCirc &circuit, size_t budget = SIZE_MAX,
                                size_t max_gates = SIZE_MAX);
    ~SubcircuitSplitter();
    SubcircuitSplitter(const SubcircuitSplitter &) = delete;
    SubcircuitSplitter &operator=(const SubcircuitSplitter &) = delete;

    size_t size() const { return selections_.size(); }
    const IdentityCirc &circuit() const { return circuit_; }
    // Whether the identity holds swap gates (which canonical forms drop).
    bool holds_swaps() const { return swaps_; }
    // Candidate s as a mask of instruction indices.
    uint64_t selection(size_t s) const { return selections_[s]; }
    // False when the candidates were cut short (their list is then partial).
    bool complete() const { return complete_; }
    // The number of connected selections examined.
    size_t examined() const { return examined_; }
    // The split of candidate s (s < size()), or nothing when it cannot be cut out.
    std::optional<std::pair<Circ, Circ>> split(size_t s) const;
    // The same split in a reusable buffer, without copying the parts out:
    // the extracted instructions (their permutation is the identity of the
    // circuit's qubit count) and the remaining ones (the circuit's
    // permutation), both views into `work` until its next use. Nothing when
    // the selection cannot be cut out.
    struct Parts {
        std::span<const Instr32> piece, rest;
    };
    std::optional<Parts> split_into(size_t s, std::vector<Instr32> &work) const;

  private:
    const IdentityCirc &circuit_;
    Permut32 inv_;  // of the circuit's permutation, which every split relabels by
    std::vector<Instr32> wrapped_;  // the instructions relabelled by inv_ (when there are selections)
    std::vector<uint64_t> selections_;
    bool complete_ = true;
    bool swaps_ = false;
    size_t examined_ = 0;
};

// Every split of the identity over the selections of its COMBINATIONS row, in
// selection order, computed on the work pool.
std::vector<std::pair<Circ, Circ>> par_subcircuit_splits(const IdentityCirc &circuit);

}  // namespace larkspan

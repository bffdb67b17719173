// The raw ECC map: the working store of the search. Each 64-bit class key
// (an evaluator fingerprint) maps to one bucket holding the circuits filed
// under it, every one equivalent to the others up to qubit relabellings
// before and after. Circuits are stored as shared newest-first lists, so a
// bucket entry costs one cell and one reference.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "circ/instr.h"
#include "groups/permutation.h"
#include "search/alias_list.h"
#include "search/ecc.h"
#include "utils/key_map.h"

namespace larkspan {

struct Evaluator;

// One stored circuit with the permutation pair the evaluator reported for it.
// The list comes first so that the triple packs into 16 bytes.
struct CircTriple {
    AliasList circ;
    Permut32 front_perm;
    Permut32 back_perm;

    CircTriple() = default;
    CircTriple(Permut32 front, AliasList list, Permut32 back) : circ(list), front_perm(front), back_perm(back) {}

    // The canonical form: the circuit relabelled by front_perm^-1, followed
    // by back_perm * front_perm.
    EccMember simplify() const;
    std::string str() const;    // canonical instructions, then the permutation
    std::string debug() const;  // front_perm, stored instructions, back_perm
};

// One raw class: the instruction count of the circuit that opened it, its
// entries (entry 0 is the opener) and two small insertion-ordered sets of
// surface gates.
//
// Layout: a search keeps millions of these, nearly all with one entry and a
// handful of surface gates, so a class holds one entry and up to six gates
// inline (48 bytes in all) and moves everything to one heap block only when
// it outgrows that.
class CircuitECC {
  public:
    CircuitECC() : CircuitECC(0) {}
    // No entries, no gates.
    explicit CircuitECC(size_t size);
    CircuitECC(const CircuitECC &o);
    CircuitECC(CircuitECC &&o) noexcept;
    CircuitECC &operator=(const CircuitECC &o);
    CircuitECC &operator=(CircuitECC &&o) noexcept;
    ~CircuitECC();

    static CircuitECC root(size_t nqubits);

    size_t size() const { return size_; }  // instruction count of the opener
    std::span<const Instr32> front_gates() const;
    std::span<const Instr32> back_gates() const;
    std::span<const CircTriple> circuits() const;

    // Appends an entry and the given surface gates that its sets do not hold
    // yet, in order. Allocates before it changes anything.
    void add(const CircTriple &entry, std::span<const Instr32> front, std::span<const Instr32> back);

    // Entry 0, the circuit that opened the bucket; fatal for an empty bucket.
    const CircTriple &root_entry() const;
    // Cancels common gates between the query (instr_vec with the evaluator's
    // pair front_perm, back_perm) and the first entry that shares a front or
    // back gate with it or equals it; returns (reduced entry, reduced query)
    // in canonical form. Fatal when no entry qualifies.
    std::pair<EccMember, EccMember> export_equivalence(Permut32 front_perm, std::span<const Instr32> instr_vec,
                                                       Permut32 back_perm) const;
    // The same, nothing instead of the fatal error.
    std::optional<std::pair<EccMember, EccMember>> try_export_equivalence(Permut32 front_perm,
                                                                          std::span<const Instr32> instr_vec,
                                                                          Permut32 back_perm) const;
    // Sorted members, relabelled so that the smallest member's qubits come first.
    ECC simplify() const;
    std::string str() const;
    std::string debug() const;

  private:
    static constexpr size_t INLINE_GATES = 6;
    // A spilled class keeps a copy of its gates beside the block pointer
    // while they fit: a lookup, which reads only the gates, then does not
    // miss the cache a third time in the block.
    static constexpr size_t CACHED_GATES = 8;
    struct Spill;  // header, entries, front gates, back gates in one block
    struct Inline {
        CircTriple entry;             // valid when nentries_ is 1
        Instr32 gates[INLINE_GATES];  // front gates, then back gates
    };
    struct Spilled {
        Spill *block;
        Instr32 gates[CACHED_GATES];  // when CACHED: front gates, then back gates
    };
    enum Form : uint8_t { INLINE, SPILLED, CACHED };

    void spill(size_t cap_entries, size_t cap_front, size_t cap_back);
    void cache_gates();
    void release();

    union {
        Inline in_;
        Spilled sp_;
    };
    uint32_t size_ = 0;
    // Counts while inline; a spilled class keeps them in its block, and here
    // those of the copy of its gates (CACHED).
    uint8_t nfront_ = 0, nback_ = 0, nentries_ = 0;
    Form form_ = INLINE;
};

// Where a search is, for front ends that draw their own display. Reported
// when a size level starts and with every progress line.
struct SearchStatus {
    size_t size = 0;               // circuits of this size are being made
    size_t level_evaluations = 0;  // evaluations this size level makes in all
    size_t evaluated = 0;          // evaluations so far, all levels
    size_t classes = 0;            // classes so far
};

// Receives each progress line (with its line end) as the search goes and,
// optionally, the status.
struct SearchProgress {
    std::function<void(std::string_view)> line;
    std::function<void(const SearchStatus &)> status;

    SearchProgress() = default;
    template <class F>
    requires std::is_invocable_v<F &, std::string_view> SearchProgress(F f) : line(std::move(f)) {}
    void operator()(std::string_view text) const {
        if (line) line(text);
    }
};

struct SearchResult;

// The surface gates of a circuit that a search extends by one instruction at
// a time, found once for all its extensions: the front surface gates of
// parent + [i] are the parent's, then i when it shares no qubit with the
// parent; its back surface gates are i, then those of the parent's that
// share no qubit with i.
struct ParentSurface {
    std::vector<Instr32> front, back;  // the parent's, in scan order
    std::vector<uint32_t> back_qubits;  // the qubits of each back gate, as bits
    uint32_t used = 0;                  // every qubit of the parent, as bits
    unsigned bound = 0;                 // one more than its largest qubit

    void assign(std::span<const Instr32> parent);
};

struct RawECCs {
    // Class key -> bucket; the keys are their own hash codes. Iterates in
    // insertion order.
    KeyMap<CircuitECC> inner;
    size_t nqubits = 0;
    // Owns the cells of the lists of `inner` (and keeps alive those of any
    // map whose lists this one reuses).
    AliasStore cells;
    // Scratch of add_entry, kept to spare the allocations.
    std::vector<Instr32> front_scratch, back_scratch;

    RawECCs() = default;
    // Holds only the class of the empty circuit.
    explicit RawECCs(const Evaluator &evaluator);

    size_t len() const { return inner.size(); }
    // Lookup hints for the keys about to be filed (see KeyMap).
    void prefetch_cell(uint64_t key) const { inner.prefetch_cell(key); }
    void prefetch_class(uint64_t key) const { inner.prefetch_entry(key); }

    // Files `instr_vec` (a whole, non-empty circuit whose list without the
    // last instruction is `circ`) under `key`. Returns its new list when it
    // opened a bucket. A circuit of a known class is stored only when none of
    // its relabelled front and back surface gates is already in the bucket.
    std::optional<AliasList> add_entry(uint64_t key, Permut32 front_perm, Permut32 back_perm, AliasList circ,
                                       std::span<const Instr32> instr_vec);
    // The same for `instr_vec` = parent + one instruction, the parent's
    // surface gates at hand (the search's filing: the same result).
    std::optional<AliasList> add_child(uint64_t key, Permut32 front_perm, Permut32 back_perm, AliasList circ,
                                       std::span<const Instr32> instr_vec, const ParentSurface &parent);
    // The same for a circuit whose prefix is not in this map (a shard of a
    // search spread over processes): a stored circuit gets a list of its
    // own, one cell per instruction.
    std::optional<AliasList> add_circuit(uint64_t key, Permut32 front_perm, Permut32 back_perm,
                                         std::span<const Instr32> instr_vec);

    // Every bucket simplified, sorted.
    ECCs simplify() const;
    // The same, releasing each bucket once simplified (and the lists at the
    // end): the map is left empty, also when this fails part-way. The
    // simplified classes take over the map's memory instead of doubling it.
    ECCs simplify_and_clear();

    // ------------------------------------------------------------ queries (raw_eccs_queries.cc)

    // The stored circuits of the class of `instrs`, each in canonical form
    // in the frame of `instrs` (entry order); nothing when the class is not stored.
    std::optional<std::vector<EccMember>> find_equivalents(std::span<const Instr32> instrs,
                                                           const Evaluator &evaluator) const;
    // The key of (root of the class `current_key`) + `instr`, when that class is stored.
    std::optional<uint64_t> compute_next_key(const Evaluator &evaluator, uint64_t current_key,
                                             Instr32 instr) const;
    // Every stored circuit re-keyed under `new_evaluator`, each with its first
    // permutation pair. The new map shares this map's lists (and keeps their
    // cells alive); its gate sets are empty, so it serves lookups and checks,
    // not further searching.
    RawECCs switch_evaluator(const Evaluator &new_evaluator) const;

    // ------------------------------------------------------------ checked equivalence (checked_equivalence.cc)

    // The least stored circuit of the class of (instrs, perm) in its own
    // qubit frame, after verifying along every prefix that the map files the
    // circuit consistently; fatal errors describe any inconsistency.
    EccMember checked_equivalent(std::span<const Instr32> instrs, Permut32 perm,
                                 const Evaluator &evaluator) const;
    // Runs ecc1.checked_equivalent for every simplified member of every
    // bucket of this map, on the work pool in groups of 4096 buckets.
    void check_identity_subset(const RawECCs &ecc1, const Evaluator &evaluator) const;

    // Breadth-first enumeration (see search.cc); all return the map and the
    // counters [circuits extended, circuits evaluated, add_entry calls].
    static SearchResult search(const Evaluator &evaluator, std::span<const Instr32> instrs, size_t max_size,
                               const SearchProgress &progress);
    static SearchResult search_naive(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                     size_t max_size, const SearchProgress &progress);
    static SearchResult generate(const Evaluator &evaluator, std::vector<Gate16> gates, size_t max_size,
                                 const SearchProgress &progress);
    static SearchResult generate_naive(const Evaluator &evaluator, std::vector<Gate16> gates, size_t max_size,
                                       const SearchProgress &progress);

  private:
    template <class Surfaces, class MakeList>
    std::optional<AliasList> file_with(uint64_t key, Permut32 front_perm, Permut32 back_perm,
                                       std::span<const Instr32> instr_vec, const Surfaces &surfaces,
                                       MakeList make_list);
};

struct SearchResult {
    RawECCs map;
    std::array<size_t, 3> counters{};
};

// Gates that qualify instructions as surface gates, in scan order: those none
// of whose qubits an earlier scanned instruction used. `reverse` scans from
// the last instruction. Each is relabelled by `relabel` before it is appended.
void circuit_get_surface_gates(std::span<const Instr32> circuit, bool reverse, Permut32 relabel,
                               std::vector<Instr32> &out);

}  // namespace larkspan

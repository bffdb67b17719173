// Queries on a raw map: the stored equivalents of a circuit, the class
// reached by one more instruction, and the whole map re-keyed under another
// evaluator (for cross-checks of evaluator independence).
#include "search/evaluator.h"
#include "search/raw_eccs.h"
#include "utils/fatal.h"

namespace larkspan {

// Returns the bucket's first stored triple, which the queries below use as the class's
// representative circuit; a bucket with no circuits is fatal rather than an empty result.
const CircTriple &CircuitECC::root_entry() const {
    std::span<const CircTriple> entries = circuits();
    if (entries.empty()) fatal("ECC bucket without circuits");
    return entries[0];
}

// Finds the class of instrs by its key, then re-expresses every stored triple relative to instrs:
// each front permutation is composed with the inverse of the query's first front, each back with
// the inverse of its first back, then simplified; an unknown key gives nullopt.
std::optional<std::vector<EccMember>> RawECCs::find_equivalents(std::span<const Instr32> instrs,
                                                                const Evaluator &evaluator) const {
    CircuitKey ev;
    evaluator.evaluate_key(instrs, ev);
    auto found = inner.find(ev.key);
    if (found == inner.end()) return std::nullopt;
    PermPair first = ev.pairs.front();
    Permut32 front_inv = first.front.inv(), back_inv = first.back.inv();
    std::vector<EccMember> out;
    out.reserve(found->second.circuits().size());
    for (const CircTriple &t : found->second.circuits())
        out.push_back(CircTriple{t.front_perm * front_inv, t.circ, back_inv * t.back_perm}.simplify());
    return out;
}

std::optional<uint64_t> RawECCs::compute_next_key(const Evaluator &evaluator, uint64_t current_key,
                                                  Instr32 instr) const {
    auto found = inner.find(current_key);
    if (found == inner.end()) return std::nullopt;
    // The class reached by instr is found by appending instr to the current class's root circuit
    // and evaluating that circuit from scratch.
    std::vector<Instr32> circuit = found->second.root_entry().circ.to_vec();
    circuit.push_back(instr);
    CircuitKey ev;
    evaluator.evaluate_key(circuit, ev);
    // A key the evaluator can produce but the map never filed gives nullopt.
    if (!inner.contains(ev.key)) return std::nullopt;
    return ev.key;
}

RawECCs RawECCs::switch_evaluator(const Evaluator &new_evaluator) const {
    RawECCs out(new_evaluator);
    // The new buckets reuse the old circuits (t.circ), so out keeps this map's cells alive.
    out.cells.keep_alive(cells);
    out.inner.reserve(inner.size());
    std::vector<Instr32> circuit;
    CircuitKey ev;
    for (const auto &[old_key, bucket] : inner) {
        // The root circuit fixes the bucket's new key; every member must then evaluate to that
        // same key.
        bucket.root_entry().circ.collect(circuit);
        new_evaluator.evaluate_key(circuit, ev);
        uint64_t key = ev.key;

        CircuitECC result(circuit.size());
        for (const CircTriple &t : bucket.circuits()) {
            t.circ.collect(circuit);
            new_evaluator.evaluate_key(circuit, ev);
            if (ev.key != key) fatal("Inconsistent ECC detected during evaluator switch");
            PermPair p = ev.pairs.front();
            result.add(CircTriple{p.front, t.circ, p.back}, {}, {});
        }

        // A key that is already present counts as a collision unless its existing class is empty,
        // which is then overwritten.
        auto [slot, fresh] = out.inner.emplace(key, CircuitECC());
        // Only the empty circuit's class (size 0) may be displaced silently.
        if (!fresh && slot->second.size() != 0)
            fatal("Hash collision detected during evaluator switch: " + slot->second.debug() + " vs " +
                  bucket.debug());
        slot->second = std::move(result);
    }
    return out;
}

}  // namespace larkspan

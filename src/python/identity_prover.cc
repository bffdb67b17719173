// Python class IdentityProver (no constructor: built from ECCs or read from a file).
#include "prover/file_kind.h"
#include "prover/proof.h"
#include "prover/prover.h"

#include "python/binding_table.h"
#include "python/console.h"
#include "search/ecc.h"

namespace larkspan::py {

namespace {

// The load is wrapped by read_expecting with FileKind::Prover, so the file kind is checked around
// IdentityProver::from_postcard; path is captured by reference and outlives the call.
IdentityProver from_postcard(std::string path) {
    return read_expecting(path, FileKind::Prover, [&] { return IdentityProver::from_postcard(path); });
}

IdentityProver build_from_eccs(const ECCs &eccs) {
    // The progress display lives only for the duration of the build and is destroyed when this
    // function returns.
    TqdmProgress progress;
    return IdentityProver::build(eccs, progress);
}

// The proof's progress lines go to standard output.
std::optional<Proof> export_proof_py(const IdentityProver &p, const IdentityCirc &id, size_t additional_size,
                                     size_t count_limit) {
    // Forwards every progress line of the proof export to write_stdout_line as it is produced,
    // rather than collecting the lines.
    return export_proof(p, id, additional_size, count_limit,
                        [](std::string_view line) { write_stdout_line(line); });
}

// Converts each TransitionPair into a (new identity, rule) pair in the order par_transition_pairs
// returns them.
std::vector<std::pair<IdentityCirc, IdentityCirc>> transition_pairs(const IdentityProver &p,
                                                                    const IdentityCirc &id,
                                                                    size_t additional_size) {
    std::vector<std::pair<IdentityCirc, IdentityCirc>> out;
    // The loop binds a mutable reference into the temporary result vector, which lives for the
    // whole loop, so moving new_id and rule out of it is valid.
    for (TransitionPair &t : p.par_transition_pairs(id, additional_size))
        out.emplace_back(std::move(t.new_id), std::move(t.rule));
    return out;
}

// From Python: without a progress display.
bool add_identity(IdentityProver &p, const IdentityCirc &id, size_t additional_size, size_t count_limit) {
    // A plain forward to IdentityProver::add_identity with no progress object involved.
    return p.add_identity(id, additional_size, count_limit);
}

std::pair<IdentitySet, bool> add_identity_search(IdentityProver &p, const IdentityCirc &id, size_t additional_size,
                                                 size_t count_limit) {
    // Returns the visited IdentitySet together with the assumed flag, unchanged from the native
    // call.
    return p.add_identity_search(id, additional_size, count_limit);
}

// Returns (assumptions, proved identities, rule keys, rule circuits). The last entry sums the list
// sizes over all keys, so keys holding 3 and 5 circuits give 2 keys and 8 circuits.
std::tuple<size_t, size_t, size_t, size_t> counts(const IdentityProver &p) {
    size_t circuits = 0;
    for (const auto &[key, circs] : p.circ_map) circuits += circs.size();
    return {p.assume.size(), p.proved.size(), p.circ_map.size(), circuits};
}

}  // namespace

template <>
PyTypeObject *create_class<IdentityProver>() {
    // No constructor is registered: a prover is obtained only through build_from_eccs or
    // from_postcard. Each call to dump_postcard writes the prover state to the given file.
    return define_class<IdentityProver>(
        "IdentityProver",
        "Rule-based prover for circuit identities.\n\nThe prover is built from ECCs, extracts assumed rules, and "
        "can then:\n- check whether a target identity is derivable,\n- produce visited states for diagnostics,\n- "
        "export explicit proof traces.",
        static_method<&build_from_eccs>("build_from_eccs", "(eccs)",
                                        "Python entrypoint: builds a prover from generated ECCs."),
        method<&IdentityProver::par_apply_rules>(
            "par_apply_rules", "($self, identity, additional_size)",
            "Applies one round of parallel rule rewriting bounded by `additional_size`."),
        method<&add_identity>(
            "add_identity", "($self, identity, additional_size, count_limit)",
            "Inserts one identity into the prover, deriving it when possible.\n\nReturns `true` when this identity "
            "must be kept as an assumption."),
        method<&add_identity_search>(
            "add_identity_search", "($self, identity, additional_size, count_limit)",
            "Internal bounded search used by [`Self::add_identity`].\n\nReturns `(visited, assumed)` where "
            "`assumed=true` means the identity\ncould not be derived within `count_limit`."),
        method<&IdentityProver::prove_identity>(
            "prove_identity", "($self, identity, additional_size, count_limit)",
            "Attempts to prove one identity.\n\nReturns `None` if proved, or `Some(identity)` if the search "
            "exceeded limits."),
        method<&IdentityProver::prove_identity_with_visited>(
            "prove_identity_with_visited", "($self, identity, additional_size, count_limit)",
            "Same as [`Self::prove_identity`] but also returns visited identities."),
        method<&export_proof_py>("export_proof", "($self, identity, additional_size, count_limit)",
                                 "Exports a proof DAG when `identity` is derivable under the given limits."),
        method<&transition_pairs>(
            "_transition_pairs", "($self, identity, additional_size)",
            "Internal: every possible rewrite of `identity` as (new identity, rule identity), admitted or not, in "
            "the order the proof search meets them."),
        method<&counts>("_counts", "($self)",
                        "Internal: (assumptions, proved identities, rule keys, rule circuits)."),
        method<&IdentityProver::get_assumed>("get_assumed", "($self)",
                                             "Returns current assumptions as a cloned list (Python helper)."),
        static_method<&from_postcard>("from_postcard", "(filepath)", "Loads a prover from postcard serialization."),
        method<&IdentityProver::dump_postcard>("dump_postcard", "($self, filepath)",
                                               "Stores a prover as postcard serialization."));
}

}  // namespace larkspan::py

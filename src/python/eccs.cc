// Python class ECCs: the finished collection of classes for one qubit count
// (no constructor; made by RawECCs.simplify or read from a file).
#include "search/ecc.h"
#include "search/shard.h"

#include <tuple>

#include "python/binding_table.h"
#include "python/optimize.h"

namespace larkspan::py {

namespace {

std::vector<std::tuple<IdentityCirc, Circ, Circ>> identity_circuits(const ECCs &e) {
    std::vector<std::tuple<IdentityCirc, Circ, Circ>> out;
    for (IdentityTriple &t : e.to_identity_circuits())
        out.emplace_back(std::move(t.identity), std::move(t.initial), std::move(t.circ));
    return out;
}

}  // namespace

template <>
PyTypeObject *create_class<ECCs>() {
    return define_class<ECCs>(
        "ECCs", "Collection of equivalence classes for a fixed number of qubits.",
        method<&ECCs::check>("check", "($self)", "Returns classes that fail randomized equivalence checks."),
        method<&ECCs::eccs>("to_list", "($self)", "Returns all classes as a Python list."),
        method<&ECCs::filter_single>("filter_single", "($self)", "Removes classes with only one circuit."),
        method<&identity_circuits>("to_identity_circuits", "($self)",
                                   "Converts classes into canonical identities plus witness circuit pairs."),
        method<&ECCs::dump_quartz>("dump_quartz", "($self, filepath)", "Exports ECCs to Quartz JSON format."),
        static_method<&ECCs::from_postcard>("from_postcard", "(filepath)", "Loads ECCs from a postcard file."),
        method<&ECCs::dump_postcard>("dump_postcard", "($self, filepath)", "Saves ECCs as postcard."),
        static_method<&merge_shards>("merge", "(parts)",
                                     "The classes of several collections of one qubit count as one sorted "
                                     "collection (the shards of a sharded search)."),
        static_method<&merge_shard_files>(
            "merge_files", "(inputs, output)",
            "Merges the sorted compact binary files `inputs` (the shards of a sharded search) into one at `output`, "
            "reading class by class. Returns (classes, classes with at least two members)."),
        static_method<&optimize_circuit>(
            "_optimize", "(eccs, names, qubits, cost, time_limit, seed=None, threads=None, rounds=None, progress=None)",
            "Internal: the optimiser behind larkspan.optimize (gates by name, two qubit entries per gate)."),
        property<&ECCs::nqubits>("nqubits"), len_slot<&ECCs::len>(), str_slot<&ECCs::str>(), eq_slot());
}

}  // namespace larkspan::py

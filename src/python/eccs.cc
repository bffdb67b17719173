// Python class ECCs: the finished collection of classes for one qubit count
// (no constructor; made by RawECCs.simplify or read from a file).
#include "search/ecc.h"

#include "python/classes.h"

namespace larkspan::py {

namespace {

const std::vector<ECC> &classes_of(const ECCs &e) { return e.eccs; }

}  // namespace

template <>
PyTypeObject *create_class<ECCs>() {
    return define_class<ECCs>(
        "ECCs", "Collection of equivalence classes for a fixed number of qubits.",
        method<&ECCs::check>("check", "($self)", "Returns classes that fail randomized equivalence checks."),
        method<&classes_of>("to_list", "($self)", "Returns all classes as a Python list."),
        method<&ECCs::filter_single>("filter_single", "($self)", "Removes classes with only one circuit."),
        property<&ECCs::nqubits>("nqubits"), len_slot<&ECCs::len>(), str_slot<&ECCs::str>(), eq_slot());
}

}  // namespace larkspan::py

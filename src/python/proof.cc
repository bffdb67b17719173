// Python class Proof: an exported proof DAG, ordered entry by entry.
#include "prover/proof.h"

#include "python/binding_table.h"
#include "python/pyserde.h"

namespace larkspan::py {

namespace {

// An entry: (IdentityCirc, None or (int, int)).
ProofEntry entry_from_py(PyObject *obj) {
    // Needs exactly two items; any sequence of length two is accepted, and any other length raises
    // ValueError.
    std::vector<Obj> items = serde::read_tuple(obj, 2);
    ProofEntry e{extract<IdentityCirc>(items[0].get()), std::nullopt};
    PyObject *deps = items[1].get();
    // None marks an assumption; otherwise the pair holds the indices of the two entries this one
    // is derived from.
    if (deps != Py_None) {
        std::vector<Obj> idx = serde::read_tuple(deps, 2);
        size_t l = to_usize(idx[0].get());
        size_t r = to_usize(idx[1].get());
        e.second.emplace(l, r);
    }
    return e;
}

Proof from_py(PyObject *data) {
    // Items are read in order, and a failure is reported under the argument name data.
    return Proof{arg("data", [&] { return to_list(data, entry_from_py); })};
}

// The text is only the number of entries, e.g. "3" for a three-entry proof.
std::string repr(const Proof &p) { return std::to_string(p.entries.size()); }

}  // namespace

template <>
PyTypeObject *create_class<Proof>() {
    return define_class<Proof>(
        "Proof",
        "Exported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n- either `None` (assumption) or "
        "`(lhs_idx, rhs_idx)` showing how it is derived.",
        init<&from_py>("(data)"), property<&Proof::entries>("raw", "Returns raw proof entries."),
        str_slot<&Proof::str>(), repr_slot<&repr>(), ordered_slot<&itself<Proof>>());
}

}  // namespace larkspan::py

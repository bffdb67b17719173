// Python class Proof: an exported proof DAG, ordered entry by entry.
#include "prover/proof.h"

#include "python/classes.h"
#include "python/prover_support.h"

namespace larkspan::py {

template <>
PyTypeObject *create_class<Proof>() {
    return define_class<Proof>(
        "Proof",
        "Exported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n- either `None` (assumption) or "
        "`(lhs_idx, rhs_idx)` showing how it is derived.",
        init<&proof_from_py>("(data)"), property<&proof_raw>("raw", "Returns raw proof entries."),
        str_slot<&Proof::str>(), repr_slot<&proof_repr>(), ordered_slot<&itself<Proof>>());
}

}  // namespace larkspan::py

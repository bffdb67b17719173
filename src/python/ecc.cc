// Python class ECC: one finished equivalence class (no constructor).
#include "search/ecc.h"

#include "python/binding_table.h"

namespace larkspan::py {

template <>
PyTypeObject *create_class<ECC>() {
    return define_class<ECC>(
        "ECC", "One equivalence class of circuits.",
        method<&ECC::circuits>("circuits", "($self)",
                               "Returns all circuits in this class with swap instructions materialized."),
        str_slot<&ECC::str>(), eq_slot());
}

}  // namespace larkspan::py

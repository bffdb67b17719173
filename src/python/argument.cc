// Python class Argument: a register name and an index, e.g. q[0].
#include "circ/instruction.h"
#include "python/binding_table.h"

namespace larkspan::py {

template <>
PyTypeObject *create_class<Argument>() {
    return define_class<Argument>(
        "Argument", "A named register argument (e.g., `q[0]`, `c[2]`) used by high-level instructions.",
        init<&construct<Argument, std::string, size_t>>("(regid, index)"), field<&Argument::regid>("regid"),
        field<&Argument::index>("index"), str_slot<&Argument::str>(), repr_slot<&Argument::debug>(),
        hash_slot<&Argument::hash_value>(), eq_slot());
}

}  // namespace larkspan::py

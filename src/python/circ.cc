// Python class Circ: an instruction list with a trailing qubit permutation,
// and its canonical forms.
#include "identity/circuit.h"

#include "identity/idcircuit.h"
#include "python/binding_table.h"

namespace larkspan::py {

namespace {

// Backs the constructor, called as Circ(instrs) or Circ(instrs, perm): an absent or None perm
// arrives as an empty optional and yields Circ::new_no_perm. Any other value is converted to a
// Permut32 and passed with the instructions to Circ::make.
Circ make_circ(std::vector<Instr32> instrs, std::optional<Permut32> perm) {
    return perm ? Circ::make(std::move(instrs), *perm) : Circ::new_no_perm(std::move(instrs));
}

// Implements a + b for two circuits through Circ's own operator+, and returns the result as a new
// Circ object. If either operand is not a Circ it returns NotImplemented, so Python then tries the
// other operand's reflected method and raises TypeError if that fails too.
PyObject *add(PyObject *a, PyObject *b) {
    if (!is_instance<Circ>(a) || !is_instance<Circ>(b)) return not_implemented();
    return guard([&] { return wrap(*Ref<Circ>(a) + *Ref<Circ>(b)); });
}

}  // namespace

// Builds the Python type from one table: the constructor from make_circ, the bound methods with
// their signature strings and docstrings, the instrs and perm properties, the text, hash, ordering
// and cyclic-sequence slots, and the + operator from add. Methods whose names start with an
// underscore expose single steps of the canonical forms.
template <>
PyTypeObject *create_class<Circ>() {
    return define_class<Circ>(
        "Circ", "Circuit with an explicit trailing qubit permutation.", init<&make_circ>("(instrs, perm=None)"),
        method<&Circ::nqubits>("nqubits", "($self)", "Number of qubits tracked by the permutation."),
        method<&Circ::representative>("representative", "($self)", "Returns canonical circuit representative."),
        method<&Circ::representative_with_perm>(
            "representative_with_perm", "($self)",
            "Returns `(representative, applied_perm)` used in canonicalization."),
        method<&Circ::rotate_representative>(
            "rotate_representative", "($self)",
            "Returns canonical identity representative across rotations/permutations."),
        method<&Circ::permut>("permut", "($self, perm)", "Applies a qubit permutation to this circuit."),
        method<&Circ::remove_swaps>("remove_swaps", "($self)",
                                    "Removes explicit swap gates into the stored trailing permutation."),
        method<&Circ::inverse>("inverse", "($self)", "Returns inverse circuit."),
        method<&Circ::rotate>("rotate", "($self, n)", "Circularly rotates instruction order by `n`."),
        method<&Circ::len>("len", "($self)", "Number of instructions."),
        method<&Circ::is_empty>("is_empty", "($self)", "Returns whether the circuit is empty."),
        method<&Circ::instrs_with_swaps>("instrs_with_swaps", "($self)",
                                         "Returns instructions plus swaps needed for stored permutation."),
        method<&Circ::compact_qubits>("_compact_qubits", "($self)",
                                      "Internal: the circuit with its permutation shortened to the qubits that "
                                      "matter (a step of the canonical forms)."),
        method<&Circ::reorder_instrs>(
            "_reorder_instrs", "($self)",
            "Internal: commuting disjoint neighbours brought into instruction order (a "
            "step of the canonical forms)."),
        property<&Circ::instrs>("instrs"), property<&Circ::perm>("perm"), str_slot<&Circ::str>(),
        repr_slot<&Circ::debug>(), hash_slot<&Circ::hash_value>(), ordered_slot<&itself<Circ>>(),
        cyclic_sequence<&itself<Circ>>(), slot(Py_nb_add, &add));
}

}  // namespace larkspan::py

// Python class Instr: a compact instruction (gate handle plus qubit bytes).
// Deliberately without value comparison: Python compares Instr objects by
// identity; holders such as Circ compare instruction values.
#include "circ/instr.h"

#include "python/binding_table.h"

namespace larkspan::py {

namespace {

// Passes the raw bytes and the length of the Python qubit list to Instr32::make, so any check of
// the argument count against the gate happens there.
Instr32 make_instr(Gate16 gate, std::vector<uint8_t> qargs) {
    return Instr32::make(gate, qargs.data(), qargs.size());
}

// Each qubit index becomes one byte of the returned bytes object, in argument order; as_slice
// yields only the arguments that are in use.
Bytes qargs_bytes(const Instr32 &i) {
    auto qs = i.qargs.as_slice();
    return {std::string(qs.begin(), qs.end())};
}

}  // namespace

template <>
PyTypeObject *create_class<Instr32>() {
    // Both apply_permutation and permut are bound, to separate Instr32 members. str and repr both
    // use Instr32::str, and the slot list gives hashing but no equality.
    return define_class<Instr32>(
        "Instr", "A compact, index-only quantum instruction used internally by the search/prover.",
        init<&make_instr>("(gate, qargs)"),
        method<&Instr32::apply_permutation>("apply_permutation", "($self, perm)",
                                            "Applies a qubit permutation."),
        method<&Instr32::permut>("permut", "($self, perm)", "Alias of `apply_permutation`."),
        method<&Instr32::arg_mask>("arg_mask", "($self)", "Bitmask of qubits touched by this instruction."),
        method<&Instr32::pass_mask>("pass_mask", "($self, mask)",
                                    "Updates a frontier mask for left-to-right scheduling checks."),
        method<&Instr32::largest_qubit>("largest_qubit", "($self)",
                                        "Largest qubit index touched by this instruction."),
        method<&Instr32::disjoint>("disjoint", "($self, other)",
                                   "Returns `true` when this and `other` touch disjoint qubits."),
        method<&Instr32::adjoint>("adjoint", "($self)", "Returns the adjoint instruction."),
        method<&Instr32::position_of_qubit>("position_of_qubit", "($self, qubit)",
                                            "Returns position of `qubit` in argument list, if present."),
        property<&Instr32::gate>("gate", "Underlying gate."),
        property<&qargs_bytes>("qargs", "Qubit arguments as dense integer indices."), str_slot<&Instr32::str>(),
        repr_slot<&Instr32::str>(), hash_slot<&Instr32::hash_value>());
}

}  // namespace larkspan::py

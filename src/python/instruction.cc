// Python class Instruction: a gate with register-style quantum and classical
// arguments.
#include "circ/instruction.h"
#include "python/binding_table.h"

namespace larkspan::py {

namespace {

// A (regid, index) pair given as a tuple of exactly two items.
Argument to_argument_tuple(PyObject *obj) {
    if (!PyTuple_Check(obj)) raise_cannot_convert(obj, "PyTuple");
    Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (n != 2)
        raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(n));
    std::string regid = to_text(PyTuple_GET_ITEM(obj, 0));
    size_t index = to_usize(PyTuple_GET_ITEM(obj, 1));
    return Argument{std::move(regid), index};
}

// The constructor takes Argument objects or (regid, index) tuples; the
// properties take Argument objects only.
std::vector<Argument> argument_items(const char *name, PyObject *obj) {
    return arg(name, [&] {
        return to_list(obj, [](PyObject *item) {
            return to_union(item, "Argument", "tuple[str, int]", extract<Argument>, to_argument_tuple);
        });
    });
}

Instruction make_instruction(Gate16 gate, PyObject *qargs, PyObject *cargs) {
    std::vector<Argument> q = argument_items("qargs", qargs);
    return {gate, std::move(q), cargs ? argument_items("cargs", cargs) : std::vector<Argument>{}};
}

}  // namespace

template <>
PyTypeObject *create_class<Instruction>() {
    return define_class<Instruction>(
        "Instruction", "A high-level instruction with gate + explicit quantum/classical register arguments.",
        init<&make_instruction>("(gate, qargs, cargs=...)"), field<&Instruction::gate>("gate"),
        field<&Instruction::qargs>("qargs"), field<&Instruction::cargs>("cargs"), str_slot<&Instruction::str>(),
        repr_slot<&Instruction::debug>(), hash_slot<&Instruction::hash_value>(), eq_slot());
}

}  // namespace larkspan::py

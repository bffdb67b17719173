// Python class Proof: an exported proof DAG.
#include "prover/proof.h"

#include "python/circ_common.h"
#include "python/classes.h"
#include "python/prover_support.h"

namespace larkspan::py {

<<<<<<< HEAD
namespace {

const Sig NEW_SIG{"Proof.__new__()", {"data"}, 1};

PyObject *proof_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        Args a = parse_args(NEW_SIG, args, kwargs);
        Proof p = arg("data", [&] { return proof_from_py(a[0]); });
        return wrap(std::move(p));
    });
}

PyObject *get_raw(PyObject *self, void *) {
    return guard([&] { return proof_raw(*Ref<Proof>(self)); });
}

PyObject *p_str(PyObject *self) {
    return guard([&] { return to_py(Ref<Proof>(self)->str()); });
}
PyObject *p_repr(PyObject *self) {
    return guard([&] { return to_py(proof_repr(*Ref<Proof>(self))); });
}
PyObject *p_richcmp(PyObject *self, PyObject *other, int op) {
    return ordered_richcmp<Proof>(self, other, op, [](const Proof &p) -> const Proof & { return p; });
}

PyGetSetDef GETSET[] = {
    {"raw", get_raw, read_only_setter, "Returns raw proof entries.", const_cast<char *>("raw")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject *create_proof_type() {
    return register_class<Proof>({
=======
template <>
PyTypeObject *create_class<Proof>() {
    return make_placeholder_type(
>>>>>>> main
        "Proof",
        "Proof(data)\n--\n\nExported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n- either `None` (assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.",
        {
            {Py_tp_new, reinterpret_cast<void *>(&proof_new)},
            {Py_tp_getset, GETSET},
            {Py_tp_str, reinterpret_cast<void *>(&p_str)},
            {Py_tp_repr, reinterpret_cast<void *>(&p_repr)},
            {Py_tp_richcompare, reinterpret_cast<void *>(&p_richcmp)},
        },
    });
}

}  // namespace larkspan::py

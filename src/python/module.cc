// Module entry: creates the module object once per process and registers the
// classes of the list below, in its order; `__all__` follows the same list.
#include "python/binding_table.h"

// The Python classes, by native type. Each binding file defines create_class<T>.
#define LARKSPAN_CLASSES(X) \
    X(Argument)             \
    X(Instruction)          \
    X(Gate16)               \
    X(Instr32)              \
    X(StateVec)             \
    X(ECC)                  \
    X(ECCs)                 \
    X(RawECCs)              \
    X(Evaluator)            \
    X(Circ)                 \
    X(IdentityCirc)         \
    X(IdentityProver)       \
    X(Proof)

namespace larkspan {
#define LARKSPAN_FORWARD(T) struct T;
LARKSPAN_CLASSES(LARKSPAN_FORWARD)
#undef LARKSPAN_FORWARD
}  // namespace larkspan

namespace larkspan::py {

#define LARKSPAN_DECLARE(T) \
    template <>             \
    PyTypeObject *create_class<T>();
LARKSPAN_CLASSES(LARKSPAN_DECLARE)
#undef LARKSPAN_DECLARE

namespace {

#define LARKSPAN_ENTRY(T) &create_class<T>,
PyTypeObject *(*const CLASSES[])() = {LARKSPAN_CLASSES(LARKSPAN_ENTRY)};
#undef LARKSPAN_ENTRY

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "larkspan",
    "Python extension module entrypoint.\n\n"
    "Registers the native classes that are re-exported and wrapped by "
    "`python/larkspan/__init__.py`.",
    // 0, not -1: the interpreter then calls the init function again on re-import
    // (instead of copying a snapshot), so re-import yields the very same module.
    0,
    nullptr,  // methods: the module holds classes only
    nullptr,  // slots: single-phase init
    nullptr,
    nullptr,
    nullptr,
};

PyObject *the_module = nullptr;
int64_t first_interpreter = -1;

PyObject *create_module() {
    if (!fatal_error_type()) throw PyErrSet{};
    Obj module(check(PyModule_Create(&MODULE_DEF)));
    Obj all(check(PyList_New(0)));
    if (PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) throw PyErrSet{};
    for (auto create : CLASSES) {
        Obj type(reinterpret_cast<PyObject *>(create()));
        Obj name(check(PyType_GetName(reinterpret_cast<PyTypeObject *>(type.get()))));
        if (PyList_Append(all.get(), name.get()) < 0) throw PyErrSet{};
        if (PyObject_SetAttr(module.get(), name.get(), type.get()) < 0) throw PyErrSet{};
    }
    return module.release();
}

}  // namespace

}  // namespace larkspan::py

PyMODINIT_FUNC PyInit_larkspan() {
    using namespace larkspan::py;
    return guard([]() -> PyObject * {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) throw PyErrSet{};
        if (first_interpreter == -1) first_interpreter = id;
        if (id != first_interpreter)
            raise(PyExc_ImportError,
                  "larkspan cannot be imported in a sub-interpreter; import it from the main interpreter only");
        if (!the_module) the_module = create_module();
        return Py_NewRef(the_module);
    });
}

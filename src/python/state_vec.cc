// Python class StateVec: a complex state vector that Python can build, fill,
// run instructions on, normalise and fingerprint.
#include "state/state_vec.h"

#include "python/binding_table.h"

namespace larkspan::py {

namespace {

Complex to_complex(PyObject *obj) {
    Py_complex c = PyComplex_AsCComplex(obj);
    if (c.real == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    return {c.real, c.imag};
}

PyObject *getitem(PyObject *self, PyObject *key) {
    return guard([&] {
        Ref<StateVec> s(self);
        size_t i = arg("index", [&] { return to_usize(key); });
        Complex c = s->at(i);
        return check(PyComplex_FromDoubles(c.real(), c.imag()));
    });
}

int setitem(PyObject *self, PyObject *key, PyObject *value) {
    return guard([&] {
        if (!value) raise(PyExc_NotImplementedError, "can't delete item");
        RefMut<StateVec> s(self);
        size_t i = arg("index", [&] { return to_usize(key); });
        Complex c = arg("value", [&] { return to_complex(value); });
        s->set(i, c);
        return 0;
    });
}

// `state *= instr` applies one instruction in place.
PyObject *imul(PyObject *self, PyObject *other) {
    if (!is_instance<StateVec>(self) || !is_instance<Instr32>(other)) return not_implemented();
    return guard([&] {
        RefMut<StateVec> s(self);
        Instr32 instr = extract<Instr32>(other);
        // Kernels check their arguments before touching the amplitudes, so a
        // failed application leaves the state unchanged.
        s->apply(instr);
        return Py_NewRef(self);
    });
}

// In place; Python gets None (the native call also tells which phase
// reference it used, which is no part of the Python method).
void normalize_arg(StateVec &s) { s.normalize_arg(); }

// A state drawn from the operating system's randomness.
template <StateVec (*Make)(Rng &, size_t)>
StateVec random_state(size_t num_qubits) {
    Rng rng = Rng::from_os();
    return Make(rng, num_qubits);
}

}  // namespace

template <>
PyTypeObject *create_class<StateVec>() {
    return define_class<StateVec>(
        "StateVec", "Complex state vector used for randomized circuit evaluation.",
        init<&StateVec::from_parts>("(re, im)"),
        static_method<&random_state<&StateVec::from_random>>("random", "(num_qubits)",
                                                             "Creates a random normalized state."),
        static_method<&random_state<&StateVec::from_random_symmetric>>(
            "random_symmetric", "(num_qubits)",
            "Creates a random state tailored for symmetry-aware evaluator use."),
        method<&StateVec::nqubits>("nqubits", "($self)", "Returns qubit count."),
        method<&StateVec::len>("len", "($self)", "Returns vector length (`2^nqubits`)."),
        method<&StateVec::normalize>(
            "normalize", "($self)",
            "Normalizes the state vector in place.\n\nNormalization ensures two conditions:\n"
            "1. Amplitude Normalization: The sum of the squares of the absolute values of\n"
            "   the complex amplitudes is 1 (i.e., `sum(|psi_i|^2) = 1`).\n"
            "2. Phase Normalization: The first non-zero element of the state vector\n"
            "   is made real and positive.\n\n"
            "If the vector is effectively all zeros initially (all amplitudes are very close to zero),\n"
            "it is normalized to the |0...0> state (i.e., the first element becomes 1.0 + 0.0i,\n"
            "and all other elements become 0.0 + 0.0i).\n"
            "If the vector has zero length, this function does nothing."),
        method<&normalize_arg>("normalize_arg", "($self)",
                               "Canonicalizes global phase for stable equality/hash comparison."),
        method<&StateVec::hash_value>("hash_value", "($self)", "Hashes the current normalized state."),
        method<&StateVec::clone>("clone", "($self)", "Returns a deep copy."),
        method<&StateVec::check>("check", "($self)", "Checks unit-norm invariant."), str_slot<&StateVec::str>(),
        eq_slot(), slot(Py_mp_subscript, &getitem), slot(Py_mp_ass_subscript, &setitem),
        slot(Py_nb_inplace_multiply, &imul));
}

}  // namespace larkspan::py

// Python class Evaluator: the randomized circuit fingerprint.
#include "search/evaluator.h"

#include "python/binding_table.h"

namespace larkspan::py {

namespace {

// The unseeded route to an Evaluator, bound as the Python constructor Evaluator(nqubits);
// make_seeded below is the reproducible counterpart, exposed as the static from_seed.
Evaluator make_evaluator(uint32_t nqubits) { return Evaluator::from_random(nqubits); }
Evaluator make_seeded(uint32_t nqubits, uint64_t seed) { return Evaluator::from_seed(nqubits, seed); }

// Takes instrs by value, converted from the Python list, and flattens the FirstPairEvaluation into
// a plain 4-tuple (state, front, back, forward) that Python can unpack.
std::tuple<StateVec, Permut32, Permut32, StateVec> evaluate(const Evaluator &e, std::vector<Instr32> instrs) {
    FirstPairEvaluation r = e.evaluate(instrs);
    // The two state vectors are moved out of the local result; front and back are lvalue members,
    // so they are copied into the tuple.
    return {std::move(r.state), r.front, r.back, std::move(r.forward)};
}

}  // namespace

template <>
PyTypeObject *create_class<Evaluator>() {
    // Only nqubits, evaluate and initial_key are bound as methods, and the only slot given is
    // equality.
    return define_class<Evaluator>(
        "Evaluator", "Randomized evaluator used to hash circuits and recover permutation metadata.",
        init<&make_evaluator>("(nqubits)"),
        static_method<&make_seeded>(
            "from_seed", "(nqubits, seed)",
            "Creates the reproducible evaluator of a 64-bit `seed`: its random states are drawn as by "
            "`Evaluator(nqubits)`, from the ChaCha20 stream whose key is `seed` in little-endian order followed by "
            "24 zero bytes. The same seed gives the same keys, classes and files on every machine and thread count."),
        method<&Evaluator::nqubits>("nqubits", "($self)", "Returns evaluator qubit count."),
        method<&evaluate>("evaluate", "($self, instrs)", "Python wrapper for circuit evaluation."),
        method<&Evaluator::initial_key>("initial_key", "($self)",
                                        "Hash key for the empty circuit under this evaluator."),
        eq_slot());
}

}  // namespace larkspan::py

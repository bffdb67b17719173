// How a search keys a circuit: the two keyings the searches file by, shared
// by the in-process search and the sharded one so that both compute
// bit-identical keys and pairs.
#pragma once

#include <span>

#include "search/evaluator.h"
#include "state/state_vec.h"

namespace larkspan {

// Registers, in the order a one-thread search would first need them, the
// adjoints that CanonicalKeys' backward passes look up, so that concurrent
// evaluations cannot register new gates in a scheduling-dependent order.
inline void register_adjoints(std::span<const Instr32> instrs) {
    for (Instr32 i : instrs) (void)i.gate.adjoint();
}

// Keys circuits by the evaluator's permutation-canonical fingerprint.
struct CanonicalKeys {
    const Evaluator &ev;

    void prepare(std::span<const Instr32> parent, StateVec &fwd) const { ev.forward_raw(parent, fwd); }
    void evaluate(const StateVec &parent_fwd, std::span<const Instr32> circuit, CircuitKey &out) const {
        thread_local StateVec child_fwd;
        ev.evaluate_child(parent_fwd, circuit, child_fwd, out);
    }
};

// Keys circuits by the plain hash of their output state, identity permutations.
struct PlainKeys {
    const Evaluator &ev;

    void prepare(std::span<const Instr32> parent, StateVec &state) const {
        state.assign(ev.backtrack_state());
        for (Instr32 i : parent) state.apply_at(i, ev.params());
    }
    void evaluate(const StateVec &parent_state, std::span<const Instr32> circuit, CircuitKey &out) const {
        thread_local StateVec work;
        work.assign(parent_state);
        work.apply_at(circuit.back(), ev.params());
        work.normalize_arg();
        out.key = work.hash_value();
        Permut32 id = Permut32::identity(ev.nqubits());
        out.pairs.clear();
        out.pairs.push_back(PermPair{id, id});
    }
};

}  // namespace larkspan

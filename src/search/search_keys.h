// How a search keys a circuit: the two keyings the searches file by, shared
// by the in-process search and the sharded one so that both compute
// bit-identical keys and pairs.
#pragma once

#include <span>
#include <vector>

#include "search/evaluator.h"
#include "state/state_vec.h"

namespace larkspan {

// Registers, in the order a one-thread search would first need them, the
// adjoints that CanonicalKeys' backward passes look up, so that concurrent
// evaluations cannot register new gates in a scheduling-dependent order.
inline void register_adjoints(std::span<const Instr32> instrs) {
    for (Instr32 i : instrs) (void)i.gate.adjoint();
}

// Keys circuits by the evaluator's permutation-canonical fingerprint. The
// gates of the search's instructions are resolved once, and which of them
// StateVec::apply would refuse is known up front: evaluating extension j
// checks instruction j only when it would fail, and fails where the
// one-instruction-at-a-time algorithm failed.
struct CanonicalKeys {
    const Evaluator &ev;
    GateTable table;
    std::vector<uint8_t> runs;  // per instruction: 1 when it passes table.check

    CanonicalKeys(const Evaluator &evaluator, std::span<const Instr32> instrs)
        : ev(evaluator), table(evaluator.gate_table(instrs)), runs(instrs.size(), 1) {
        for (size_t j = 0; j < instrs.size(); ++j) {
            try {
                table.check(instrs[j], ev.nqubits());
            } catch (...) {
                runs[j] = 0;
            }
        }
    }

    void prepare(std::span<const Instr32> parent, StateVec &fwd) const { ev.forward_raw(table, parent, fwd); }
    // `circuit` is the parent plus instruction j of the search's list.
    void evaluate(const StateVec &parent_fwd, std::span<const Instr32> circuit, size_t j, CircuitKey &out,
                  EvalScratch &scratch) const {
        if (!runs[j]) table.check(circuit.back(), ev.nqubits());
        ev.evaluate_child(table, parent_fwd, circuit, out, scratch);
    }
};

// Keys circuits by the plain hash of their output state, identity permutations.
struct PlainKeys {
    const Evaluator &ev;

    void prepare(std::span<const Instr32> parent, StateVec &state) const {
        state.assign(ev.backtrack_state());
        for (Instr32 i : parent) state.apply_at(i, ev.params());
    }
    void evaluate(const StateVec &parent_state, std::span<const Instr32> circuit, size_t, CircuitKey &out,
                  EvalScratch &) const {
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

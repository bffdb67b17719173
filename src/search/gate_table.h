// The gates of one instruction list resolved once for one evaluator: each
// gate's kernel (forwards and adjoint) is looked up here, not per application,
// so the evaluator's loops call a function pointer and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "circ/instr.h"
#include "state/kernels.h"

namespace larkspan {

struct StateVec;

// How one gate runs: a built-in kernel, or the dense path with a matrix.
struct GateRunner {
    AmpKernel run = nullptr;              // null: not resolved
    const FixedMatrix *matrix = nullptr;  // the dense path's matrix, else null
    unsigned arity = 0;                   // qubits the kernel or matrix takes
    Gate16 gate;                          // the gate this runs (for its errors)
};

class GateTable {
  public:
    bool has(Gate16 g) const { return g.idx < fwd_.size() && fwd_[g.idx].run; }
    const GateRunner &forward(Gate16 g) const { return fwd_[g.idx]; }
    const GateRunner &adjoint(Gate16 g) const { return adj_[g.idx]; }

    GateOp op(Instr32 i) const { return bind(forward(i.gate), i); }
    GateOp adjoint_op(Instr32 i) const { return bind(adjoint(i.gate), i); }

    // The failure StateVec::apply reports for `instr` on a state of `nqubits`
    // qubits, raised here; nothing when the instruction runs.
    void check(Instr32 instr, size_t nqubits) const;

    // Resolution (Evaluator::gate_table fills the table).
    GateRunner &slot_forward(Gate16 g) { return grow(g), fwd_[g.idx]; }
    GateRunner &slot_adjoint(Gate16 g) { return grow(g), adj_[g.idx]; }
    // Keeps `m` for the table's lifetime; its address stays valid.
    const FixedMatrix *own(const FixedMatrix &m);

    // The candidate rows of EQMASK_TO_PERMS for the evaluator's qubit count,
    // by mask, when the evaluator filled them (at most five qubits).
    std::vector<std::span<const Permut32>> candidate_rows;

  private:
    static GateOp bind(const GateRunner &r, Instr32 i) {
        GateOp op;
        op.run = r.run;
        op.matrix = r.matrix;
        op.q[0] = i.qargs.q[0];
        op.q[1] = i.qargs.q[1];
        return op;
    }
    void grow(Gate16 g) {
        if (g.idx >= fwd_.size()) {
            fwd_.resize(g.idx + 1u);
            adj_.resize(g.idx + 1u);
        }
    }

    std::vector<GateRunner> fwd_, adj_;  // by Gate16::idx
    std::deque<FixedMatrix> matrices_;
};

// Resolves gate `g` as StateVec::apply_at(..., params) would run it: its
// built-in kernel, else (a symbolic gate) its matrix at the input values
// `params`, else its registered matrix, the last two in the dense path. A
// matrix the dense path refuses leaves the runner without a kernel; check()
// reports it. The kernels are those for states of `nqubits` qubits.
GateRunner resolve_registered(Gate16 g, GateTable &table, size_t nqubits, std::span<const double> params);

}  // namespace larkspan

#include "search/gate_table.h"

#include "state/state_vec.h"
#include "utils/fatal.h"

namespace larkspan {

const FixedMatrix *GateTable::own(const FixedMatrix &m) {
    matrices_.push_back(m);
    return &matrices_.back();
}

GateRunner resolve_registered(Gate16 g, GateTable &table, size_t nqubits, std::span<const double> params) {
    GateRunner r;
    r.gate = g;
    unsigned arity = 0;
    if (AmpKernel k = find_amp_kernel(g, arity, nqubits)) {
        r.run = k;
        r.arity = arity;
        return r;
    }
    const FixedMatrix *m = symbolic_matrix(g, params);
    if (!m) m = cached_gate_matrix(g);
    if (!m) return r;  // not 2x2, 4x4 or 8x8: check() reports it
    r.arity = m->k;
    r.matrix = table.own(*m);
    r.run = dense_kernel(m->k);  // null for 8x8: no instruction carries three qubits
    return r;
}

void GateTable::check(Instr32 instr, size_t nqubits) const {
    // The checks of StateVec::apply, in its order, without the arithmetic.
    std::span<const uint8_t> qargs = instr.qargs.as_slice();
    const GateRunner *r = has(instr.gate) ? &forward(instr.gate) : nullptr;
    auto check_qubits = [&] {
        for (size_t t = 0; t < qargs.size(); ++t) {
            if (qargs[t] >= nqubits) fatal_index(qargs[t] < 64 ? (size_t{1} << qargs[t]) : SIZE_MAX,
                                                 size_t{1} << nqubits);
            for (size_t u = 0; u < t; ++u)
                if (qargs[u] == qargs[t]) fatal("Qubit arguments must be unique");
        }
    };
    if (r && !r->matrix) {
        if (qargs.size() != r->arity) fatal("Number of qubit arguments does not match gate arity");
        check_qubits();
        return;
    }
    if (r && r->matrix) {
        size_t d = size_t{1} << r->arity;
        check_matrix_shape(qargs.size(), d, d);
        check_qubits();
        return;
    }
    // No usable matrix: the dense path's shape check says why.
    instr.gate.with_matrix([&](const GateMatrix &g) { check_matrix_shape(qargs.size(), g.rows, g.cols); });
    check_qubits();
    fatal("Unsupported gate matrix");
}

}  // namespace larkspan

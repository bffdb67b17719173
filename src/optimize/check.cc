/*
 * Converts both gate lists to instruction lists and passes them to the exact verifier as two sides
 * sharing the identity permutation, returning the verifier's verdict as text.
 */
#include "optimize/check.h"

#include "exact/verify.h"
#include "groups/permutation.h"

namespace larkspan::optimize {

namespace {

// Qubit indices are narrowed to 8 bits; below the nine-qubit limit checked by the caller they fit.
std::vector<Instr32> instrs(const std::vector<OpGate> &gates) {
    std::vector<Instr32> out;
    out.reserve(gates.size());
    for (const OpGate &g : gates)
        out.push_back(g.arity() == 2 ? Instr32(g.gate, static_cast<uint8_t>(g.q[0]), static_cast<uint8_t>(g.q[1]))
                                     : Instr32(g.gate, static_cast<uint8_t>(g.q[0])));
    return out;
}

}  // namespace

std::optional<std::string> check_exact(uint32_t nqubits, const std::vector<OpGate> &a,
                                       const std::vector<OpGate> &b) {
    if (nqubits > 8) return std::nullopt;
    // A zero-qubit circuit is checked as one qubit, so the identity permutation is never empty.
    nqubits = std::max<uint32_t>(nqubits, 1);
    std::vector<Instr32> ia = instrs(a), ib = instrs(b);
    Permut32 id = Permut32::identity(nqubits);
    // Both sides use the same identity permutation, so only the gate sequences decide equality.
    exact::CircuitView sides[2] = {{ia, id}, {ib, id}};
    return exact::describe(exact::verify_equal(sides, nqubits));
}

}  // namespace larkspan::optimize

/*
 * Decides whether several circuits denote the same operator up to a global phase. verify_equal
 * first rejects malformed members, then uses gate_kinds to pick one engine: modular_verify when
 * every gate passes exact_gate, symbolic_verify when symbolic gates appear without matrix gates,
 * and ball_verify when matrix gates appear without symbolic ones. A mix of the two is reported as
 * undecided. The remaining functions compare a circuit against an empty one or turn a Verdict into
 * text.
 */
#include "exact/verify.h"

#include <cstdio>

#include "exact/exact_gate.h"
#include "exact/verify_internal.h"
#include "utils/fatal.h"

namespace larkspan::exact {

namespace detail {

// out needs room for 2^nqubits entries. Example: with nqubits 2 and perm (1 0), the inverse is (1
// 0), so row 1 maps to 2 and row 2 maps to 1, giving [0, 2, 1, 3].
void source_rows(Permut32 perm, unsigned nqubits, uint32_t *out) {
    // Extending first matters because permut_bv drops bits at positions past the length; a short
    // perm would otherwise lose every higher qubit of the row index.
    Permut32 inv = perm.extended_to(static_cast<uint8_t>(nqubits)).inv();
    for (uint64_t r = 0, d = uint64_t{1} << nqubits; r < d; ++r) out[r] = static_cast<uint32_t>(inv.permut_bv(r));
}

}  // namespace detail

namespace {

// The member's shape must match the qubit count: the engines index matrices
// of 2^nqubits rows by these qubits.
void validate(const CircuitView &c, size_t index, size_t nqubits) {
    // Builds the message prefix only when a check fails.
    auto where = [&] { return "member " + std::to_string(index); };
    // A shorter permutation leaves the qubits beyond it in place.
    if (c.perm.len() > nqubits)
        throw InvalidValue(where() + " has a permutation of " + std::to_string(c.perm.len()) +
                           " qubits, more than " + std::to_string(nqubits));
    for (Instr32 i : c.instrs) {
        if (i.gate.idx >= Gate16::registry_len())
            throw InvalidValue(where() + " uses an unregistered gate handle " + std::to_string(i.gate.idx));
        size_t n = i.qargs.len();
        if (n != i.gate.nqargs())
            throw InvalidValue(where() + ": " + i.str() + " has " + std::to_string(n) +
                               " qubit arguments, its gate takes " + std::to_string(i.gate.nqargs()));
        for (size_t k = 0; k < n; ++k)
            if (i.qargs.q[k] >= nqubits)
                throw InvalidValue(where() + ": " + i.str() + " uses qubit " + std::to_string(i.qargs.q[k]) +
                                   " of a " + std::to_string(nqubits) + "-qubit circuit");
        if (n == 2 && i.qargs.q[0] == i.qargs.q[1])
            throw InvalidValue(where() + ": " + i.str() + " uses one qubit twice");
    }
}

}  // namespace

namespace {

// The first symbolic gate and the first gate given by a matrix among the members.
struct GateKinds {
    std::optional<Gate16> matrix_gate, symbolic_gate;
};

// Scans members, then instructions, in order and skips gates for which exact_gate holds, so the
// gates recorded are the first ones found, which the undecided message names.
GateKinds gate_kinds(std::span<const CircuitView> members) {
    GateKinds k;
    for (const CircuitView &c : members)
        for (Instr32 i : c.instrs) {
            if (exact_gate(i.gate)) continue;
            if (i.gate.symbolic()) {
                if (!k.symbolic_gate) k.symbolic_gate = i.gate;
            } else if (!k.matrix_gate) {
                k.matrix_gate = i.gate;
            }
        }
    return k;
}

}  // namespace

// Symbolic gates count as exact here; only a matrix gate makes the answer false.
bool all_gates_exact(std::span<const CircuitView> members) { return !gate_kinds(members).matrix_gate; }

Verdict verify_equal(std::span<const CircuitView> members, size_t nqubits) {
    if (nqubits > PERMUT_MAX_LEN) throw InvalidValue("exact verification takes at most 8 qubits");
    // Every member is validated even when fewer than two are given, so a lone malformed member
    // still throws.
    for (size_t m = 0; m < members.size(); ++m) validate(members[m], m, nqubits);
    // A default Verdict has outcome exact.
    if (members.size() < 2) return Verdict{};
    unsigned n = static_cast<unsigned>(nqubits);
    GateKinds k = gate_kinds(members);
    if (!k.matrix_gate) return k.symbolic_gate ? detail::symbolic_verify(members, n) : detail::modular_verify(members, n);
    if (k.symbolic_gate) {
        // A symbolic gate's registered matrix is its value at reference inputs
        // only; numbers at one point cannot show a class holds for every angle.
        Verdict v;
        v.outcome = Outcome::undecided;
        v.reason = "the symbolic gate " + k.symbolic_gate->display() + " is used with " + k.matrix_gate->display() +
                   ", a gate given by a matrix: not verified for every angle";
        return v;
    }
    return detail::ball_verify(members, n);
}

Verdict verify_identity(const CircuitView &circuit) {
    // The first member has no instructions and the identity of the circuit's own permutation
    // length. That length is also the qubit count, so the circuit's instructions must use qubits
    // below it.
    CircuitView both[2] = {{{}, Permut32::identity(circuit.perm.len())}, circuit};
    return verify_equal(both, circuit.perm.len());
}

bool is_identity_exact(const CircuitView &circuit) {
    Verdict v = verify_identity(circuit);
    // A within result counts as holding, since holds() accepts it.
    if (v.outcome == Outcome::undecided) throw InvalidValue("cannot decide whether the circuit is the identity: " + v.reason);
    return v.holds();
}

std::string describe(const Verdict &v) {
    switch (v.outcome) {
        case Outcome::exact: return "proven exactly";
        case Outcome::within: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "verified to within %.3g", v.epsilon);
            return buf;
        }
        case Outcome::refuted: {
            std::string text = "refuted: member " + std::to_string(v.member) + " differs";
            if (v.witness.empty()) return text;
            for (size_t j = 0; j < v.witness.size(); ++j) {
                char buf[48];
                // The first parameter opens the list with " (at " and later ones use ", "; a
                // witness of {0.5, 2.25} gives " (at p0=0.5, p1=2.25)".
                std::snprintf(buf, sizeof buf, "%sp%zu=%.10g", j ? ", " : " (at ", j, v.witness[j]);
                text += buf;
            }
            return text + ")";
        }
        case Outcome::undecided: break;
    }
    // Reached for undecided, and for any outcome value the switch does not name.
    return "undecided: " + v.reason;
}

}  // namespace larkspan::exact

// Exact verification that circuits denote the same operator up to a global
// phase, their trailing qubit permutations included.
//
// Circuits made only of built-in gates are decided exactly: proven equal or
// refuted, with no floating point in the decision (modular_verify.cc).
// Circuits with symbolic gates (and built-in ones) are decided exactly for
// every value of the input parameters (symbolic_verify.cc). A circuit that
// uses a gate registered from a matrix can only be verified numerically; it
// is verified with a rigorous bound on every rounding error and reported as
// agreeing to within ε (ball_verify.cc), never as exact.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "circ/instr.h"
#include "groups/permutation.h"

namespace larkspan::exact {

// A circuit to verify: the instructions, then the trailing permutation.
struct CircuitView {
    std::span<const Instr32> instrs;
    Permut32 perm;
};

enum class Outcome : uint8_t {
    exact,      // proven equal, exactly
    within,     // gates given by matrices: equal to within `epsilon`
    refuted,    // `member` differs from the first member
    undecided,  // too large for the exact arithmetic (`reason` says why)
};

struct Verdict {
    Outcome outcome = Outcome::exact;
    size_t member = 0;     // refuted: the first member found to differ
    double epsilon = 0.0;  // within: an upper bound of every entry's distance
    std::string reason;    // undecided
    // refuted symbolic circuits: values of p0, p1, ... at which they differ
    // (numerically, as an illustration; the refutation itself is exact)
    std::vector<double> witness;

    bool holds() const { return outcome == Outcome::exact || outcome == Outcome::within; }
};

// Tolerance of the numeric verification: the quantum of the module's
// tolerant reals. Members whose bound exceeds it are refuted.
constexpr double NUMERIC_TOLERANCE = 1.0 / (1 << 24);

// Whether every member equals the first one up to a global phase. Each
// member acts on `nqubits` qubits (its permutation has at most that length,
// the qubits beyond it staying in place; its qubits are distinct and below
// it; each instruction has its gate's arity; InvalidValue otherwise). A
// single member (or none) is trivially proven.
Verdict verify_equal(std::span<const CircuitView> members, size_t nqubits);

// Whether the circuit equals the identity up to a global phase.
Verdict verify_identity(const CircuitView &circuit);

// Tri-state convenience for callers that only need the answer: true when
// proven (exactly or within ε), false when refuted; undecided is InvalidValue.
bool is_identity_exact(const CircuitView &circuit);

// Whether every gate of the circuits is built in or symbolic, i.e. whether
// verify_equal decides exactly rather than numerically.
bool all_gates_exact(std::span<const CircuitView> members);

// "proven exactly", "verified to within 3.1e-16", "refuted: member 2 differs",
// "refuted: member 2 differs (at p0=0.5, p1=2.25)", "undecided: ..."
std::string describe(const Verdict &v);

}  // namespace larkspan::exact

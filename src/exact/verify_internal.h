// The two engines behind verify.h; members are validated before they run.
#pragma once

#include "exact/verify.h"

namespace larkspan::exact::detail {

// Built-in gates only: an exact decision (or undecided past the prime budget).
Verdict modular_verify(std::span<const CircuitView> members, unsigned nqubits);
// Built-in and symbolic gates: an exact decision for every input value.
Verdict symbolic_verify(std::span<const CircuitView> members, unsigned nqubits);
// Any gates: rigorous ball arithmetic over the registered matrices.
Verdict ball_verify(std::span<const CircuitView> members, unsigned nqubits);

// For every basis index r of the final state, the index it came from before
// the trailing permutation `perm` moved it.
void source_rows(Permut32 perm, unsigned nqubits, uint32_t *out);

}  // namespace larkspan::exact::detail

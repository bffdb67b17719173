// The final check of an optimised circuit against its input, exactly (no
// floating point in the decision) where both fit the exact arithmetic: at
// most eight qubits, built-in gates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "optimize/dag.h"

namespace larkspan::optimize {

// "proven exactly", "refuted: ...", ...; nothing when the circuits are too
// wide for the exact check (more than eight qubits).
std::optional<std::string> check_exact(uint32_t nqubits, const std::vector<OpGate> &a, const std::vector<OpGate> &b);

}  // namespace larkspan::optimize

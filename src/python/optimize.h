// The optimiser's entry for the Python package (larkspan.optimize), bound as
// the private static method ECCs._optimize.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspan {
struct ECCs;
}

namespace larkspan::py {

// Gates by display name, two qubits per gate (absent: 2**32 - 1). Returns
// (names, qubits, stats), stats being a tuple of numbers the package names.
PyObject *optimize_circuit(const std::vector<ECCs> &eccs, std::vector<std::string> names,
                           std::vector<uint32_t> qubits, std::string cost, double time_limit,
                           std::optional<uint64_t> seed, std::optional<uint64_t> threads,
                           std::optional<uint64_t> rounds, PyObject *progress);

// The exact check of two such circuits (at most eight qubits, built-in
// gates): its verdict text, or None when they are too wide.
std::optional<std::string> check_circuits_exact(std::vector<std::string> names_a, std::vector<uint32_t> qubits_a,
                                                std::vector<std::string> names_b, std::vector<uint32_t> qubits_b);

}  // namespace larkspan::py

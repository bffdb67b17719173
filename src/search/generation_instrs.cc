/*
 * Builds the instruction list a search draws from. It rejects gates of other arities, closes the
 * gate set under adjoint, orders the gates, places each on every qubit or ordered qubit pair, then
 * groups the result by largest qubit.
 */
#include "search/generation_instrs.h"

#include <algorithm>

#include "utils/fatal.h"

namespace larkspan {

std::vector<Instr32> generation_instrs(std::vector<Gate16> gates, size_t nqubits) {
    for (Gate16 g : gates) {
        unsigned k = g.nqargs();
        if (k != 1 && k != 2) fatal("Only 1 and 2 qubit instructions are supported");
    }
    std::vector<Gate16> adjoints;
    adjoints.reserve(gates.size());
    for (Gate16 g : gates) adjoints.push_back(g.adjoint());
    // The find scans the growing list, so a gate already present, or an adjoint appended earlier
    // in this loop, is not added twice.
    for (Gate16 a : adjoints)
        if (std::find(gates.begin(), gates.end(), a) == gates.end()) gates.push_back(a);
    std::stable_sort(gates.begin(), gates.end(), [](Gate16 a, Gate16 b) {
        unsigned ka = a.nqargs(), kb = b.nqargs();
        return ka != kb ? ka < kb : a.idx < b.idx;
    });

    const auto n = static_cast<uint8_t>(nqubits);  // an evaluator has at most eight qubits
    std::vector<Instr32> instrs;
    for (Gate16 g : gates) {
        if (g.nqargs() == 1) {
            for (uint8_t q = 0; q < n; ++q) instrs.emplace_back(g, q);
        } else {
            for (uint8_t i = 0; i < n; ++i)
                for (uint8_t j = 0; j < n; ++j)
                    if (j != i) instrs.emplace_back(g, i, j);
        }
    }
    // The stable sort keeps the gate order within each group. With two qubits, the single-qubit
    // gates on qubit 0 come first, then everything touching qubit 1.
    std::stable_sort(instrs.begin(), instrs.end(),
                     [](Instr32 a, Instr32 b) { return a.largest_qubit() < b.largest_qubit(); });
    return instrs;
}

}  // namespace larkspan

#include "exact/exact_gate.h"

#include <array>
#include <numeric>

namespace larkspan::exact {

namespace {

constexpr ExactGate one_qubit(uint8_t r0, uint8_t r1, uint16_t order, uint16_t e0, uint16_t e1) {
    ExactGate g;
    g.k = 1;
    g.order = order;
    g.row[0] = r0, g.row[1] = r1;
    g.exp[0] = e0, g.exp[1] = e1;
    return g;
}

constexpr ExactGate phase(uint16_t order, uint16_t e) { return one_qubit(0, 1, order, 0, e); }

constexpr ExactGate two_qubit(std::array<uint8_t, 4> rows, uint16_t order, std::array<uint16_t, 4> exps) {
    ExactGate g;
    g.k = 2;
    g.order = order;
    for (size_t l = 0; l < 4; ++l) g.row[l] = rows[l], g.exp[l] = exps[l];
    return g;
}

constexpr ExactGate hadamard() {
    ExactGate g;
    g.hadamard = true;
    return g;
}

// In handle order, written from the built-in table's matrices (column l of a
// two-qubit gate is the basis state whose first qubit is bit 1 of l).
constexpr std::array<ExactGate, gates::BUILTIN_COUNT> BUILTIN = {
    phase(1, 0),                                     // i
    hadamard(),                                      // h
    one_qubit(1, 0, 1, 0, 0),                        // x
    phase(2, 1),                                     // z
    one_qubit(1, 0, 4, 1, 3),                        // y: |0> -> i|1>, |1> -> -i|0>
    phase(4, 1),                                     // s
    phase(4, 3),                                     // sdg
    phase(8, 1),                                     // t
    phase(8, 7),                                     // tdg
    two_qubit({0, 1, 3, 2}, 1, {0, 0, 0, 0}),        // cx
    two_qubit({0, 1, 2, 3}, 2, {0, 0, 0, 1}),        // cz
    two_qubit({0, 1, 3, 2}, 4, {0, 0, 1, 3}),        // cy
    two_qubit({0, 1, 2, 3}, 4, {0, 0, 0, 1}),        // cs
    two_qubit({0, 1, 2, 3}, 4, {0, 0, 0, 3}),        // csdg
    two_qubit({0, 2, 1, 3}, 1, {0, 0, 0, 0}),        // swap
    phase(16, 1),                                    // t1/2
    phase(16, 15),                                   // tdg1/2
    phase(6, 1),                                     // rz(pi/3)
    phase(6, 5),                                     // rz(-pi/3)
    phase(10, 1),                                    // rz(pi/5)
    phase(10, 9),                                    // rz(-pi/5)
    phase(32, 1),                                    // rz(pi/16)
    phase(32, 31),                                   // rz(-pi/16)
};

}  // namespace

std::optional<ExactGate> exact_gate(Gate16 g) {
    if (g.idx >= gates::BUILTIN_COUNT) return std::nullopt;
    return BUILTIN[g.idx];
}

unsigned field_order(unsigned current, const ExactGate &g) {
    unsigned n = std::lcm(current, 2u);
    return std::lcm(n, g.hadamard ? 8u : static_cast<unsigned>(g.order));
}

unsigned totient(unsigned n) {
    unsigned result = n;
    for (unsigned p = 2; p * p <= n; ++p) {
        if (n % p) continue;
        while (n % p == 0) n /= p;
        result -= result / p;
    }
    if (n > 1) result -= result / n;
    return result;
}

}  // namespace larkspan::exact

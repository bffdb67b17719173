// The built-in gates as exact algebraic matrices. Every built-in except h is a
// monomial matrix (one nonzero entry per column, a root of unity); h has the
// entries ±1/√2. So a circuit of built-ins has entries in Z[1/√2, ω_N] for the
// N-th root of unity ω_N of the smallest cyclotomic field holding its gates,
// and its unitary is (integer combination of powers of ω_N) / √2^k with k the
// number of h gates.
#pragma once

#include <cstdint>
#include <optional>

#include "circ/gate.h"

namespace larkspan::exact {

// Every root order below divides this one; the prime fields of modular.h all
// hold a primitive root of this order.
constexpr unsigned ROOT_ORDER_LCM = 480;

struct ExactGate {
    uint8_t k = 1;           // qubit arguments
    bool hadamard = false;   // the h gate: entries ±1/√2, no rows or exps
    uint16_t order = 1;      // entries are powers of e^(2πi/order)
    uint8_t row[4] = {};     // column l's one nonzero entry sits in row row[l]
    uint16_t exp[4] = {};    // ... and equals e^(2πi·exp[l]/order)
};

// The exact form of a built-in gate; nothing for gates registered from
// matrices (their entries are only known as doubles).
std::optional<ExactGate> exact_gate(Gate16 g);

// The smallest even N such that ω_N holds every entry of the given gates
// (and √2 = ω_8 + ω_8⁻¹ when h is among them). Even, so that the roots of unity
// of the field Q(ω_N) are exactly the powers of ω_N.
unsigned field_order(unsigned current, const ExactGate &g);

// Euler's totient: the degree of the cyclotomic field Q(ω_n).
unsigned totient(unsigned n);

}  // namespace larkspan::exact

// What the optimiser minimises. A circuit's cost is a pair compared
// lexicographically: a primary count (T gates, or two-qubit gates, or
// nothing) and then the total gate count. Costs add gate by gate, so a
// rewrite's change of cost is known from the rule alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "circ/gate.h"

namespace larkspan::optimize {

enum class CostKind : uint8_t { Gates, T, CX };

struct Cost {
    int64_t primary = 0;
    int64_t total = 0;

    friend constexpr bool operator==(Cost, Cost) = default;
    friend constexpr auto operator<=>(Cost, Cost) = default;
    constexpr Cost operator+(Cost o) const { return {primary + o.primary, total + o.total}; }
    constexpr Cost operator-(Cost o) const { return {primary - o.primary, total - o.total}; }
    constexpr Cost &operator+=(Cost o) { return *this = *this + o; }
    constexpr Cost &operator-=(Cost o) { return *this = *this - o; }
};

struct CostModel {
    CostKind kind = CostKind::Gates;

    // "gates", "t" or "cx"; anything else is an InvalidValue.
    static CostModel parse(std::string_view name);
    std::string name() const;

    // t: the built-in t and tdg count as T gates. cx: every gate on two
    // qubits counts (user gates included). Every gate adds 1 to the total.
    Cost of(Gate16 g) const;
};

}  // namespace larkspan::optimize

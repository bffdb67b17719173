/*
 * Maps cost names to cost kinds and back, and prices one gate under the chosen kind; name()
 * reports gates for any kind other than T or CX.
 */
#include "optimize/cost.h"

#include "utils/fatal.h"

namespace larkspan::optimize {

CostModel CostModel::parse(std::string_view name) {
    if (name == "gates") return {CostKind::Gates};
    if (name == "t") return {CostKind::T};
    if (name == "cx") return {CostKind::CX};
    throw InvalidValue("unknown cost '" + std::string(name) + "' (expected gates, t or cx)");
}

std::string CostModel::name() const {
    switch (kind) {
        case CostKind::T: return "t";
        case CostKind::CX: return "cx";
        default: return "gates";
    }
}

Cost CostModel::of(Gate16 g) const {
    switch (kind) {
        // Example: under t, a tdg costs {1,1} and an h costs {0,1}.
        case CostKind::T: return {(g == gates::T || g == gates::TDG) ? 1 : 0, 1};
        // Only the number of qubit arguments decides, not which gate it is.
        case CostKind::CX: return {g.nqargs() >= 2 ? 1 : 0, 1};
        default: return {0, 1};
    }
}

}  // namespace larkspan::optimize

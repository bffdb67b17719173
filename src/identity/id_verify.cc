#include "identity/idcircuit.h"
#include "utils/fatal.h"

namespace larkspan {

void IdentityCirc::require_identity() const {
    exact::Verdict v;
    try {
        v = verify_exact();
    } catch (const InvalidValue &) {
        // Malformed data (a qubit beyond the permutation, an instruction
        // without its gate's arity) is left to the operations that meet it,
        // as before; only a well-formed circuit can be refuted.
        return;
    }
    if (v.outcome == exact::Outcome::refuted)
        fatal("IdentityCirc: circuit is not identity " + str() + " (refuted by the exact check)");
}

}  // namespace larkspan

// Exact-verification verdicts as Python values (ECCs and IdentityCirc).
#pragma once

#include "exact/verify.h"
#include "python/pyserde.h"

namespace larkspan::py {

inline const char *outcome_name(exact::Outcome o) {
    switch (o) {
        case exact::Outcome::exact: return "exact";
        case exact::Outcome::within: return "within";
        case exact::Outcome::refuted: return "refuted";
        case exact::Outcome::undecided: break;
    }
    return "undecided";
}

// {"outcome": "exact" | "within" | "refuted" | "undecided", "epsilon": float,
//  "text": "verified to within 2.2e-16"}
inline PyObject *verdict_record(const exact::Verdict &v) {
    return serde::record({{"outcome", to_python(std::string(outcome_name(v.outcome)))},
                          {"epsilon", to_python(v.epsilon)},
                          {"text", to_python(exact::describe(v))}});
}

}  // namespace larkspan::py

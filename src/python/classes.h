// What every binding file shares: the binding tables and the native types of
// the Python classes (registered in the order of the list in module.cc).
#pragma once

#include "python/binding_table.h"

namespace larkspan {
struct Argument;
struct Instruction;
struct Gate16;
struct Instr32;
struct StateVec;
struct ECC;
struct ECCs;
struct RawECCs;
struct Evaluator;
struct Circ;
struct IdentityCirc;
struct IdentityProver;
struct Proof;
}  // namespace larkspan

namespace larkspan::py {

// A class whose native side is not built yet: right name, doc and
// constructor-or-none; constructing it raises NotImplementedError.
PyTypeObject *make_placeholder_type(const char *name, const char *doc, bool constructible,
                                    bool with_dict = false);

}  // namespace larkspan::py

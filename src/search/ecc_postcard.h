// One class in the compact binary encoding: its member count, then per
// member the circuit and the permutation word. The collection file and the
// merge of shard files both read and write classes through these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "circ/circ_postcard.h"
#include "search/ecc.h"
#include "utils/postcard.h"

namespace larkspan {

void write_ecc(CircEncoder &enc, const ECC &ecc);
ECC read_ecc(postcard::Reader &r, CircDecoder &dec);

// Checks the classes of a file as they are read, although the qubit count
// they must fit comes last: every instruction must match its gate's arity
// at once, the qubits used and the permutation lengths are compared with
// the count at the end. Failures are DataErrors "Failed to read postcard
// data: class {c}, member {m}...".
class EccFileCheck {
  public:
    void add(const ECC &ecc);
    // The qubit count read last; fails on the first class that does not fit it.
    void finish(size_t nqubits) const;

  private:
    struct Where {
        size_t cls, member;
        std::string text() const;
    };
    size_t classes_ = 0;
    std::optional<size_t> perm_len_;     // the first member's
    std::optional<Where> other_len_;     // the first member with another length
    size_t other_len_value_ = 0;
    int max_qubit_ = -1;                 // the largest qubit used, first met at
    Where max_at_{};
    std::string max_instr_;
};

}  // namespace larkspan

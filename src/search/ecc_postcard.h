// One class in the compact binary encoding: its member count, then per
// member the circuit and the permutation word. The collection file and the
// merge of shard files both read and write classes through these.
#pragma once

#include <cstddef>
#include <string>

#include "circ/circ_postcard.h"
#include "search/ecc.h"
#include "utils/postcard.h"

namespace larkspan {

void write_ecc(CircEncoder &enc, const ECC &ecc);
ECC read_ecc(postcard::Reader &r, CircDecoder &dec);

// Checks the classes of a file as they are read: the members of a class
// relabel the same qubits (one permutation length), and every instruction
// fits its gate's arity and those qubits. The qubit count that bounds the
// lengths comes last, so that comparison waits for finish(). Failures are
// DataErrors "Failed to read postcard data: class {c}, member {m}...".
class EccFileCheck {
  public:
    void add(const ECC &ecc);
    void finish(size_t nqubits) const;

  private:
    size_t classes_ = 0;
    size_t longest_ = 0;        // the longest permutation, first met in class longest_at_
    size_t longest_at_ = 0;
};

}  // namespace larkspan

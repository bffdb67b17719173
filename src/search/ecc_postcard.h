// One class in the compact binary encoding: its member count, then per
// member the circuit and the permutation word. The collection file and the
// merge of shard files both read and write classes through these.
#pragma once

#include "circ/circ_postcard.h"
#include "search/ecc.h"
#include "utils/postcard.h"

namespace larkspan {

void write_ecc(CircEncoder &enc, const ECC &ecc);
ECC read_ecc(postcard::Reader &r, CircDecoder &dec);

}  // namespace larkspan

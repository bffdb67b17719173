// Gate cancelling for the checked equivalence of raw maps (the routine
// itself is RawECCs::checked_equivalent). Two circuits of one class that
// start (or end) with the same gate on the same qubits stay equivalent when
// that gate is removed from both; the routines below find such common
// surface gates with instruction masks, bit i standing for instruction i.
//
// The masks are 64 bits wide, so these routines take circuits of at most
// MAX_CHECKED_LEN instructions and refuse longer ones with a fatal error
// (searches never store circuits anywhere near that long).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "circ/instr.h"
#include "groups/permutation.h"

namespace larkspan {

constexpr size_t MAX_CHECKED_LEN = 63;

// Fatal unless `len` fits the 64-bit instruction masks.
void check_masked_len(size_t len);

// The surface gates among the instructions whose bit is set in
// `filtering_mask`, each with its index, in scan order (a repeated
// instruction keeps its place and takes the later index).
std::vector<std::pair<Instr32, size_t>> circuit_get_surface_gates_hashmap(std::span<const Instr32> circ,
                                                                          uint64_t filtering_mask);

// Peels common front surface gates off both circuits, pass after pass, until
// a pass finds none; returns the masks of what is left.
std::pair<uint64_t, uint64_t> reduce_equivalence_front(std::span<const Instr32> circ1,
                                                       std::span<const Instr32> circ2);

// Keeps instruction i when bit i of mask_f and bit (len - 1 - i) of mask_b
// are set; returns the number removed.
size_t retain_by_masks(std::vector<Instr32> &circ1, uint64_t mask1f, uint64_t mask1b);

// Removes the common front gates, and the common back gates (compared after
// each circuit's own trailing permutation), from both circuits in place;
// returns how many each lost. Fatal when the two lose different counts.
size_t reduce_equivalence(std::pair<std::vector<Instr32>, Permut32> &circ1,
                          std::pair<std::vector<Instr32>, Permut32> &circ2);

}  // namespace larkspan

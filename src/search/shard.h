// The primitives of a breadth-first search spread over processes or
// machines, level by level.
//
// A level's frontier is the list of circuits of one size, in queue order.
// Candidate c = p * m + j is frontier circuit p extended by instruction j
// (m instructions): the one-process search files candidates in exactly this
// order, and a bucket's content depends only on the add_entry calls on its
// own key, in order. So any process may evaluate a chunk of the frontier;
// each result goes to the shard that owns its key (shard_of), and a shard
// files the results it receives in candidate order. The next frontier is the
// circuits that opened a class, of all shards, in candidate order.
//
// Circuits cross process boundaries as rows of 16-bit indices into the
// search's instruction list, never as gate handles: every process has its
// own gate registry. A shard cannot share list cells with the processes
// that made the parent circuits, so each circuit it stores has a list of its
// own: one 12-byte cell per instruction (a class of size s costs 12 s bytes
// per stored member, against 12 for the one-process search's shared prefixes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circ/instr.h"
#include "search/ecc.h"
#include "search/raw_eccs.h"

namespace larkspan {

struct Evaluator;

// One evaluated (candidate, permutation pair), as the shards receive it;
// the pairs of one candidate follow one another in evaluator order.
struct ShardRecord {
    uint64_t candidate;
    uint64_t key;
    uint32_t front;  // Permut32 words
    uint32_t back;
};
static_assert(sizeof(ShardRecord) == 24);

// A frontier chunk: `count` circuits of `size` instructions each, row after
// row of little-endian uint16 indices into the instruction list; the first
// row is frontier circuit `base`.
struct FrontierChunk {
    std::string_view rows;
    size_t count = 0;
    size_t size = 0;
    uint64_t base = 0;

    // InvalidValue (ValueError) when `rows` does not hold count x size
    // indices below `ninstrs`, or candidate numbers would overflow.
    void check(size_t ninstrs) const;
    // Row p as instructions, into `out`.
    void circuit(size_t p, std::span<const Instr32> instrs, std::vector<Instr32> &out) const;
};

// The shard that owns class key `key` among `nshards`.
size_t shard_of(uint64_t key, size_t nshards);

// Evaluates every extension of every chunk circuit by every instruction, as
// the optimized (or, `naive`, the naive) search keys them; returns the
// records per shard, each a packed array of ShardRecord in candidate order.
std::vector<std::string> evaluate_chunk(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                        const FrontierChunk &chunk, bool naive, size_t nshards);

// The empty map of shard `index` of `nshards`; the shard that owns the
// empty circuit's key holds its class.
RawECCs shard_map(const Evaluator &evaluator, size_t index, size_t nshards);

// Files `records` (packed ShardRecord, candidate order) of the extensions of
// `chunk` into `map`. Returns the candidates, as packed little-endian
// uint64, that opened a class and have fewer than `max_size` instructions:
// the shard's part of the next frontier. InvalidValue for records out of
// order or outside the chunk, or words that are no permutation.
std::string file_chunk(RawECCs &map, std::span<const Instr32> instrs, const FrontierChunk &chunk,
                       std::string_view records, size_t max_size);

// The classes of all shards as one collection, sorted as RawECCs::simplify
// sorts them.
ECCs merge_shards(std::vector<ECCs> parts);

// The same into a compact binary file at `output` (replaced atomically),
// reading the shards' compact binary files `inputs` class by class: memory
// for one class per input, not for the collection. Returns the number of
// classes and of those with at least two members. DataError for an input
// that is not sorted or of another qubit count; OsError for files.
std::pair<size_t, size_t> merge_shard_files(const std::vector<std::string> &inputs, const std::string &output);

}  // namespace larkspan

/*
 * Carries out the per-level steps of a breadth-first search spread over shards. evaluate_chunk
 * expands every circuit of a frontier chunk by every instruction, keys each extension and sorts
 * the resulting records into one byte string per shard by key. file_chunk replays one shard's
 * records, in candidate order, into that shard's map and returns the candidates that go on to the
 * next frontier. Both first run FrontierChunk::check, so later row reads need no bounds checks.
 * merge_shards and merge_shard_files combine the shards' sorted classes into one sorted
 * collection, in memory or streamed from file to file.
 */
#include "search/shard.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "circ/circ_postcard.h"
#include "search/ecc_postcard.h"
#include "search/evaluator.h"
#include "search/search_keys.h"
#include "utils/fatal.h"
#include "utils/postcard.h"
#include "utils/team.h"

namespace larkspan {

namespace {

[[noreturn]] void invalid(const std::string &msg) { throw InvalidValue(msg); }

template <class T>
void append(std::string &out, const T &value) {
    // Copies the object's in-memory bytes, so records are in host byte order and layout;
    // file_chunk reads them back with a memcpy of the same type.
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// Every extension of every chunk circuit, in candidate order, through `keys`.
template <class Keys>
std::vector<std::string> evaluate_with(const Keys &keys, std::span<const Instr32> instrs,
                                       const FrontierChunk &chunk, size_t nshards) {
    std::vector<std::string> out(nshards);
    const size_t m = instrs.size();
    std::vector<Instr32> circuit;
    StateVec forward;
    CircuitKey k;
    for (size_t p = 0; p < chunk.count; ++p) {
        chunk.circuit(p, instrs, circuit);
        // The parent is prepared once and reused for all m of its extensions.
        keys.prepare(circuit, forward);
        // One extra slot, overwritten for each instruction, so `circuit` is the parent followed by
        // instrs[j].
        circuit.emplace_back();
        for (size_t j = 0; j < m; ++j) {
            circuit.back() = instrs[j];
            keys.evaluate(forward, circuit, k);
            // For example, base 10, p 2, m 5, j 3 gives candidate 12 * 5 + 3 = 63; check has ruled
            // out wrapping.
            uint64_t candidate = (chunk.base + p) * m + j;
            std::string &dest = out[shard_of(k.key, nshards)];
            // Every pair of a candidate goes to the same shard, since the shard depends on the key
            // alone; PlainKeys always yields exactly one pair.
            for (PermPair pair : k.pairs)
                append(dest, ShardRecord{candidate, k.key, pair.front.raw, pair.back.raw});
        }
    }
    return out;
}

}  // namespace

void FrontierChunk::check(size_t ninstrs) const {
    // Rows hold uint16 indices, so no more than 65535 instructions can be named.
    if (ninstrs == 0 || ninstrs > std::numeric_limits<uint16_t>::max())
        invalid("a sharded search needs 1 to 65535 instructions, got " + std::to_string(ninstrs));
    // The empty circuit is the only one without instructions: rows of no
    // bytes cannot back more.
    if (size == 0 && count > 1)
        invalid("a frontier of circuits without instructions holds one circuit, not " + std::to_string(count));
    // Checked by division first so that count * size * 2 on the next test cannot overflow; for
    // example, count 3 and size 4 need 24 bytes, and 20 bytes gives 20 / 2 / 3 = 3, below 4.
    if (count != 0 && size > rows.size() / 2 / count)
        invalid("frontier rows hold " + std::to_string(rows.size()) + " bytes, fewer than " +
                std::to_string(count) + " circuits of " + std::to_string(size) + " instructions need");
    if (rows.size() != count * size * 2)
        invalid("frontier rows hold " + std::to_string(rows.size()) + " bytes, not the " +
                std::to_string(count * size * 2) + " of " + std::to_string(count) + " circuits of " +
                std::to_string(size) + " instructions");
    // Candidates (base + p) * ninstrs + j must not wrap.
    uint64_t positions = std::numeric_limits<uint64_t>::max() / ninstrs;
    // Requires base + count <= positions, so (base + count) * ninstrs fits in 64 bits; file_chunk
    // computes exactly that product as its end.
    if (count > positions || base > positions - count)
        invalid("frontier position " + std::to_string(base) + " is too large");
    // Every index below ninstrs lets circuit() index `instrs` without further checks.
    for (size_t i = 0; i < count * size; ++i) {
        uint16_t v;
        std::memcpy(&v, rows.data() + 2 * i, 2);
        if (v >= ninstrs)
            invalid("frontier instruction index " + std::to_string(v) + " is not below the instruction count " +
                    std::to_string(ninstrs));
    }
}

// Assumes check has passed; row p starts 2 * size * p bytes in and is read in host byte order.
void FrontierChunk::circuit(size_t p, std::span<const Instr32> instrs, std::vector<Instr32> &out) const {
    out.resize(size);
    const char *row = rows.data() + 2 * size * p;
    for (size_t i = 0; i < size; ++i) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        out[i] = instrs[v];
    }
}

// nshards must be nonzero: evaluate_chunk and shard_map reject zero before they get here.
size_t shard_of(uint64_t key, size_t nshards) {
    // Keys are hash values already: their high half spreads evenly over the
    // shards. (The key map places entries by the key's top bits as well; the
    // two choices only overlap once the shards hold some 2^32 cells in all.)
    return static_cast<size_t>((key >> 32) % nshards);
}

std::vector<std::string> evaluate_chunk(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                        const FrontierChunk &chunk, bool naive, size_t nshards) {
    if (nshards == 0) invalid("a sharded search needs at least one shard");
    chunk.check(instrs.size());
    if (naive) return evaluate_with(PlainKeys{evaluator}, instrs, chunk, nshards);
    register_adjoints(instrs);  // as the one-process search does
    return evaluate_with(CanonicalKeys{evaluator}, instrs, chunk, nshards);
}

RawECCs shard_map(const Evaluator &evaluator, size_t index, size_t nshards) {
    if (index >= nshards)
        invalid("shard " + std::to_string(index) + " of " + std::to_string(nshards) + " does not exist");
    RawECCs map(evaluator);
    // Only the owning shard keeps the empty circuit's class, so it is stored exactly once across
    // the shards.
    if (shard_of(evaluator.initial_key(), nshards) != index) map.inner.clear();
    return map;
}

std::string file_chunk(RawECCs &map, std::span<const Instr32> instrs, const FrontierChunk &chunk,
                       std::string_view records, size_t max_size) {
    chunk.check(instrs.size());
    if (records.size() % sizeof(ShardRecord) != 0)
        invalid("shard records hold " + std::to_string(records.size()) + " bytes, not a multiple of " +
                std::to_string(sizeof(ShardRecord)));
    const size_t m = instrs.size();
    // For example, base 4, count 2, m 3 admits candidates 12 up to, but not including, 18.
    const uint64_t first = chunk.base * m, end = (chunk.base + chunk.count) * m;
    std::string opened;
    std::vector<Instr32> circuit;
    uint64_t last = first;
    for (size_t at = 0; at < records.size(); at += sizeof(ShardRecord)) {
        ShardRecord r;
        std::memcpy(&r, records.data() + at, sizeof r);
        // Equal candidates are allowed, because the pairs of one candidate arrive as consecutive
        // records.
        if (r.candidate < last || r.candidate >= end)
            invalid("shard record " + std::to_string(at / sizeof r) +
                    " is out of candidate order or outside the chunk");
        last = r.candidate;
        Permut32 front = Permut32::from_raw(r.front), back = Permut32::from_raw(r.back);
        if (front.len() != map.nqubits || back.len() != map.nqubits)
            invalid("shard record " + std::to_string(at / sizeof r) + " has a permutation of the wrong length");
        // Candidate 16 with m 3 and base 4 rebuilds row 16 / 3 - 4 = 1 extended by instruction 16
        // % 3 = 1.
        chunk.circuit(static_cast<size_t>(r.candidate / m - chunk.base), instrs, circuit);
        circuit.push_back(instrs[r.candidate % m]);
        // Only candidates for which add_circuit returns true and that stay below max_size
        // instructions are returned.
        if (map.add_circuit(r.key, front, back, circuit) && circuit.size() < max_size)
            append(opened, r.candidate);
    }
    return opened;
}

ECCs merge_shards(std::vector<ECCs> parts) {
    ECCs out;
    // No parts give an empty collection with default qubit count.
    if (parts.empty()) return out;
    out.nqubits = parts.front().nqubits;
    size_t total = 0;
    bool sorted = true;
    const auto less = [](const ECC &a, const ECC &b) { return a < b; };
    for (const ECCs &p : parts) {
        if (p.nqubits != out.nqubits) invalid("shards of different qubit counts cannot be merged");
        total += p.eccs.size();
        // The pairwise merge applies only when every part is sorted; otherwise one stable sort
        // covers all.
        sorted = sorted && std::is_sorted(p.eccs.begin(), p.eccs.end(), less);
    }
    out.eccs.reserve(total);
    // Equal classes are interchangeable, so a stable sort of the shards'
    // classes gives the order the one-process simplify gives. Shards come
    // sorted: merging neighbours pairwise (std::merge is stable) does the
    // same in log2(shards) passes instead of a full sort.
    std::vector<size_t> bounds{0};
    // bounds records where each part ends in out.eccs; parts of sizes 3, 0 and 2 give {0, 3, 3,
    // 5}.
    for (ECCs &p : parts) {
        for (ECC &e : p.eccs) out.eccs.push_back(std::move(e));
        // Releases each part's storage as soon as its classes have been moved.
        p.eccs = {};
        bounds.push_back(out.eccs.size());
    }
    if (!sorted) {
        std::stable_sort(out.eccs.begin(), out.eccs.end(), less);
        return out;
    }
    if (bounds.size() <= 2) return out;  // one part: already in order
    // Each merge writes to the same offsets in buffer that its inputs occupy in out.eccs.
    std::vector<ECC> buffer(total);
    while (bounds.size() > 2) {
        // One pass: neighbours i, i + 1 merge into buffer, the pairs on the threads.
        const size_t npairs = bounds.size() / 2;  // the last part alone when the count is odd
        std::atomic<size_t> next{0};
        team::run(team::max_threads(), [&](size_t) {
            // Threads take pair indices from the shared counter until all are taken; each pair
            // writes a disjoint range of buffer.
            for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < npairs;) {
                const size_t i = 2 * k, j = std::min(i + 2, bounds.size() - 1);
                auto first = out.eccs.begin() + bounds[i], mid = out.eccs.begin() + bounds[i + 1],
                     last = out.eccs.begin() + bounds[j];
                // No throwing here: moving and comparing classes allocate nothing.
                std::merge(std::make_move_iterator(first), std::make_move_iterator(mid),
                           std::make_move_iterator(mid), std::make_move_iterator(last),
                           buffer.begin() + bounds[i], less);
            }
        });
        std::vector<size_t> merged;
        // Keeps every other boundary: {0, 3, 3, 5} becomes {0, 3}, and the final end 5 is then
        // added.
        for (size_t i = 0; i < bounds.size(); i += 2) merged.push_back(bounds[i]);
        if (merged.back() != bounds.back()) merged.push_back(bounds.back());
        // The old storage, holding only moved-from classes, becomes the next pass's destination.
        out.eccs.swap(buffer);
        bounds.swap(merged);
    }
    return out;
}

namespace {

// One input of merge_shard_files: its reader and its next class.
struct ShardFile {
    postcard::InputFile file;
    postcard::Reader reader;
    CircDecoder decoder;
    // Starts from the file's class count and drops by one per advance.
    uint32_t left = 0;  // classes not read yet
    ECC current;
    bool has_current = false;
    // Sees every class of this input; merge_shard_files finishes it once all classes are read.
    EccFileCheck check;

    // reader needs file and decoder needs reader, which their declaration order guarantees during
    // construction.
    explicit ShardFile(const std::string &path) : file(path), reader(file.fd()), decoder(reader) {
        left = reader.count();
    }

    // Reads the next class into `current`; false at the end.
    bool advance() {
        if (left == 0) {
            has_current = false;
            return false;
        }
        --left;
        ECC next = read_ecc(reader, decoder);
        // The merge below relies on each input being sorted, so an input out of order aborts the
        // read.
        if (has_current && next < current) postcard::fail_read("a shard's classes are not sorted");
        check.add(next);
        current = std::move(next);
        has_current = true;
        return true;
    }
};

}  // namespace

std::pair<size_t, size_t> merge_shard_files(const std::vector<std::string> &inputs, const std::string &output) {
    std::vector<std::unique_ptr<ShardFile>> files;
    uint64_t total = 0;
    for (const std::string &path : inputs) {
        files.push_back(std::make_unique<ShardFile>(path));
        // The class total is known from the inputs' counts before any class is read, so it can be
        // written first.
        total += files.back()->left;
    }
    size_t multi = 0;
    postcard::dump_file(output, [&](postcard::Writer &w) {
        CircEncoder enc(w);
        w.varint(total);
        // Primes each input with its first class; an empty input simply has no current class.
        for (auto &f : files) f->advance();
        for (;;) {
            // The least next class; on a tie the earlier shard (equal classes are interchangeable).
            ShardFile *best = nullptr;
            // A linear scan over all inputs for each class written.
            for (auto &f : files)
                if (f->has_current && (!best || f->current < best->current)) best = f.get();
            if (!best) break;
            const ECC &ecc = best->current;
            // Counts the classes with at least two members, the second value returned.
            if (ecc.members.size() >= 2) ++multi;
            write_ecc(enc, ecc);
            best->advance();
        }
        size_t nqubits = 0;
        // All inputs must report the same qubit count; the output writes it after its classes, and
        // with no inputs it is 0.
        for (size_t i = 0; i < files.size(); ++i) {
            size_t n = files[i]->reader.size();
            files[i]->check.finish(n);
            if (i > 0 && n != nqubits) postcard::fail_read("shards of different qubit counts cannot be merged");
            nqubits = n;
        }
        w.varint(nqubits);
    });
    return {static_cast<size_t>(total), multi};
}

}  // namespace larkspan

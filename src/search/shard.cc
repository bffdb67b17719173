#include "search/shard.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "search/evaluator.h"
#include "search/search_keys.h"
#include "utils/fatal.h"

namespace larkspan {

namespace {

[[noreturn]] void invalid(const std::string &msg) { throw InvalidValue(msg); }

template <class T>
void append(std::string &out, const T &value) {
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// Every extension of every chunk circuit, in candidate order, through `keys`.
template <class Keys>
std::vector<std::string> evaluate_with(const Keys &keys, std::span<const Instr32> instrs, const FrontierChunk &chunk,
                                       size_t nshards) {
    std::vector<std::string> out(nshards);
    const size_t m = instrs.size();
    std::vector<Instr32> circuit;
    StateVec forward;
    CircuitKey k;
    for (size_t p = 0; p < chunk.count; ++p) {
        chunk.circuit(p, instrs, circuit);
        keys.prepare(circuit, forward);
        circuit.emplace_back();
        for (size_t j = 0; j < m; ++j) {
            circuit.back() = instrs[j];
            keys.evaluate(forward, circuit, k);
            uint64_t candidate = (chunk.base + p) * m + j;
            std::string &dest = out[shard_of(k.key, nshards)];
            for (PermPair pair : k.pairs) append(dest, ShardRecord{candidate, k.key, pair.front.raw, pair.back.raw});
        }
    }
    return out;
}

}  // namespace

void FrontierChunk::check(size_t ninstrs) const {
    if (ninstrs == 0 || ninstrs > std::numeric_limits<uint16_t>::max())
        invalid("a sharded search needs 1 to 65535 instructions, got " + std::to_string(ninstrs));
    if (count != 0 && size > rows.size() / 2 / count)
        invalid("frontier rows hold " + std::to_string(rows.size()) + " bytes, fewer than " + std::to_string(count) +
                " circuits of " + std::to_string(size) + " instructions need");
    if (rows.size() != count * size * 2)
        invalid("frontier rows hold " + std::to_string(rows.size()) + " bytes, not the " +
                std::to_string(count * size * 2) + " of " + std::to_string(count) + " circuits of " +
                std::to_string(size) + " instructions");
    if (base > std::numeric_limits<uint64_t>::max() / ninstrs - count)
        invalid("frontier position " + std::to_string(base) + " is too large");
    for (size_t i = 0; i < count * size; ++i) {
        uint16_t v;
        std::memcpy(&v, rows.data() + 2 * i, 2);
        if (v >= ninstrs)
            invalid("frontier instruction index " + std::to_string(v) + " is not below the instruction count " +
                    std::to_string(ninstrs));
    }
}

void FrontierChunk::circuit(size_t p, std::span<const Instr32> instrs, std::vector<Instr32> &out) const {
    out.resize(size);
    const char *row = rows.data() + 2 * size * p;
    for (size_t i = 0; i < size; ++i) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        out[i] = instrs[v];
    }
}

size_t shard_of(uint64_t key, size_t nshards) {
    // Keys are hash values already; the high bits are as good as any, and
    // spare the low bits the key map indexes by.
    return static_cast<size_t>((key >> 32) % nshards);
}

std::vector<std::string> evaluate_chunk(const Evaluator &evaluator, std::span<const Instr32> instrs,
                                        const FrontierChunk &chunk, bool naive, size_t nshards) {
    if (nshards == 0) invalid("a sharded search needs at least one shard");
    chunk.check(instrs.size());
    if (naive) return evaluate_with(PlainKeys{evaluator}, instrs, chunk, nshards);
    // As the one-process search does: backward passes look up adjoints, and
    // registering them up front keeps the registry's order fixed.
    for (Instr32 i : instrs) (void)i.gate.adjoint();
    return evaluate_with(CanonicalKeys{evaluator}, instrs, chunk, nshards);
}

RawECCs shard_map(const Evaluator &evaluator, size_t index, size_t nshards) {
    if (index >= nshards) invalid("shard " + std::to_string(index) + " of " + std::to_string(nshards) + " does not exist");
    RawECCs map(evaluator);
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
    const uint64_t first = chunk.base * m, end = (chunk.base + chunk.count) * m;
    std::string opened;
    std::vector<Instr32> circuit;
    uint64_t last = first;
    for (size_t at = 0; at < records.size(); at += sizeof(ShardRecord)) {
        ShardRecord r;
        std::memcpy(&r, records.data() + at, sizeof r);
        if (r.candidate < last || r.candidate >= end)
            invalid("shard record " + std::to_string(at / sizeof r) + " is out of candidate order or outside the chunk");
        last = r.candidate;
        Permut32 front = Permut32::from_raw(r.front), back = Permut32::from_raw(r.back);
        if (front.len() != map.nqubits || back.len() != map.nqubits)
            invalid("shard record " + std::to_string(at / sizeof r) + " has a permutation of the wrong length");
        chunk.circuit(static_cast<size_t>(r.candidate / m - chunk.base), instrs, circuit);
        circuit.push_back(instrs[r.candidate % m]);
        if (map.add_circuit(r.key, front, back, circuit) && circuit.size() < max_size) append(opened, r.candidate);
    }
    return opened;
}

ECCs merge_shards(std::vector<ECCs> parts) {
    ECCs out;
    if (parts.empty()) return out;
    out.nqubits = parts.front().nqubits;
    size_t total = 0;
    for (const ECCs &p : parts) {
        if (p.nqubits != out.nqubits) invalid("shards of different qubit counts cannot be merged");
        total += p.eccs.size();
    }
    out.eccs.reserve(total);
    for (ECCs &p : parts)
        for (ECC &e : p.eccs) out.eccs.push_back(std::move(e));
    // Equal classes are interchangeable, so a stable sort of the shards'
    // classes gives the order the one-process simplify gives.
    std::stable_sort(out.eccs.begin(), out.eccs.end(), [](const ECC &a, const ECC &b) { return a < b; });
    return out;
}

}  // namespace larkspan

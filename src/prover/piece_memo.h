// The per-thread memo of the rules that cut-out pieces match, and the set of
// the keys' gate summaries that filters pieces before they are cut out.
//
// Every rule application looks a piece up here, most of them hits. A node
// based map costs a chain of dependent cache misses per lookup (bucket,
// node, heap key); this table keeps one slot per entry in a flat array,
// probed linearly from the key's 64-bit hash, and the key words of all
// entries in one contiguous array, so a hit reads one slot and one run of
// words.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "circ/instr.h"
#include "groups/permutation.h"

namespace larkspan {

struct Circ;
struct HashedIdentity;

// The rule a cut-out piece matches: the key equal to the piece's canonical
// form (nothing when no key is), the key's circuits with their rule
// identities, and the relabelling that turned the piece into the key.
struct PieceRule {
    const Circ *key = nullptr;
    const std::vector<Circ> *circs = nullptr;
    const std::vector<HashedIdentity> *rules = nullptr;
    Permut32 p;
};

// Pieces keyed by their permutation and instruction words.
class PieceMemo {
  public:
    // The hash of a piece, from which find() and insert() start probing.
    static uint64_t hash(std::span<const Instr32> piece, Permut32 perm) {
        uint64_t h = 0x9e3779b97f4a7c15ULL ^ perm.raw ^ (static_cast<uint64_t>(piece.size()) << 32);
        for (Instr32 i : piece) {
            h = (h ^ i.word()) * 0xff51afd7ed558ccdULL;
            h ^= h >> 29;
        }
        h *= 0xc4ceb9fe1a85ec53ULL;
        return h ^ (h >> 32);
    }

    // The rule stored for the piece, or null. Valid until the next insert().
    const PieceRule *find(std::span<const Instr32> piece, Permut32 perm, uint64_t h) const {
        if (slots_.empty()) return nullptr;
        for (size_t at = h & mask();; at = (at + 1) & mask()) {
            const Slot &s = slots_[at];
            if (s.len == EMPTY) return nullptr;
            if (s.hash == h && matches(s, piece, perm)) return &s.rule;
        }
    }

    // Stores the rule of a piece that find() did not find.
    void insert(std::span<const Instr32> piece, Permut32 perm, uint64_t h, const PieceRule &rule) {
        // Key words are addressed by 32-bit offsets. A memo only saves work:
        // one about to outgrow them starts afresh, and a key too long for
        // them alone (pieces have at most 63 instructions) is not kept.
        if (piece.size() >= EMPTY) return;
        if (words_.size() + piece.size() + 1 > UINT32_MAX) clear();
        if (2 * (count_ + 1) > slots_.size()) grow();
        Slot s{h, static_cast<uint32_t>(words_.size()), static_cast<uint32_t>(piece.size()), rule};
        words_.push_back(perm.raw);
        for (Instr32 i : piece) words_.push_back(i.word());
        place(s);
        ++count_;
    }

    void clear() {
        slots_.clear();
        words_.clear();
        count_ = 0;
    }

  private:
    static constexpr uint32_t EMPTY = UINT32_MAX;
    static constexpr size_t MIN_SLOTS = 1024;

    struct Slot {
        uint64_t hash = 0;
        uint32_t at = 0;      // where the key words start: the permutation, then the instructions
        uint32_t len = EMPTY;  // instructions of the piece
        PieceRule rule;
    };

    size_t mask() const { return slots_.size() - 1; }

    bool matches(const Slot &s, std::span<const Instr32> piece, Permut32 perm) const {
        if (s.len != piece.size()) return false;
        const uint32_t *w = words_.data() + s.at;
        if (w[0] != perm.raw) return false;
        for (size_t k = 0; k < piece.size(); ++k)
            if (w[k + 1] != piece[k].word()) return false;
        return true;
    }

    void place(const Slot &s) {
        size_t at = s.hash & mask();
        while (slots_[at].len != EMPTY) at = (at + 1) & mask();
        slots_[at] = s;
    }

    // Doubles the slots (at most half of them full), moving the entries by
    // their stored hashes.
    void grow() {
        std::vector<Slot> old(std::max(MIN_SLOTS, 2 * slots_.size()));
        old.swap(slots_);
        for (const Slot &s : old)
            if (s.len != EMPTY) place(s);
    }

    std::vector<Slot> slots_;
    std::vector<uint32_t> words_;
    size_t count_ = 0;
};

// The gate summaries of the rule keys, asked once per selection: a flat
// table probed linearly from a summary's low bits (sums of well mixed
// words), one or two reads per question.
class SummarySet {
  public:
    SummarySet() = default;
    explicit SummarySet(const std::vector<uint64_t> &values) {
        size_t n = MIN_SLOTS;
        while (n < 2 * values.size()) n *= 2;
        slots_.assign(n, 0);
        for (uint64_t v : values) insert(v);
    }

    bool contains(uint64_t v) const {
        if (v == 0) return zero_;
        if (slots_.empty()) return false;
        for (size_t at = v & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == v) return true;
            if (slots_[at] == 0) return false;
        }
    }

  private:
    static constexpr size_t MIN_SLOTS = 64;

    // At most half of the slots are full: every probe meets an empty one.
    void insert(uint64_t v) {
        if (v == 0) {
            zero_ = true;  // 0 marks empty slots
            return;
        }
        size_t at = v & (slots_.size() - 1);
        while (slots_[at] != 0 && slots_[at] != v) at = (at + 1) & (slots_.size() - 1);
        slots_[at] = v;
    }

    std::vector<uint64_t> slots_;
    bool zero_ = false;
};

}  // namespace larkspan

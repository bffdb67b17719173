// The circuit vocabulary in the compact binary encoding (utils/postcard.h):
//   Gate16    the gate's display text ("h", "rz(pi/3)") as a text
//   QArgs16   two single bytes, 255 for an absent qubit
//   Instr32   the gate, then its QArgs16
//   Permut32  its raw word as a 32-bit variable-length integer
// A circuit (list of Instr32) is its count followed by the instructions.
//
// Gates travel by name, so a file is independent of registration order; a
// name that no registered gate displays as is bad data (a DataError). The
// writer encodes each distinct instruction once and the reader looks each
// name up once, so a file with millions of instructions costs a handful of
// gate lookups.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circ/instr.h"
#include "groups/permutation.h"
#include "utils/postcard.h"

namespace larkspan {

// Whether `raw` is a permutation word as Permut32 builds them: a length of
// at most 8, distinct entries below the length, no bits beyond them.
bool is_permutation_word(uint32_t raw);

// Why an instruction read from a file cannot be used in a circuit of
// `nqubits` qubits (its qubit slots must match the gate's arity, be distinct
// and below the count), or nothing when it can. Operations trust these
// facts: a broken one would only end later in a fatal error.
std::optional<std::string> instr_fault(Instr32 i, size_t nqubits);

class CircEncoder {
  public:
    explicit CircEncoder(postcard::Writer &w) : w_(w) {}

    // Copies the instruction's bytes, encoded once per distinct instruction.
    // A file holds tens of millions of instructions but few distinct ones:
    // a small direct-mapped table in front of the map answers nearly all.
    void instr(Instr32 i) {
        uint32_t w = i.word();
        Recent &r = recent_[(w * 0x9E3779B1u) >> (32 - RECENT_BITS)];
        if (!r.bytes || r.word != w) {
            auto [it, fresh] = instr_bytes_.try_emplace(w);
            if (fresh) encode_instr(i, it->second);
            r = {w, &it->second};  // unordered_map values never move
        }
        w_.bytes(r.bytes->data(), r.bytes->size());
    }
    void instrs(std::span<const Instr32> instrs) {
        w_.varint(instrs.size());
        for (Instr32 i : instrs) instr(i);
    }
    void perm(Permut32 p) { w_.varint(p.raw); }
    postcard::Writer &writer() { return w_; }

  private:
    void encode_instr(Instr32 i, std::string &out);

    static constexpr unsigned RECENT_BITS = 8;
    struct Recent {
        uint32_t word = 0;
        const std::string *bytes = nullptr;
    };

    postcard::Writer &w_;
    std::unordered_map<uint32_t, std::string> instr_bytes_;
    std::array<Recent, size_t{1} << RECENT_BITS> recent_{};
};

class CircDecoder {
  public:
    explicit CircDecoder(postcard::Reader &r) : r_(r) {}

    Gate16 gate();
    Instr32 instr() {
        Gate16 g = gate();
        uint8_t q0 = r_.u8();
        uint8_t q1 = r_.u8();
        return Instr32(g, QArgs16(q0, q1));
    }
    std::vector<Instr32> instrs() {
        uint32_t n = r_.count();
        std::vector<Instr32> out;
        // Grows with the data actually read, never with the count alone.
        for (uint32_t i = 0; i < n; ++i) out.push_back(instr());
        return out;
    }
    // Taken as stored, but only a real permutation: every operation reads
    // the entries by the length field, and a longer or repeating word would
    // make them read past the packed entries. Others fail as bad data.
    Permut32 perm();

  private:
    postcard::Reader &r_;
    std::vector<std::pair<std::string, Gate16>> known_;  // names met so far
};

}  // namespace larkspan

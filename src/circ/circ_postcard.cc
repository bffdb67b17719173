/*
 * Encodes and checks the circuit vocabulary of the compact binary format: CircEncoder writes each
 * instruction as a varint-prefixed gate name and two qubit bytes, and CircDecoder reads them back.
 * The decoder caches the names it has resolved and rejects malformed permutation words, while
 * is_permutation_word and instr_fault check values taken from a file.
 */
#include "circ/circ_postcard.h"

#include "circ/gate.h"
#include "utils/io_error.h"

namespace larkspan {

bool is_permutation_word(uint32_t raw) {
    Permut32 p(raw);
    if ((raw >> 28) != 0 || p.len() > PERMUT_MAX_LEN) return false;
    unsigned seen = 0;
    // Each entry sets its own bit, so for length 3 with entries 2, 0, 1 the mask is 0b111, equal
    // to (1 << 3) - 1, and every index below the length occurs once; length 0 passes with an empty
    // mask.
    for (unsigned i = 0; i < p.len(); ++i) seen |= 1u << p.get(i);
    return seen == (1u << p.len()) - 1 && p == p.shrink(p.len());
}

std::optional<std::string> instr_fault(Instr32 i, size_t nqubits) {
    const auto &q = i.qargs.q;
    unsigned arity = i.gate.nqargs();
    std::string gate = "gate " + i.gate.display();
    // A gate of more qubits (a user gate) has no instruction form at all.
    if (arity < 1 || arity > 2)
        return gate + " takes " + std::to_string(arity) + " qubits; an instruction holds one or two";
    // Slot k must hold a qubit exactly when k is below the arity: a one-qubit gate needs bytes (q,
    // 255), and a two-qubit gate needs two present bytes.
    for (unsigned k = 0; k < 2; ++k) {
        bool present = q[k] != QArgs16::ABSENT;
        if (present != (k < arity))
            return gate + " takes " + std::to_string(arity) + " qubit" + (arity == 1 ? "" : "s") +
                   ", the file gives qubit bytes (" + std::to_string(q[0]) + ", " + std::to_string(q[1]) + ")";
        if (present && q[k] >= nqubits)
            return gate + " on qubit " + std::to_string(q[k]) + " of a circuit of " + std::to_string(nqubits) +
                   " qubit" + (nqubits == 1 ? "" : "s");
    }
    if (arity == 2 && q[0] == q[1]) return gate + " twice on qubit " + std::to_string(q[0]);
    return std::nullopt;
}

void CircEncoder::encode_instr(Instr32 i, std::string &out) {
    std::string name = i.gate.display();
    uint8_t len[10];
    // assign, not append, so `out` holds only this instruction: the varint name length, the name,
    // then both qubit bytes with absent ones included.
    out.assign(reinterpret_cast<const char *>(len), postcard::encode_varint(name.size(), len));
    out += name;
    out.push_back(static_cast<char>(i.qargs.q[0]));
    out.push_back(static_cast<char>(i.qargs.q[1]));
}

Gate16 CircDecoder::gate() {
    std::string_view name = r_.text();
    // A linear search of names this decoder already resolved, so each distinct name reaches the
    // registry's full scan only once.
    for (const auto &[text, g] : known_)
        if (text == name) return g;
    std::optional<Gate16> found = Gate16::from_name(name);
    // The same text as a gate deserialized elsewhere, but bad data, not a fault of the program.
    if (!found) throw DataError("Failed to deserialize Gate16 from " + std::string(name));
    Gate16 g = *found;
    known_.emplace_back(std::string(name), g);
    return g;
}

Permut32 CircDecoder::perm() {
    uint32_t raw = r_.varint32();
    if (!is_permutation_word(raw))
        postcard::fail_read("invalid permutation word " + std::to_string(raw) +
                            ": not a permutation of at most 8 qubits");
    return Permut32(raw);
}

}  // namespace larkspan

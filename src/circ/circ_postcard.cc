#include "circ/circ_postcard.h"

namespace larkspan {

bool is_permutation_word(uint32_t raw) {
    Permut32 p(raw);
    if ((raw >> 28) != 0 || p.len() > PERMUT_MAX_LEN) return false;
    unsigned seen = 0;
    for (unsigned i = 0; i < p.len(); ++i) seen |= 1u << p.get(i);
    return seen == (1u << p.len()) - 1 && p == p.shrink(p.len());
}

void CircEncoder::encode_instr(Instr32 i, std::string &out) {
    std::string name = i.gate.display();
    uint8_t len[10];
    out.assign(reinterpret_cast<const char *>(len), postcard::encode_varint(name.size(), len));
    out += name;
    out.push_back(static_cast<char>(i.qargs.q[0]));
    out.push_back(static_cast<char>(i.qargs.q[1]));
}

Gate16 CircDecoder::gate() {
    std::string_view name = r_.text();
    for (const auto &[text, g] : known_)
        if (text == name) return g;
    Gate16 g = Gate16::deserialize(name);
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

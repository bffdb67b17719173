// Quartz ECC JSON export. Quartz circuits carry no trailing permutation, so
// each class is written once per distinct member permutation ("variant"),
// every member's permutation, relative to the variant's own member, being
// written out as SWAP instructions:
//   [[[0],[0]],{"<class hex>_<variant>":[[[Q,G],[[NAME,["Q0",..],["Q0",..]],..]],..],..}]
// with Q = 1 + the largest qubit of the circuit and G its instruction count.
#include <charconv>
#include <iterator>
#include <unordered_map>

#include "circ/gate.h"
#include "search/ecc.h"
#include "utils/atomic_file.h"
#include "utils/io_error.h"
#include "utils/json.h"

namespace larkspan {

namespace {

// The members that produce a variant: member i covers every member j with
// perm_i^-1 * perm_j = identity, that is perm_j == perm_i, so the producers
// are the first members of each distinct permutation, in member order.
std::vector<size_t> variant_heads(const std::vector<EccMember> &members) {
    std::vector<size_t> heads;
    for (size_t i = 0; i < members.size(); ++i) {
        bool covered = false;
        for (size_t h : heads) covered = covered || members[h].second == members[i].second;
        if (!covered) heads.push_back(i);
    }
    return heads;
}

// Member j's circuit in the variant of `head_inv` (the producer's permutation,
// inverted): its instructions, then the swaps of head_inv * perm_j.
template <class F>
void variant_circuit(Permut32 head_inv, const EccMember &member, F &&instr) {
    for (Instr32 i : member.first) instr(i);
    for (SwapPair s : (head_inv * member.second).generate_swaps()) instr(Instr32(gates::SWAP, s.a, s.b));
}

// The text of one instruction, [NAME,QUBITS,QUBITS], made once per distinct
// instruction of a document.
class InstrTexts {
  public:
    const std::string &get(Instr32 instr) {
        auto [it, fresh] = texts_.try_emplace(instr.word());
        if (fresh) {
            std::string qubits = "[";
            for (size_t k = 0; k < instr.qargs.len(); ++k) {
                if (k > 0) qubits.push_back(',');
                qubits += "\"Q";
                json::append_uint(qubits, instr.qargs.q[k]);
                qubits.push_back('"');
            }
            qubits.push_back(']');
            std::string &t = it->second;
            t.push_back('[');
            json::append_string(t, instr.gate.display());
            t += ',' + qubits + ',' + qubits + ']';
        }
        return it->second;
    }

  private:
    std::unordered_map<uint32_t, std::string> texts_;
};

// One circuit entry, [[Q,G],[instruction,...]].
void circuit_json(std::span<const Instr32> circuit, InstrTexts &texts, std::string &out) {
    unsigned largest = 0;
    for (Instr32 i : circuit)
        for (uint8_t q : i.qargs) largest = std::max<unsigned>(largest, q);
    out += "[[";
    json::append_uint(out, largest + 1);
    out.push_back(',');
    json::append_uint(out, circuit.size());
    out += "],[";
    for (size_t k = 0; k < circuit.size(); ++k) {
        if (k > 0) out.push_back(',');
        out += texts.get(circuit[k]);
    }
    out += "]]";
}

constexpr std::string_view HEADER = "[[[0],[0]],";

// The object of class variants, keyed "{class hex}_{variant}".
json::SortedObject quartz_classes(const std::vector<ECC> &eccs) {
    json::SortedObject classes;
    InstrTexts texts;
    std::vector<Instr32> circuit;  // reused for every circuit entry
    for (size_t k = 0; k < eccs.size(); ++k) {
        const auto &members = eccs[k].members;
        if (members.size() < 2) continue;
        std::vector<size_t> heads = variant_heads(members);
        for (size_t v = 0; v < heads.size(); ++v) {
            char digits[16];
            std::string key(digits, std::to_chars(digits, std::end(digits), k, 16).ptr);
            key.push_back('_');
            json::append_uint(key, v);
            classes.add(std::move(key));
            Permut32 head_inv = members[heads[v]].second.inv();
            std::string &out = classes.value();
            out.push_back('[');
            for (size_t j = 0; j < members.size(); ++j) {
                if (j > 0) out.push_back(',');
                circuit.clear();
                variant_circuit(head_inv, members[j], [&](Instr32 i) { circuit.push_back(i); });
                circuit_json(circuit, texts, out);
            }
            out.push_back(']');
        }
    }
    return classes;
}

}  // namespace

void ECCs::dump_quartz(const std::string &path) const {
    // The whole document exists before the file is touched.
    json::SortedObject classes = quartz_classes(eccs);
    AtomicFile file(path);
    auto fail = [](int e) { throw DataError("Failed to write JSON: " + os_error_text(e)); };
    constexpr size_t CHUNK = size_t{1} << 20;
    std::string buf;
    buf.reserve(CHUNK);
    auto emit = [&](std::string_view piece) {
        if (buf.size() + piece.size() > CHUNK) {
            if (int e = file.write(buf.data(), buf.size())) fail(e);
            buf.clear();
        }
        if (piece.size() > CHUNK) {
            if (int e = file.write(piece.data(), piece.size())) fail(e);
        } else {
            buf += piece;
        }
    };
    emit(HEADER);
    classes.write(emit);
    emit("]");
    if (int e = file.write(buf.data(), buf.size())) fail(e);
    if (int e = file.commit()) fail(e);
}

}  // namespace larkspan

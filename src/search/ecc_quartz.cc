// Quartz ECC JSON export. Quartz circuits carry no trailing permutation, so
// each class is written once per distinct member permutation ("variant"),
// every member's permutation, relative to the variant's own member, being
// written out as SWAP instructions:
//   [[[0],[0]],{"<class hex>_<variant>":[[[Q,G],[[NAME,["Q0",..],["Q0",..]],..]],..],..}]
// with Q = 1 + the largest qubit of the circuit and G its instruction count.
#include <unordered_map>

#include "circ/gate.h"
#include "search/ecc.h"
#include "utils/atomic_file.h"
#include "utils/io_error.h"
#include "utils/json.h"

namespace larkspan {

std::vector<std::vector<std::vector<Instr32>>> generate_ecc_with_swap(const std::vector<EccMember> &members) {
    std::vector<std::vector<std::vector<Instr32>>> variants;
    std::vector<bool> covered(members.size(), false);
    for (size_t i = 0; i < members.size(); ++i) {
        if (covered[i]) continue;
        Permut32 perm = members[i].second.inv();
        std::vector<std::vector<Instr32>> variant;
        variant.reserve(members.size());
        for (size_t j = 0; j < members.size(); ++j) {
            const auto &[instrs, perm_j] = members[j];
            Permut32 rel = perm * perm_j;
            if (rel.is_identity()) covered[j] = true;
            SwapList swaps = rel.generate_swaps();
            std::vector<Instr32> c;
            c.reserve(instrs.size() + swaps.size());
            c.insert(c.end(), instrs.begin(), instrs.end());
            for (SwapPair s : swaps) c.emplace_back(gates::SWAP, s.a, s.b);
            variant.push_back(std::move(c));
        }
        variants.push_back(std::move(variant));
    }
    return variants;
}

namespace {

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

void variant_json(const std::vector<std::vector<Instr32>> &variant, InstrTexts &texts, std::string &out) {
    out.push_back('[');
    for (size_t k = 0; k < variant.size(); ++k) {
        if (k > 0) out.push_back(',');
        circuit_json(variant[k], texts, out);
    }
    out.push_back(']');
}

std::string hex(size_t v) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    char buf[16];
    size_t n = 0;
    do {
        buf[n++] = DIGITS[v & 15];
        v >>= 4;
    } while (v != 0);
    std::string s;
    while (n > 0) s.push_back(buf[--n]);
    return s;
}

constexpr std::string_view HEADER = "[[[0],[0]],";

}  // namespace

std::string ecc_to_json(const std::vector<std::vector<Instr32>> &variant) {
    InstrTexts texts;
    std::string out;
    variant_json(variant, texts, out);
    return out;
}

json::SortedObject ECCs::as_quartz_classes() const {
    json::SortedObject classes;
    InstrTexts texts;
    for (size_t k = 0; k < eccs.size(); ++k) {
        const auto &members = eccs[k].members;
        if (members.size() < 2) continue;
        auto variants = generate_ecc_with_swap(members);
        for (size_t v = 0; v < variants.size(); ++v) {
            std::string key = hex(k);
            key.push_back('_');
            json::append_uint(key, v);
            classes.add(std::move(key));
            variant_json(variants[v], texts, classes.value());
        }
    }
    return classes;
}

std::string ECCs::as_quartz() const {
    json::SortedObject classes = as_quartz_classes();
    std::string doc(HEADER);
    classes.write([&](std::string_view piece) { doc += piece; });
    doc.push_back(']');
    return doc;
}

void ECCs::dump_quartz(const std::string &path) const {
    // The whole document exists before the file is touched.
    json::SortedObject classes = as_quartz_classes();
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

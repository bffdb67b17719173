// ECCs files in the compact binary encoding:
//   class count, then per class its member count and per member the
//   circuit (instruction count, instructions) and the permutation word;
//   last the qubit count. Bytes after it are ignored.
#include "search/ecc_postcard.h"

namespace larkspan {

void write_ecc(CircEncoder &enc, const ECC &ecc) {
    enc.writer().varint(ecc.members.size());
    for (const auto &[instrs, perm] : ecc.members) {
        enc.instrs(instrs);
        enc.perm(perm);
    }
}

ECC read_ecc(postcard::Reader &r, CircDecoder &dec) {
    ECC ecc;
    uint32_t nmembers = r.count();
    // Every writer's classes hold at least one circuit; an empty one would
    // only end in a fatal error later (check, identities, display).
    if (nmembers == 0) postcard::fail_read("a class without members");
    for (uint32_t m = 0; m < nmembers; ++m) {
        std::vector<Instr32> instrs = dec.instrs();
        Permut32 perm = dec.perm();
        ecc.members.emplace_back(std::move(instrs), perm);
    }
    return ecc;
}

void ECCs::dump_postcard(const std::string &path) const {
    postcard::dump_file(path, [&](postcard::Writer &w) {
        CircEncoder enc(w);
        w.varint(eccs.size());
        for (const ECC &ecc : eccs) write_ecc(enc, ecc);
        w.varint(nqubits);
    });
}

ECCs ECCs::from_postcard(const std::string &path) {
    return postcard::load_file(path, [](postcard::Reader &r) {
        CircDecoder dec(r);
        ECCs out;
        uint32_t nclasses = r.count();
        for (uint32_t c = 0; c < nclasses; ++c) out.eccs.push_back(read_ecc(r, dec));
        out.nqubits = r.size();
        // Circuits of a collection carry permutations of at most 8 qubits;
        // a larger count could only make check() draw a giant random state.
        if (out.nqubits > PERMUT_MAX_LEN)
            postcard::fail_read("qubit count " + std::to_string(out.nqubits) +
                                " exceeds the largest supported, " + std::to_string(PERMUT_MAX_LEN));
        return out;
    });
}

}  // namespace larkspan

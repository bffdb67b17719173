// ECCs files in the compact binary encoding:
//   class count, then per class its member count and per member the
//   circuit (instruction count, instructions) and the permutation word;
//   last the qubit count. Bytes after it are ignored.
#include "search/ecc_postcard.h"

#include "utils/io_error.h"
#include "utils/postcard.h"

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

// ---------------------------------------------------------------- checks

namespace {

std::string qubits(size_t n) { return std::to_string(n) + " qubit" + (n == 1 ? "" : "s"); }

}  // namespace

void EccFileCheck::add(const ECC &ecc) {
    size_t c = classes_++;
    size_t len = ecc.members.empty() ? 0 : ecc.members[0].second.len();
    if (len > longest_) {
        longest_ = len;
        longest_at_ = c;
    }
    for (size_t m = 0; m < ecc.members.size(); ++m) {
        const auto &[instrs, perm] = ecc.members[m];
        std::string where = "class " + std::to_string(c) + ", member " + std::to_string(m);
        // Members are compared by composing their permutations.
        if (perm.len() != len)
            postcard::fail_read(where + ": a permutation of " + qubits(perm.len()) + " where member 0's has " +
                                std::to_string(len));
        for (size_t k = 0; k < instrs.size(); ++k)
            if (auto fault = instr_fault(instrs[k], len))
                postcard::fail_read(where + ", instruction " + std::to_string(k) + ": " + *fault);
    }
}

void EccFileCheck::finish(size_t nqubits) const {
    // Circuits of a collection carry permutations of at most 8 qubits;
    // a larger count could only make check() draw a giant random state.
    if (nqubits > PERMUT_MAX_LEN)
        postcard::fail_read("qubit count " + std::to_string(nqubits) + " exceeds the largest supported, " +
                            std::to_string(PERMUT_MAX_LEN));
    if (longest_ > nqubits)
        postcard::fail_read("class " + std::to_string(longest_at_) + ": permutations of " + qubits(longest_) +
                            " in a collection of " + qubits(nqubits));
}

// ---------------------------------------------------------------- files

void ECCs::dump_postcard(const std::string &path) const {
    postcard::dump_file(path, [&](postcard::Writer &w) {
        CircEncoder enc(w);
        w.varint(eccs.size());
        for (const ECC &ecc : eccs) write_ecc(enc, ecc);
        w.varint(nqubits);
    });
}

namespace {

ECCs decode_eccs(postcard::Reader &r) {
    CircDecoder dec(r);
    ECCs out;
    EccFileCheck check;
    uint32_t nclasses = r.count();
    for (uint32_t c = 0; c < nclasses; ++c) {
        out.eccs.push_back(read_ecc(r, dec));
        check.add(out.eccs.back());
    }
    out.nqubits = r.size();
    check.finish(out.nqubits);
    return out;
}

}  // namespace

ECCs ECCs::from_postcard(const std::string &path) { return postcard::load_file(path, decode_eccs); }

}  // namespace larkspan

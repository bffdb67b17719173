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

std::string EccFileCheck::Where::text() const {
    return "class " + std::to_string(cls) + ", member " + std::to_string(member);
}

void EccFileCheck::add(const ECC &ecc) {
    size_t c = classes_++;
    for (size_t m = 0; m < ecc.members.size(); ++m) {
        const auto &[instrs, perm] = ecc.members[m];
        Where here{c, m};
        size_t len = perm.len();
        if (!perm_len_) perm_len_ = len;
        if (len != *perm_len_ && !other_len_) {
            other_len_ = here;
            other_len_value_ = len;
        }
        for (size_t k = 0; k < instrs.size(); ++k) {
            Instr32 i = instrs[k];
            // The arity needs no qubit count: ask with the largest one.
            if (auto fault = instr_fault(i, QArgs16::ABSENT))
                postcard::fail_read(here.text() + ", instruction " + std::to_string(k) + ": " + *fault);
            for (uint8_t q : i.qargs)
                if (q > max_qubit_) {
                    max_qubit_ = q;
                    max_at_ = here;
                    max_instr_ = "instruction " + std::to_string(k) + ": gate " + i.gate.display();
                }
        }
    }
}

void EccFileCheck::finish(size_t nqubits) const {
    // Circuits of a collection carry permutations of at most 8 qubits;
    // a larger count could only make check() draw a giant random state.
    if (nqubits > PERMUT_MAX_LEN)
        postcard::fail_read("qubit count " + std::to_string(nqubits) + " exceeds the largest supported, " +
                            std::to_string(PERMUT_MAX_LEN));
    auto qubits = [](size_t n) { return std::to_string(n) + " qubit" + (n == 1 ? "" : "s"); };
    // Every member relabels all the collection's qubits; a shorter or
    // longer permutation cannot be composed with its class's others.
    if (perm_len_ && *perm_len_ != nqubits)
        postcard::fail_read(Where{0, 0}.text() + ": a permutation of " + qubits(*perm_len_) + " in a collection of " +
                            qubits(nqubits));
    if (other_len_)
        postcard::fail_read(other_len_->text() + ": a permutation of " + qubits(other_len_value_) +
                            " in a collection of " + qubits(nqubits));
    if (max_qubit_ >= 0 && static_cast<size_t>(max_qubit_) >= nqubits)
        postcard::fail_read(max_at_.text() + ", " + max_instr_ + " on qubit " + std::to_string(max_qubit_) +
                            " of a collection of " + qubits(nqubits));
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

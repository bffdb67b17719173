// Prover files in the compact binary encoding (utils/postcard.h):
//   assume   count, then each identity
//   proved   count, then each identity (the set's values are empty)
//   rules    count, then each key circuit followed by its list of circuits
// A circuit (and an identity, which wraps one) is its instruction list
// followed by its permutation word. Bytes after the rules are ignored.
//
// The proved set and the rule map are written in circuit order, so a
// prover saved, loaded and saved again gives the same bytes.
#include <algorithm>

#include "circ/circ_postcard.h"
#include "prover/prover.h"
#include "utils/io_error.h"
#include "utils/postcard.h"

namespace larkspan {

namespace {

void encode_circ(CircEncoder &enc, const Circ &c) {
    enc.instrs(c.instrs);
    enc.perm(c.perm);
}

// Only a real permutation word (the shared decoder refuses others as bad
// data); the instructions are checked with the whole prover (check_prover).
Circ decode_circ(CircDecoder &dec) {
    Circ c;
    c.instrs = dec.instrs();
    c.perm = dec.perm();
    return c;
}

IdentityCirc decode_identity(CircDecoder &dec) { return IdentityCirc::unchecked(decode_circ(dec)); }

// A prover as the file lists it, before the proved set and the rule map
// fold repeated keys: the checks name entries by their place in the file.
struct ProverFile {
    std::vector<IdentityCirc> assume, proved;
    std::vector<std::pair<Circ, std::vector<Circ>>> rules;
};

ProverFile decode_prover(postcard::Reader &r) {
    CircDecoder dec(r);
    ProverFile f;
    for (uint32_t n = r.count(); n > 0; --n) f.assume.push_back(decode_identity(dec));
    for (uint32_t n = r.count(); n > 0; --n) f.proved.push_back(decode_identity(dec));
    for (uint32_t n = r.count(); n > 0; --n) {
        Circ key = decode_circ(dec);
        std::vector<Circ> circs;
        for (uint32_t m = r.count(); m > 0; --m) circs.push_back(decode_circ(dec));
        f.rules.emplace_back(std::move(key), std::move(circs));
    }
    return f;
}

// Every operation relies on these: each instruction fits its gate and its
// circuit's qubits (the permutation's length), and the stored identities
// hold (on a fresh random state). A proved identity needs a derivation,
// and every derivation starts from an assumption.
void check_circuit(const Circ &c, const std::string &what) {
    for (size_t k = 0; k < c.instrs.size(); ++k)
        if (auto fault = instr_fault(c.instrs[k], c.perm.len()))
            postcard::fail_read(what + ", instruction " + std::to_string(k) + ": " + *fault);
}

// Exactly where the exact check decides, else on a random state.
bool is_identity(const IdentityCirc &id) {
    exact::Verdict v = id.verify_exact();
    return v.outcome == exact::Outcome::undecided ? id.holds() : v.holds();
}

void check_identities(const std::vector<IdentityCirc> &ids, const char *kind) {
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string what = std::string(kind) + " " + std::to_string(i);
        check_circuit(ids[i].circ, what);
        if (!is_identity(ids[i])) postcard::fail_read(what + " is not an identity: " + ids[i].str());
    }
}

void check_prover(const ProverFile &f) {
    check_identities(f.assume, "assumption");
    check_identities(f.proved, "proved identity");
    for (size_t r = 0; r < f.rules.size(); ++r) {
        std::string what = "rule " + std::to_string(r);
        check_circuit(f.rules[r].first, what + " key");
        for (size_t j = 0; j < f.rules[r].second.size(); ++j)
            check_circuit(f.rules[r].second[j], what + ", circuit " + std::to_string(j));
    }
    if (f.assume.empty())
        for (size_t i = 0; i < f.proved.size(); ++i)
            if (!f.proved[i].circ.is_empty())
                postcard::fail_read("proved identity " + std::to_string(i) + " has no derivation: " +
                                    f.proved[i].str() + " in a prover without assumptions");
}

template <class T>
std::vector<const T *> sorted_by_value(const auto &items, auto &&value) {
    std::vector<const T *> out;
    out.reserve(items.size());
    for (const auto &x : items) out.push_back(&value(x));
    std::sort(out.begin(), out.end(), [](const T *a, const T *b) { return *a < *b; });
    return out;
}

}  // namespace

void IdentityProver::dump_postcard(const std::string &path) const {
    auto ids = sorted_by_value<IdentityCirc>(proved, [](const IdentityCirc &id) -> const IdentityCirc & { return id; });
    auto keys = sorted_by_value<Circ>(circ_map, [](const auto &kv) -> const Circ & { return kv.first; });
    postcard::dump_file(path, [&](postcard::Writer &w) {
        CircEncoder enc(w);
        w.varint(assume.size());
        for (const IdentityCirc &id : assume) encode_circ(enc, id.circ);
        w.varint(ids.size());
        for (const IdentityCirc *id : ids) encode_circ(enc, id->circ);
        w.varint(keys.size());
        for (const Circ *key : keys) {
            const std::vector<Circ> &circs = circ_map.at(*key);
            encode_circ(enc, *key);
            w.varint(circs.size());
            for (const Circ &c : circs) encode_circ(enc, c);
        }
    });
}

IdentityProver IdentityProver::from_postcard(const std::string &path) {
    ProverFile f = postcard::load_file(path, decode_prover);
    check_prover(f);
    IdentityProver p;
    p.assume = std::move(f.assume);
    // A repeated identity is kept once.
    for (IdentityCirc &id : f.proved) p.proved.insert(std::move(id));
    // A repeated key keeps the later list.
    for (auto &[key, circs] : f.rules) p.circ_map.insert_or_assign(std::move(key), std::move(circs));
    return p;
}

}  // namespace larkspan

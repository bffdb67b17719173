// Prover files in the compact binary encoding (utils/postcard.h):
//   assume   count, then each identity
//   proved   count, then each identity (the set's values are empty)
//   rules    count, then each key circuit followed by its list of circuits
// A circuit (and an identity, which wraps one) is its instruction list
// followed by its permutation word. Bytes after the rules are ignored.
#include "circ/circ_postcard.h"
#include "prover/prover.h"
#include "utils/postcard.h"

namespace larkspan {

namespace {

void encode_circ(CircEncoder &enc, const Circ &c) {
    enc.instrs(c.instrs);
    enc.perm(c.perm);
}

// Circuits are taken as stored, as IdentityCirc.from_python takes them: any
// qubit bytes (operations look qubits up through checked accessors, so a bad
// one ends in a fatal error, never in undefined behaviour), but only a real
// permutation word (the shared decoder refuses others as bad data). So a
// prover reads back whatever it could hold and write.
Circ decode_circ(CircDecoder &dec) {
    Circ c;
    c.instrs = dec.instrs();
    c.perm = dec.perm();
    return c;
}

IdentityCirc decode_identity(CircDecoder &dec) { return IdentityCirc::unchecked(decode_circ(dec)); }

}  // namespace

void IdentityProver::dump_postcard(const std::string &path) const {
    postcard::dump_file(path, [&](postcard::Writer &w) {
        CircEncoder enc(w);
        w.varint(assume.size());
        for (const IdentityCirc &id : assume) encode_circ(enc, id.circ);
        w.varint(proved.size());
        for (const IdentityCirc &id : proved) encode_circ(enc, id.circ);
        w.varint(circ_map.size());
        for (const auto &[key, circs] : circ_map) {
            encode_circ(enc, key);
            w.varint(circs.size());
            for (const Circ &c : circs) encode_circ(enc, c);
        }
    });
}

IdentityProver IdentityProver::from_postcard(const std::string &path) {
    return postcard::load_file(path, [](postcard::Reader &r) {
        CircDecoder dec(r);
        IdentityProver p;
        uint32_t n = r.count();
        for (uint32_t i = 0; i < n; ++i) p.assume.push_back(decode_identity(dec));
        n = r.count();
        // A repeated identity is kept once.
        for (uint32_t i = 0; i < n; ++i) p.proved.insert(decode_identity(dec));
        n = r.count();
        for (uint32_t i = 0; i < n; ++i) {
            Circ key = decode_circ(dec);
            uint32_t m = r.count();
            std::vector<Circ> circs;
            for (uint32_t k = 0; k < m; ++k) circs.push_back(decode_circ(dec));
            // A repeated key keeps the later list.
            p.circ_map.insert_or_assign(std::move(key), std::move(circs));
        }
        return p;
    });
}

}  // namespace larkspan

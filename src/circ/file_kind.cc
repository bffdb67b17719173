/*
 * Tells the collection layout from the prover layout by walking a file with skipping reads only
 * and no gate lookup. A file matches only when the walk succeeds and ends exactly at the end of
 * the data.
 */
#include "circ/file_kind.h"

#include "utils/io_error.h"
#include "utils/postcard.h"

namespace larkspan {

namespace {

void skip_circuit(postcard::Reader &r) {
    // For each instruction, skips the gate name text and two qubit bytes; after the list, one
    // 32-bit varint is skipped as well.
    for (uint32_t n = r.count(); n > 0; --n) {
        r.skip_text();
        r.u8();
        r.u8();
    }
    r.varint32();
}

void skip_layout(postcard::Reader &r, FileKind kind) {
    if (kind == FileKind::Collection) {
        // As the collection reader wants it: no empty class, at most 8 qubits.
        for (uint32_t c = r.count(); c > 0; --c) {
            uint32_t m = r.count();
            if (m == 0) postcard::fail_read("");
            for (; m > 0; --m) skip_circuit(r);
        }
        // The trailing size is the qubit count, and any value above 8 fails the read.
        if (r.size() > 8) postcard::fail_read("");
        return;
    }
    for (int list = 0; list < 2; ++list)
        for (uint32_t n = r.count(); n > 0; --n) skip_circuit(r);
    for (uint32_t n = r.count(); n > 0; --n) {
        skip_circuit(r);
        for (uint32_t m = r.count(); m > 0; --m) skip_circuit(r);
    }
}

}  // namespace

bool file_has_layout(const std::string &path, FileKind kind) {
    try {
        return postcard::load_file(path, [&](postcard::Reader &r) {
            skip_layout(r, kind);
            return r.at_end();
        });
    } catch (const OsError &) {
        return false;
    } catch (const DataError &) {
        return false;
    }
}

}  // namespace larkspan

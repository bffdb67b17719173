/*
 * Guesses what a file holds so that a failed read can report the file's kind instead of a decoding
 * detail. Its first 16 bytes are checked against text prefixes; failing that, its first compact
 * binary entry is trial-decoded as a prover file and then as a collection of classes.
 * describe_file_kind turns a kind into a message, and fail_wrong_kind raises a read failure with
 * that message.
 */
#include "prover/file_kind.h"

#include <fcntl.h>
#include <unistd.h>

#include "circ/circ_postcard.h"
#include "search/ecc_postcard.h"
#include "utils/postcard.h"

namespace larkspan {

namespace {

// Whether `decode` gets through the file's first entry without an error.
template <class F>
bool first_entry_decodes(const std::string &path, F &&decode) {
    // Any exception from loading or decoding counts as a mismatch, not as an error.
    try {
        return postcard::load_file(path, [&](postcard::Reader &r) {
            CircDecoder dec(r);
            return decode(r, dec);
        });
    } catch (...) {  // any failure only means: not this layout
        return false;
    }
}

bool looks_like_eccs(const std::string &path) {
    return first_entry_decodes(path, [](postcard::Reader &r, CircDecoder &dec) {
        // An empty first list is treated as no match, since it proves nothing about the layout.
        if (r.count() == 0) return false;  // too little to tell
        read_ecc(r, dec);
        return true;
    });
}

// The assumption list first, else the proved list: one identity of either.
bool looks_like_prover(const std::string &path) {
    return first_entry_decodes(path, [](postcard::Reader &r, CircDecoder &dec) {
        // Empty lists are skipped; the first non-empty one must decode one identity, its
        // instructions and then its permutation.
        for (int list = 0; list < 2; ++list) {
            if (r.count() == 0) continue;
            dec.instrs();
            dec.perm();
            return true;
        }
        return false;
    });
}

}  // namespace

FileKind guess_file_kind(const std::string &path) {
    char head[16] = {};
    ssize_t n = -1;
    // If the open fails or the read returns nothing, the result is Unknown.
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        n = ::read(fd, head, sizeof head);
        ::close(fd);
    }
    if (n <= 0) return FileKind::Unknown;
    std::string_view text(head, static_cast<size_t>(n));
    if (text.starts_with("[[[")) return FileKind::QuartzJson;
    if (text.starts_with("OPENQASM") || text.starts_with("// ")) return FileKind::OpenQasm;
    // The prover layout is tried first, so a file that decodes under both layouts is reported as a
    // prover file.
    if (looks_like_prover(path)) return FileKind::Prover;
    if (looks_like_eccs(path)) return FileKind::ECCs;
    return FileKind::Unknown;
}

std::string describe_file_kind(FileKind kind) {
    switch (kind) {
    case FileKind::ECCs: return "a collection of classes (written by ECCs.dump_postcard or larkspan generate -o)";
    case FileKind::Prover: return "a prover file (written by IdentityProver.dump_postcard or larkspan prover)";
    case FileKind::QuartzJson: return "Quartz ECC JSON (written by ECCs.dump_quartz), which cannot be read back";
    case FileKind::OpenQasm: return "OpenQASM 2 text, which cannot be read back";
    case FileKind::Unknown: break;
    }
    // Unknown gives an empty string.
    return {};
}

void fail_wrong_kind(FileKind expected, FileKind found) {
    // Any expected kind other than Prover gets the collection-of-classes wording.
    const char *wanted = expected == FileKind::Prover ? "not a prover file" : "not a collection of classes";
    postcard::fail_read(std::string(wanted) + ": the file seems to be " + describe_file_kind(found));
}

}  // namespace larkspan

// The two kinds of files in the compact binary encoding, told apart by
// their layout alone. Neither carries a header, so a prover file given where
// a collection is expected (or the reverse) would otherwise fail with
// whatever the misread bytes happen to break; the readers use this to say
// plainly what the file is.
#pragma once

#include <string>

namespace larkspan {

enum class FileKind {
    Collection,  // classes of (circuit, permutation) members, then the qubit count
    Prover,      // assumptions, proved identities, then rules (circuit -> circuits)
};

// Whether the file at `path` holds exactly one value of `kind`'s layout and
// nothing after it. Gate names are skipped, not looked up; any failure to
// read counts as no.
bool file_has_layout(const std::string &path, FileKind kind);

}  // namespace larkspan

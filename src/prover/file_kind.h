// What a file refused by one of the compact binary readers seems to hold, so
// that the error names it (a prover file given where classes are expected,
// an export that cannot be read back) instead of a decoding detail.
#pragma once

#include <string>

namespace larkspan {

enum class FileKind { Unknown, ECCs, Prover, QuartzJson, OpenQasm };

// Looks at the file's first bytes and tries to decode its first entry in
// each compact binary layout; Unknown when nothing fits or it cannot be read.
FileKind guess_file_kind(const std::string &path);

// "a prover file (written by IdentityProver.dump_postcard)", ...; empty for Unknown.
std::string describe_file_kind(FileKind kind);

// Reads with `read`; when that fails on the data (or, for the prover, on a
// gate name, which in a file of the other layout is any text) and the file
// seems to be of another kind than `expected`, the failure becomes a
// DataError that names the kind. Failures on other files propagate as they are.
template <class F>
auto read_expecting(const std::string &path, FileKind expected, F &&read);

[[noreturn]] void fail_wrong_kind(FileKind expected, FileKind found);

}  // namespace larkspan

#include "utils/fatal.h"
#include "utils/io_error.h"

namespace larkspan {

template <class F>
auto read_expecting(const std::string &path, FileKind expected, F &&read) {
    try {
        return read();
    } catch (const DataError &) {
        FileKind found = guess_file_kind(path);
        if (found != FileKind::Unknown && found != expected) fail_wrong_kind(expected, found);
        throw;
    } catch (const FatalError &) {
        FileKind found = guess_file_kind(path);
        if (found != FileKind::Unknown && found != expected) fail_wrong_kind(expected, found);
        throw;
    }
}

}  // namespace larkspan

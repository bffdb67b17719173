// Failures of file operations. Unlike fatal errors these are ordinary,
// expected outcomes (a missing folder, a full disk, a corrupt file), so the
// Python boundary turns them into ordinary exceptions: OsError becomes
// OSError, DataError becomes ValueError, each with the message as it is.
#pragma once

#include <stdexcept>
#include <string>

namespace larkspan {

// The file could not be opened or created.
struct OsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file could not be written, or its contents could not be read back.
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The operating system's description of `errno_value` in the form
// "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

}  // namespace larkspan

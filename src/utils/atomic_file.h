// Files that are replaced in one step. The bytes go to a temporary file in
// the target's folder, which is renamed over the target only after the
// whole content has been written, flushed and synced. Until then an existing
// target stays as it was, and a failed or abandoned write removes its
// temporary file, so a full disk or an error half-way never destroys a good
// file nor leaves a stray one behind. Where Linux allows (O_TMPFILE), the
// temporary file has no name until it is complete, so even a killed process
// leaves nothing; elsewhere the next write to the same target removes the
// temporaries of writers that no longer run.
//
// Targets that are not regular files (/dev/null, a named pipe, a terminal)
// cannot be renamed over; they are written in place, as a plain open would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspan {

class AtomicFile {
  public:
    // Creates the temporary file next to `path` (a symbolic link is
    // followed to the file it names). Throws OsError with "Failed to create
    // file: {os error}" when the target could not be written: its folder is
    // missing or read-only, it is a folder, or it exists without write
    // permission.
    explicit AtomicFile(const std::string &path);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Appends `len` bytes. Returns 0, or the errno of the failure (the file
    // is then unusable; the destructor cleans up).
    int write(const void *data, size_t len);
    // Syncs and closes the temporary file and renames it over the target.
    // Returns 0, or the errno of the failure, in which case the target is
    // unchanged and the temporary file is gone.
    int commit();

    const std::string &target() const { return target_; }

  private:
    void discard() noexcept;
    int commit_unnamed();

    std::string target_;  // the file finally written (symbolic links resolved)
    std::string temp_;    // empty when writing in place or while unnamed
    int fd_ = -1;
    bool unnamed_ = false;  // an O_TMPFILE file, named only once complete
};

// Replaces the file at `path` with `data` through an AtomicFile: OsError
// "Failed to create file: ..." as above, DataError "Failed to write file:
// {os error}" when a write fails (the old file is then kept).
void replace_file(const std::string &path, std::string_view data);
// The same with what the open descriptor `fd` reads from its offset to its
// end, a buffer at a time: a large text never sits in memory whole. A read
// failure is a DataError "Failed to read file: {os error}".
void replace_file_from(const std::string &path, int fd);

}  // namespace larkspan

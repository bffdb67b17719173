// The compact binary encoding of the system's files: schema-less and
// tag-free. A value is the concatenation of its parts in declaration order;
// unsigned integers (and counts and lengths) are variable-length integers,
// 7 bits per byte, least significant group first, bit 7 set while more bytes
// follow; a text is its byte length followed by its UTF-8 bytes; a list is
// its count followed by its elements. There is no header and no checksum.
//
// Files go through 8192-byte buffers both ways. Writing replaces the target
// atomically (utils/atomic_file.h). Reading never trusts a count: lists are
// read element by element, so a count the data cannot back ends in the
// unexpected-end error once the bytes run out, before memory is reserved.
//
// Errors, as Python sees them: a file that cannot be created or opened is an
// OsError ("Failed to create file: ...", "Failed to open file: ..."); a
// failed write is a DataError "Failed to write postcard data: {os error}"
// ("No space left on device (os error 28)"); undecodable data a DataError
// "Failed to read postcard data: {reason}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "utils/atomic_file.h"

namespace larkspan::postcard {

constexpr size_t BUFFER_SIZE = 8192;
// The longest text a reader accepts (its reusable scratch area).
constexpr size_t MAX_TEXT = 8192;

// Reasons of a decoding failure, after "Failed to read postcard data: ".
inline constexpr const char *END_OF_DATA = "Hit the end of buffer, expected more data";
inline constexpr const char *BAD_UTF8 = "Tried to parse invalid utf-8";
inline constexpr const char *BAD_VARINT = "Found a malformed variable-length integer";
inline constexpr const char *BAD_VALUE = "Found a value out of range for its type";

[[noreturn]] void fail_read(std::string_view reason);  // DataError "Failed to read postcard data: ..."
[[noreturn]] void fail_write(int errno_value);         // DataError "Failed to write postcard data: {os error}"

// Fewest-bytes encoding of `v` into `out` (at least 10 bytes); returns the length.
size_t encode_varint(uint64_t v, uint8_t *out);

class Writer {
  public:
    explicit Writer(AtomicFile &file) : file_(file) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void varint(uint64_t v) {
        if (used_ + 10 > BUFFER_SIZE) drain();
        used_ += encode_varint(v, buf_ + used_);
    }
    void bytes(const void *data, size_t len) {
        if (len <= BUFFER_SIZE - used_) {  // nearly always: a few bytes into a large buffer
            std::memcpy(buf_ + used_, data, len);
            used_ += len;
        } else {
            bytes_slow(data, len);
        }
    }
    void text(std::string_view s) {
        varint(s.size());
        bytes(s.data(), s.size());
    }
    // Hands the buffered bytes to the file.
    void flush() { drain(); }

  private:
    void drain();
    void bytes_slow(const void *data, size_t len);

    AtomicFile &file_;
    size_t used_ = 0;
    uint8_t buf_[BUFFER_SIZE];
};

class Reader {
  public:
    // Reads from an open file descriptor (not owned).
    explicit Reader(int fd) : fd_(fd) {}
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    uint8_t u8() {
        if (pos_ == len_) refill();
        return buf_[pos_++];
    }
    // At most 5 bytes; the 5th may only hold the top 4 bits.
    uint32_t varint32();
    // At most 10 bytes; the 10th may only be 0 or 1.
    uint64_t varint64();
    // A machine-word size: read as 64 bits, but must fit in 32.
    size_t size();
    // A list or map count.
    uint32_t count() { return varint32(); }
    // A length-prefixed UTF-8 text of at most MAX_TEXT bytes, held in the
    // reader's scratch area until the next call.
    std::string_view text();

  private:
    void refill();  // at least one more byte in buf_, or END_OF_DATA

    int fd_;
    size_t pos_ = 0, len_ = 0;
    uint8_t buf_[BUFFER_SIZE];
    char scratch_[MAX_TEXT];
};

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Writes a whole file: encode(Writer &), then flush, sync and rename over
// `path`. On any failure the previous file at `path` is left as it was.
template <class F>
void dump_file(const std::string &path, F &&encode) {
    AtomicFile file(path);
    Writer w(file);
    encode(w);
    w.flush();
    if (int e = file.commit(); e != 0) fail_write(e);
}

// Opens `path` for reading (OsError "Failed to open file: ..."); the
// descriptor is closed when the returned holder goes away.
class InputFile {
  public:
    explicit InputFile(const std::string &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Reads a whole file with decode(Reader &); bytes after the decoded value are ignored.
template <class F>
auto load_file(const std::string &path, F &&decode) {
    InputFile file(path);
    auto r = std::make_unique<Reader>(file.fd());
    return decode(*r);
}

}  // namespace larkspan::postcard

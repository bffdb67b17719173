/*
 * Implements the out-of-line parts of the postcard encoding: varint encoding, a buffered writer
 * that drains into an atomic file, a buffered reader over a file descriptor with checked varints
 * and UTF-8 texts, and opening of input files. Reader methods pull bytes through u8(), which
 * refills the buffer when it runs empty. Every decoding failure throws a DataError carrying one of
 * the header's reasons.
 */
#include "utils/postcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/io_error.h"

namespace larkspan::postcard {

void fail_read(std::string_view reason) {
    throw DataError("Failed to read postcard data: " + std::string(reason));
}

void fail_write(int errno_value) { throw DataError("Failed to write postcard data: " + os_error_text(errno_value)); }

// Emits 7 bits per byte, lowest group first. For example, 300 gives 0xAC (its low seven bits 0x2C
// plus the continuation bit) and then 0x02, returning 2.
size_t encode_varint(uint64_t v, uint8_t *out) {
    size_t n = 0;
    while (v >= 0x80) {
        out[n++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    out[n++] = static_cast<uint8_t>(v);
    return n;
}

// ---------------------------------------------------------------- Writer

void Writer::drain() {
    if (used_ == 0) return;
    size_t n = used_;
    // The count is reset before the write, so the buffer is empty even when the write fails and
    // fail_write throws.
    used_ = 0;
    if (int e = file_.write(buf_, n); e != 0) fail_write(e);
}

void Writer::bytes_slow(const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        // Drains only when the buffer is full, so a long block fills it exactly before each write.
        if (used_ == BUFFER_SIZE) drain();
        size_t n = std::min(len, BUFFER_SIZE - used_);
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
        p += n;
        len -= n;
    }
}

// ---------------------------------------------------------------- Reader

void Reader::refill() {
    // Zeroed before reading, so a throw leaves an empty buffer rather than stale bytes that u8()
    // would return again.
    pos_ = len_ = 0;
    for (;;) {
        ssize_t n = ::read(fd_, buf_, BUFFER_SIZE);
        if (n < 0 && errno == EINTR) continue;
        // A failed read ends the data as an early end does.
        if (n <= 0) fail_read(END_OF_DATA);
        len_ = static_cast<size_t>(n);
        return;
    }
}

uint32_t Reader::varint32() {
    uint32_t v = 0;
    for (unsigned i = 0; i < 5; ++i) {
        uint8_t b = u8();
        if (i == 4) {
            // Four groups give 28 bits, and the fifth byte supplies bits 28 to 31. Any value above
            // 0x0F would exceed 32 bits.
            if (b > 0x0F) fail_read(BAD_VARINT);  // also covers a continuation bit
            return v | (static_cast<uint32_t>(b) << 28);
        }
        v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    fail_read(BAD_VARINT);  // not reached
}

uint64_t Reader::varint64() {
    uint64_t v = 0;
    for (unsigned i = 0; i < 10; ++i) {
        uint8_t b = u8();
        if (i == 9) {
            // Nine groups give 63 bits, so the tenth byte may supply only bit 63.
            if (b > 1) fail_read(BAD_VARINT);
            return v | (static_cast<uint64_t>(b) << 63);
        }
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    fail_read(BAD_VARINT);  // not reached
}

size_t Reader::size() {
    uint64_t v = varint64();
    if (v > UINT32_MAX) fail_read(BAD_VALUE);
    return static_cast<size_t>(v);
}

std::string_view Reader::text() {
    uint32_t len = varint32();
    // Texts are copied into the fixed scratch area, so a longer length is refused before any byte
    // is copied.
    if (len > MAX_TEXT) fail_read(END_OF_DATA);
    for (size_t got = 0; got < len;) {
        if (pos_ == len_) refill();
        size_t n = std::min<size_t>(len - got, len_ - pos_);
        std::memcpy(scratch_ + got, buf_ + pos_, n);
        pos_ += n;
        got += n;
    }
    std::string_view s(scratch_, len);
    if (!valid_utf8(s)) fail_read(BAD_UTF8);
    return s;
}

bool valid_utf8(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // The remaining length is checked before p[1] is read. For example, E0 80 80 fails because
        // its second byte is below the 0xA0 floor.
        if (static_cast<size_t>(end - p) < n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i < n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n;
    }
    return true;
}

// ---------------------------------------------------------------- files

InputFile::InputFile(const std::string &path) {
    auto fail = [](int e) { throw OsError("Failed to open file: " + os_error_text(e)); };
    // c_str() would cut the path at the first NUL and open a different file, so such paths are
    // refused.
    if (path.find('\0') != std::string::npos)
        throw OsError("Failed to open file: the path contains a NUL character");
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(errno);
    // A folder opens on Linux but has no data; say so instead of "expected more data".
    struct stat st;
    if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd_);
        fd_ = -1;
        fail(EISDIR);
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace larkspan::postcard

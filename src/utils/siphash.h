// SipHash-1-3 with both keys zero, fed as a byte stream. Every value hash of
// the system (gates, instructions, circuits, state vectors) goes through it,
// so integers are always fed little-endian regardless of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkspan {

class SipHasher13 {
  public:
    SipHasher13();
    void write(const void *data, size_t len);
    void write_u8(uint8_t v) { write(&v, 1); }
    void write_u16(uint16_t v);
    void write_u32(uint32_t v);
    void write_u64(uint64_t v);
    void write_i64(int64_t v) { write_u64(static_cast<uint64_t>(v)); }
    // Machine words are always fed as 8 bytes so hashes do not depend on the platform.
    void write_usize(uint64_t v) { write_u64(v); }
    uint64_t finish() const;

  private:
    void compress(uint64_t m);
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;  // pending bytes, little-endian
    size_t ntail_ = 0;
    uint64_t length_ = 0;
};

uint64_t siphash13(const void *data, size_t len);
// siphash13 of the 8 n bytes of `words`, each little-endian: the same value
// as the byte stream, a word at a time with the state in registers (inline:
// a fixed n unrolls).
inline uint64_t siphash13_words(const uint64_t *words, size_t n) {
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
             v3 = 0x7465646279746573ULL;
    auto round = [&]() __attribute__((always_inline)) {
        v0 += v1;
        v1 = (v1 << 13) | (v1 >> 51);
        v1 ^= v0;
        v0 = (v0 << 32) | (v0 >> 32);
        v2 += v3;
        v3 = (v3 << 16) | (v3 >> 48);
        v3 ^= v2;
        v0 += v3;
        v3 = (v3 << 21) | (v3 >> 43);
        v3 ^= v0;
        v2 += v1;
        v1 = (v1 << 17) | (v1 >> 47);
        v1 ^= v2;
        v2 = (v2 << 32) | (v2 >> 32);
    };
    auto compress = [&](uint64_t m) __attribute__((always_inline)) {
        v3 ^= m;
        round();
        v0 ^= m;
    };
    for (size_t i = 0; i < n; ++i) compress(words[i]);
    compress(((8 * static_cast<uint64_t>(n)) & 0xff) << 56);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace larkspan

/*
 * Implements Rng and os_entropy. os_entropy fills a buffer from getrandom, retrying on EINTR and
 * calling fatal on any other error. Both factories build a 32-byte key and pass it to the
 * constructor, which packs it into eight key words. refill turns the key and a block counter into
 * 16 output words and rewinds pos_, so next_u64 reads two words per call and refills after eight
 * calls.
 */
#include "utils/random.h"

#include <sys/random.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "utils/fatal.h"

namespace larkspan {

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter(uint32_t *s, int a, int b, int c, int d) {
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 7);
}

inline uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void os_entropy(void *out, size_t len) {
    auto *p = static_cast<uint8_t *>(out);
    while (len > 0) {
        // getrandom may return fewer bytes than asked, so the loop moves past `got` bytes and asks
        // again for the rest.
        ssize_t got = getrandom(p, len, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal(std::string("Failed to obtain entropy from the operating system: ") + std::strerror(errno));
        }
        p += got;
        len -= static_cast<size_t>(got);
    }
}

Rng Rng::from_os() {
    std::array<uint8_t, 32> seed;
    os_entropy(seed.data(), seed.size());
    Rng r(seed);
    // The constructor has already copied the key into r's key words, so the stack copy can be
    // wiped.
    std::memset(seed.data(), 0, seed.size());
    return r;
}

Rng Rng::from_seed(uint64_t seed) {
    std::array<uint8_t, 32> key{};
    // For example, seed 0x0102 gives key[0] = 0x02 and key[1] = 0x01, and the other 30 bytes stay
    // zero.
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(seed >> (8 * i));
    return Rng(key);
}

Rng::Rng(const std::array<uint8_t, 32> &seed) {
    // load_le32 makes the key words the same on any host byte order.
    for (int i = 0; i < 8; ++i) key_[i] = load_le32(seed.data() + 4 * i);
}

// One ChaCha20 block in the original layout: 64-bit block counter, zero 64-bit nonce.
void Rng::refill() {
    uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
    in[12] = static_cast<uint32_t>(counter_);
    in[13] = static_cast<uint32_t>(counter_ >> 32);
    in[14] = in[15] = 0;
    // The counter is incremented after it is used, so the first block uses counter 0 and each
    // refill makes a new block.
    ++counter_;
    uint32_t s[16];
    std::memcpy(s, in, sizeof s);
    // Each pass does four column quarters and four diagonal quarters, so ten passes give twenty
    // rounds.
    for (int round = 0; round < 10; ++round) {
        quarter(s, 0, 4, 8, 12);
        quarter(s, 1, 5, 9, 13);
        quarter(s, 2, 6, 10, 14);
        quarter(s, 3, 7, 11, 15);
        quarter(s, 0, 5, 10, 15);
        quarter(s, 1, 6, 11, 12);
        quarter(s, 2, 7, 8, 13);
        quarter(s, 3, 4, 9, 14);
    }
    // Adding the input words back in makes the block one-way; its 16 words serve eight next_u64
    // calls.
    for (int i = 0; i < 16; ++i) buf_[i] = s[i] + in[i];
    pos_ = 0;
}

}  // namespace larkspan

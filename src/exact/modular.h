// Prime fields for exact arithmetic in the cyclotomic rings Z[1/√2, ω_N].
//
// Every prime p here satisfies 2^61 < p < 2^62 and p ≡ 1 (mod 480), so F_p
// holds a primitive N-th root of unity r for every N dividing 480, and
// ω_N ↦ r is a ring homomorphism Z[ω_N] → F_p (whose kernel is a prime ideal
// of norm p above p). modular_verify.cc explains why a few such images decide
// equality exactly. Elements are kept in Montgomery form (x·2^64 mod p).
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspan::exact {

struct PrimeField {
    uint64_t p = 0;
    uint64_t neg_pinv = 0;  // -p⁻¹ mod 2^64
    uint64_t r2 = 0;        // 2^128 mod p
    uint64_t one = 0;       // 2^64 mod p: the Montgomery form of 1
    uint64_t root = 0;      // a primitive 480th root of unity, Montgomery form

    uint64_t mul(uint64_t a, uint64_t b) const {
        unsigned __int128 t = static_cast<unsigned __int128>(a) * b;
        uint64_t m = static_cast<uint64_t>(t) * neg_pinv;
        // t + m·p < 2^124 + 2^126: no overflow; the low word becomes zero.
        uint64_t u = static_cast<uint64_t>((t + static_cast<unsigned __int128>(m) * p) >> 64);
        return u >= p ? u - p : u;
    }
    uint64_t add(uint64_t a, uint64_t b) const {
        uint64_t s = a + b;  // < 2^63
        return s >= p ? s - p : s;
    }
    uint64_t sub(uint64_t a, uint64_t b) const { return a >= b ? a - b : a + p - b; }
    uint64_t neg(uint64_t a) const { return a ? p - a : 0; }
    uint64_t pow(uint64_t a, uint64_t e) const;
    // The Montgomery form of a plain residue.
    uint64_t from_plain(uint64_t a) const { return mul(a % p, r2); }
};

// Primes strictly above 2^PRIME_BITS each.
constexpr unsigned PRIME_BITS = 61;
// The most primes a decision may use (about 7800 bits of norm bound).
constexpr size_t PRIME_COUNT = 128;

// The l-th prime field (l < PRIME_COUNT), found on first use, descending
// from 2^62; safe to call from several threads.
const PrimeField &prime_field(size_t l);

// The l-th prime field whose `root` is a primitive root of unity of the given
// order instead (p ≡ 1 mod order, 2^61 < p < 2^62), for angles whose roots of
// unity are not among the 480th; nothing when that range holds too few such
// primes (orders above 2^32 are not looked for). Safe from several threads.
const PrimeField *prime_field_for(uint64_t order, size_t l);

}  // namespace larkspan::exact

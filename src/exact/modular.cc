/*
 * Finds and caches prime fields for exact arithmetic. Candidates p ≡ 1 (mod order) are walked
 * downward from just below 2^62 and tested for primality. Each prime becomes a PrimeField with its
 * Montgomery constants and a primitive root of that order. One Fields table serves order 480
 * through prime_field, and prime_field_for keeps a separate table for each other order. Tables
 * grow lazily under their own mutex, and the atomic ready count lets callers asking for an index
 * already found return without locking.
 */
#include "exact/modular.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "exact/exact_gate.h"
#include "utils/fatal.h"

namespace larkspan::exact {

namespace {

using u128 = unsigned __int128;

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) { return static_cast<uint64_t>(static_cast<u128>(a) * b % m); }

uint64_t powmod(uint64_t a, uint64_t e, uint64_t m) {
    // Writing 1 % m makes the result 0 when m is 1.
    uint64_t r = 1 % m;
    for (a %= m; e; e >>= 1, a = mulmod(a, a, m))
        if (e & 1) r = mulmod(r, a, m);
    return r;
}

// Deterministic for every 64-bit n with these bases.
bool is_prime(uint64_t n) {
    if (n < 2) return false;
    for (uint64_t q : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
        if (n % q == 0) return n == q;
    uint64_t d = n - 1;
    unsigned s = 0;
    while (!(d & 1)) d >>= 1, ++s;
    for (uint64_t a : {2ull, 325ull, 9375ull, 28178ull, 450775ull, 9780504ull, 1795265022ull}) {
        uint64_t x = powmod(a, d, n);
        // x == 0 means n divides a power of a, so this base gives no witness and is skipped.
        if (x == 0 || x == 1 || x == n - 1) continue;
        bool composite = true;
        // Squares up to s − 1 times looking for n − 1; if it never appears, n is composite.
        for (unsigned i = 1; i < s && composite; ++i) {
            x = mulmod(x, x, n);
            if (x == n - 1) composite = false;
        }
        if (composite) return false;
    }
    return true;
}

std::vector<uint64_t> prime_factors(uint64_t n) {
    std::vector<uint64_t> out;
    for (uint64_t q = 2; q * q <= n; ++q)
        if (n % q == 0) {
            out.push_back(q);
            while (n % q == 0) n /= q;
        }
    if (n > 1) out.push_back(n);
    return out;
}

// F_p with a primitive root of unity of the given order (which divides p − 1).
PrimeField make_field(uint64_t p, uint64_t order) {
    PrimeField f;
    f.p = p;
    uint64_t inv = p;  // Newton's iteration for p⁻¹ mod 2^64 (p odd)
    // Starting from p is already correct to 3 bits, since p² ≡ 1 (mod 8) for odd p. Each step
    // doubles the correct bits, 3→6→12→24→48→96, which covers 64 bits.
    for (int i = 0; i < 6; ++i) inv *= 2 - p * inv;
    f.neg_pinv = 0 - inv;
    uint64_t r1 = static_cast<uint64_t>((static_cast<u128>(1) << 64) % p);
    f.one = r1;
    f.r2 = mulmod(r1, r1, p);
    // A root of order exactly `order`: r^(order/q) != 1 for every prime q dividing it.
    const std::vector<uint64_t> qs = prime_factors(order);
    for (uint64_t a = 2;; ++a) {
        // Since a^(p−1) = 1, r has an order dividing `order`. For example, for 480 = 2^5·3·5 the
        // test checks r^240, r^160 and r^96.
        uint64_t r = powmod(a, (p - 1) / order, p);
        bool primitive = true;
        for (uint64_t q : qs) primitive = primitive && powmod(r, order / q, p) != 1;
        if (primitive) {
            f.root = f.from_plain(r);
            return f;
        }
    }
}

struct Fields {
    std::mutex mu;
    std::deque<PrimeField> list;  // stable addresses as it grows
    std::atomic<size_t> ready{0};
    uint64_t order = ROOT_ORDER_LCM;
    uint64_t next = 0;            // the next candidate, ≡ 1 (mod order)
    bool exhausted = false;
};

Fields &fields() {
    static Fields f;
    return f;
}

// The l-th field of `f`, searching further down from 2^62 as needed;
// nullptr when the candidates above 2^61 run out first.
const PrimeField *field_of(Fields &f, size_t l) {
    check_index(l, PRIME_COUNT);
    // The acquire load pairs with the release store below, so any entry counted as ready is fully
    // built.
    if (l < f.ready.load(std::memory_order_acquire)) return &f.list[l];
    std::lock_guard<std::mutex> lock(f.mu);
    // The largest value ≡ 1 (mod order) that is at most 2^62.
    if (f.next == 0) f.next = ((uint64_t{1} << 62) - 1) / f.order * f.order + 1;
    while (f.list.size() <= l && !f.exhausted) {
        uint64_t c = f.next;
        // Sets exhausted once the next candidate, c − order, would not exceed 2^61; this c itself
        // is still tried.
        if (c <= (uint64_t{1} << PRIME_BITS) + f.order) f.exhausted = true;
        f.next -= f.order;
        if (c > (uint64_t{1} << PRIME_BITS) && is_prime(c)) f.list.push_back(make_field(c, f.order));
    }
    f.ready.store(f.list.size(), std::memory_order_release);
    return l < f.list.size() ? &f.list[l] : nullptr;
}

}  // namespace

uint64_t PrimeField::pow(uint64_t a, uint64_t e) const {
    uint64_t r = one;
    for (; e; e >>= 1, a = mul(a, a))
        if (e & 1) r = mul(r, a);
    return r;
}

const PrimeField &prime_field(size_t l) {
    const PrimeField *f = field_of(fields(), l);
    if (!f) fatal("exact arithmetic ran out of primes");
    return *f;
}

const PrimeField *prime_field_for(uint64_t order, size_t l) {
    if (order == 0 || order > (uint64_t{1} << 32)) return nullptr;
    // Order 480 reuses prime_field's shared table, which calls fatal instead of returning nullptr
    // when primes run out.
    if (order == ROOT_ORDER_LCM) return &prime_field(l);
    static std::mutex mu;
    static std::map<uint64_t, std::unique_ptr<Fields>> by_order;
    Fields *f;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Each order's table is created once. The unique_ptr keeps its address fixed while the map
        // grows, so the table can still be used after the map lock is released.
        std::unique_ptr<Fields> &slot = by_order[order];
        if (!slot) {
            slot = std::make_unique<Fields>();
            slot->order = order;
        }
        f = slot.get();
    }
    // The search runs under that table's own mutex, so lookups for different orders do not block
    // each other.
    return field_of(*f, l);
}

}  // namespace larkspan::exact

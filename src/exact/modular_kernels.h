// Gate applications on a matrix over a prime field, shared by the exact
// engines. The matrix is one array of 2^n columns of 2^n rows, entry
// (row r, column c) at c·2^n + r, so a gate on qubit q pairs the entries
// whose index differs in bit q; a gate G is applied as M ← G·M.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "exact/modular.h"

namespace larkspan::exact::detail {

inline size_t insert_zero(size_t x, unsigned pos) {
    return ((x >> pos) << (pos + 1)) | (x & ((size_t{1} << pos) - 1));
}

// √2·h: the entries ±1.
inline void apply_hadamard(const PrimeField &F, uint64_t *M, size_t size, unsigned q) {
    const size_t bit = size_t{1} << q;
    for (size_t hi = 0; hi < size; hi += 2 * bit)
        for (size_t i0 = hi; i0 < hi + bit; ++i0) {
            uint64_t a = M[i0], b = M[i0 + bit];
            M[i0] = F.add(a, b);
            M[i0 + bit] = F.sub(a, b);
        }
}

// A one-qubit monomial gate: column l's entry f[l] in row row[l]; `flip`
// when the rows are exchanged. A factor equal to one is skipped.
inline void apply_monomial1(const PrimeField &F, uint64_t *M, size_t size, unsigned q, const uint64_t f[2],
                            bool flip) {
    const size_t bit = size_t{1} << q;
    const bool s0 = f[0] != F.one, s1 = f[1] != F.one;
    for (size_t hi = 0; hi < size; hi += 2 * bit)
        for (size_t i0 = hi; i0 < hi + bit; ++i0) {
            uint64_t a = M[i0], b = M[i0 + bit];
            if (s0) a = F.mul(a, f[0]);
            if (s1) b = F.mul(b, f[1]);
            if (flip) std::swap(a, b);
            M[i0] = a;
            M[i0 + bit] = b;
        }
}

// A two-qubit monomial gate on (q0, q1), local index bit 1 = q0: column l's
// entry f[l] goes to row row[l].
inline void apply_monomial2(const PrimeField &F, uint64_t *M, size_t size, unsigned q0, unsigned q1,
                            const uint8_t row[4], const uint64_t f[4]) {
    const size_t ba = size_t{1} << q0, bb = size_t{1} << q1;
    const unsigned lo = std::min(q0, q1), hi = std::max(q0, q1);
    bool scale[4];
    for (int l = 0; l < 4; ++l) scale[l] = f[l] != F.one;
    for (size_t base = 0; base < size / 4; ++base) {
        size_t i = insert_zero(insert_zero(base, lo), hi);
        size_t idx[4] = {i, i | bb, i | ba, i | ba | bb};
        uint64_t v[4];
        for (int l = 0; l < 4; ++l) v[l] = scale[l] ? F.mul(M[idx[l]], f[l]) : M[idx[l]];
        for (int l = 0; l < 4; ++l) M[idx[row[l]]] = v[l];
    }
}

// A dense one-qubit gate [[g0, g1], [g2, g3]] (row by row).
inline void apply_dense1(const PrimeField &F, uint64_t *M, size_t size, unsigned q, const uint64_t g[4]) {
    const size_t bit = size_t{1} << q;
    for (size_t hi = 0; hi < size; hi += 2 * bit)
        for (size_t i0 = hi; i0 < hi + bit; ++i0) {
            uint64_t a = M[i0], b = M[i0 + bit];
            M[i0] = F.add(F.mul(g[0], a), F.mul(g[1], b));
            M[i0 + bit] = F.add(F.mul(g[2], a), F.mul(g[3], b));
        }
}

}  // namespace larkspan::exact::detail

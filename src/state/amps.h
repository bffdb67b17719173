// The operations of StateVec on bare arrays of amplitudes, for the
// evaluator's hot loops. LEN = 2^n fixes the length at compile time (the
// loops unroll for the small qubit counts the search runs); LEN = 0 reads it
// from `len`. Every form does the same arithmetic in the same order as the
// StateVec members, which use the LEN = 0 forms, so results are the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "groups/permutation.h"
#include "qreal.h"
#include "utils/siphash.h"

namespace larkspan::amps {

template <size_t LEN>
constexpr size_t length(size_t len) {
    return LEN ? LEN : len;
}

inline bool amplitude_near_zero(const double *re, const double *im, size_t i) {
    return near_zero(re[i]) && near_zero(im[i]);
}

// Turns reference amplitude z real and positive, keeping the norm; sets
// im[0] to exactly 0.
template <size_t LEN = 0>
inline void rotate_by_reference(double *re, double *im, size_t len, double zr, double zi) {
    double m = zr * zr + zi * zi;
    double sq = std::sqrt(m);
    double fr = (zr / m) * sq, fi = (-zi / m) * sq;
    for (size_t i = 0, n = length<LEN>(len); i < n; ++i) {
        double r = re[i], m_i = im[i];
        re[i] = fr * r - fi * m_i;
        im[i] = fr * m_i + fi * r;
    }
    im[0] = 0.0;
}

// StateVec::normalize_arg when amplitude 0 or the last one is not near zero,
// returning true; otherwise false, leaving the arrays untouched (the caller
// takes the full path, which may need the sum or a k-th root).
template <size_t LEN = 0>
inline bool normalize_arg_direct(double *re, double *im, size_t len) {
    size_t n = length<LEN>(len);
    if (!amplitude_near_zero(re, im, 0)) {
        rotate_by_reference<LEN>(re, im, n, re[0], im[0]);
        return true;
    }
    if (!amplitude_near_zero(re, im, n - 1)) {
        rotate_by_reference<LEN>(re, im, n, re[n - 1], im[n - 1]);
        return true;
    }
    return false;
}

// dst = src relabelled by `perm` (qubit k becomes perm[k]) on NQ qubits
// (NQ = 0: `nqubits`).
template <size_t NQ = 0, class T>
inline void assign_permuted(T *dre, T *dim, const T *re, const T *im, size_t nqubits, Permut32 perm) {
    size_t n = NQ ? NQ : nqubits;
    // Target index of i, updated incrementally: going from i-1 to i clears
    // bits 0..t-1 and sets bit t (t = ctz(i)), so only their images change.
    size_t image[PERMUT_MAX_LEN], below[PERMUT_MAX_LEN + 1];
    below[0] = 0;
    for (size_t k = 0; k < n; ++k) {
        image[k] = size_t{1} << perm.get(static_cast<unsigned>(k));
        below[k + 1] = below[k] | image[k];
    }
    dre[0] = re[0];
    dim[0] = im[0];
    size_t j = 0;
    for (size_t i = 1, len = size_t{1} << n; i < len; ++i) {
        unsigned t = static_cast<unsigned>(__builtin_ctzll(i));
        j = (j & ~below[t]) | image[t];
        dre[j] = re[i];
        dim[j] = im[i];
    }
}

// StateVec::compare of two states of equal length.
template <size_t LEN = 0>
inline int compare(const double *are, const double *aim, const double *bre, const double *bim, size_t len) {
    size_t n = length<LEN>(len);
    for (size_t i = 0; i < n; ++i)
        if (int c = qreal_cmp(are[i], bre[i])) return c;
    for (size_t i = 0; i < n; ++i)
        if (int c = qreal_cmp(aim[i], bim[i])) return c;
    return 0;
}

// siphash13 of the words of StateVec::hash_value's byte stream.
inline uint64_t hash_words(const uint64_t *words, size_t n) { return siphash13_words(words, n); }

// The grid values (percision_repr as unsigned words, the Qreal order) of
// LEN amplitudes: what comparisons, orderings and hashes read.
template <size_t LEN>
inline void quantize(uint64_t *qre, uint64_t *qim, const double *re, const double *im) {
    for (size_t i = 0; i < LEN; ++i) qre[i] = static_cast<uint64_t>(percision_repr(re[i]));
    for (size_t i = 0; i < LEN; ++i) qim[i] = static_cast<uint64_t>(percision_repr(im[i]));
}

// compare<LEN> on grid values.
template <size_t LEN>
inline int compare_quantized(const uint64_t *are, const uint64_t *aim, const uint64_t *bre, const uint64_t *bim) {
    for (size_t i = 0; i < LEN; ++i)
        if (are[i] != bre[i]) return are[i] < bre[i] ? -1 : 1;
    for (size_t i = 0; i < LEN; ++i)
        if (aim[i] != bim[i]) return aim[i] < bim[i] ? -1 : 1;
    return 0;
}

// hash_fixed<LEN> of amplitudes given by their grid values.
template <size_t LEN>
inline uint64_t hash_quantized(const uint64_t *qre, const uint64_t *qim) {
    static_assert(LEN > 0);
    uint64_t w[2 * LEN + 1];
    uint64_t prev = static_cast<uint64_t>(static_cast<uint32_t>(LEN));
    for (size_t i = 0; i < LEN; ++i) {
        w[i] = prev | (qre[i] << 32);
        prev = qre[i] >> 32;
    }
    w[LEN] = prev | (static_cast<uint64_t>(static_cast<uint32_t>(LEN)) << 32);
    for (size_t i = 0; i < LEN; ++i) w[LEN + 1 + i] = qim[i];
    return hash_words(w, 2 * LEN + 1);
}

// StateVec::hash_value of these amplitudes. The byte stream: u32 length, the
// re grid values, u32 length, the im grid values. The first length shifts
// the re words by four bytes; the second realigns the stream for the im words.
template <size_t LEN>
inline uint64_t hash_fixed(const double *re, const double *im) {
    static_assert(LEN > 0);
    uint64_t w[2 * LEN + 1];
    uint64_t prev = static_cast<uint64_t>(static_cast<uint32_t>(LEN));
    for (size_t i = 0; i < LEN; ++i) {
        uint64_t q = static_cast<uint64_t>(percision_repr(re[i]));
        w[i] = prev | (q << 32);
        prev = q >> 32;
    }
    w[LEN] = prev | (static_cast<uint64_t>(static_cast<uint32_t>(LEN)) << 32);
    for (size_t i = 0; i < LEN; ++i) w[LEN + 1 + i] = static_cast<uint64_t>(percision_repr(im[i]));
    return hash_words(w, 2 * LEN + 1);
}

uint64_t hash(const double *re, const double *im, size_t len);

}  // namespace larkspan::amps

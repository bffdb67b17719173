/*
 * Out-of-line parts of Permut32: the fatal reporters called by the inline header code, the table
 * of every permutation per length built on first use, validation of a stored raw word, the
 * closed-range check and the text form.
 */
#include "groups/permutation.h"

#include <string>

#include "utils/fatal.h"

namespace larkspan {

namespace detail {
void permut_fatal_len() { fatal("Permutation length must be less than or equal to 8"); }
void permut_fatal_value() { fatal("Permutation values must be less than 8"); }
void permut_fatal_unique() { fatal("Permutation values must be unique"); }
void permut_fatal_idx() { fatal("assertion failed: idx < 8"); }
void permut_fatal_same_len() { fatal("assertion failed: self.len() == other.len()"); }
}  // namespace detail

namespace {

// Iterative Heap's algorithm. The order matters beyond this file: wherever
// several candidates tie, the first one in its row wins.
std::vector<Permut32> heap_permutations(unsigned n) {
    // c[k] counts the swaps made at level k: an even k swaps arr[c[k]] with arr[k+1], and an odd k
    // swaps arr[0]. Each swap emits one new permutation, giving n! rows with the identity first; n
    // of 0 or 1 emits just one. For n 3 the row starts (0 1 2), (1 0 2), (2 0 1).
    std::vector<Permut32> out;
    uint8_t arr[PERMUT_MAX_LEN];
    unsigned c[PERMUT_MAX_LEN] = {};
    for (unsigned i = 0; i < n; ++i) arr[i] = static_cast<uint8_t>(i);
    auto emit = [&] { out.push_back(Permut32::from_iter_unchecked(std::span<const uint8_t>(arr, n))); };
    emit();
    unsigned k = 0;
    while (k + 1 < n) {
        if (c[k] <= k) {
            unsigned j = (k % 2 == 0) ? c[k] : 0;
            std::swap(arr[j], arr[k + 1]);
            ++c[k];
            k = 0;
            emit();
        } else {
            c[k] = 0;
            ++k;
        }
    }
    return out;
}

// Nine rows; the longest holds 8! = 40320 entries.
struct AllRows {
    std::vector<Permut32> rows[PERMUT_MAX_LEN + 1];
    AllRows() {
        for (unsigned n = 0; n <= PERMUT_MAX_LEN; ++n) rows[n] = heap_permutations(n);
    }
};

}  // namespace

const std::vector<Permut32> &Permut32::all(size_t n) {
    check_index(n, PERMUT_MAX_LEN + 1);
    // Function-local static: built once, concurrent first callers wait.
    static const AllRows table;
    return table.rows[n];
}

Permut32 Permut32::from_raw(uint32_t raw) {
    Permut32 p(raw);
    // seen must equal exactly the bits 0..len-1; for example, length 2 with (1 0) gives 0b11. The
    // shrink test requires the entry bits past the length to be zero, so equal permutations have
    // equal raw words, which == and hashing compare directly.
    bool ok = (raw >> 28) == 0 && p.len() <= PERMUT_MAX_LEN;
    if (ok) {
        unsigned seen = 0;
        for (unsigned i = 0; i < p.len(); ++i) seen |= 1u << p.get(i);
        ok = seen == (1u << p.len()) - 1 && p == p.shrink(p.len());
    }
    if (!ok)
        throw InvalidValue("invalid permutation word " + std::to_string(raw) +
                           ": not a permutation of at most 8 qubits");
    return p;
}

void Permut32::check_closed() const {
    for (unsigned i = 0; i < len(); ++i)
        if (get(i) >= len())
            fatal("Permutation of length " + std::to_string(len()) + " must hold the values 0 to " +
                  std::to_string(len() - 1) + ", got " + str());
}

std::string Permut32::str() const {
    std::string s = "(";
    for (unsigned i = 0, n = len(); i < n; ++i) {
        if (i) s += ' ';
        // A single character suffices because entries are below 8.
        s += static_cast<char>('0' + get(i));
    }
    s += ')';
    return s;
}

std::ostream &operator<<(std::ostream &os, Permut32 p) { return os << p.str(); }

}  // namespace larkspan

/*
 * A circuit is an instruction list followed by a trailing qubit permutation. Most transformations
 * build new instructions and a new permutation, then pass them through make, which checks that the
 * permutation is closed and covers every qubit used. Moving instructions across the permutation
 * relabels them by it or by its inverse. The canonical forms strip swaps and unused width, try
 * every relabelling, and keep the smallest result under the ordering at the end. The *_into and
 * in-place helpers write into caller-owned circuits, so the search reuses buffers.
 */
#include "identity/circuit.h"

#include <algorithm>

#include "circ/gate.h"
#include "utils/fatal.h"
#include "utils/siphash.h"

namespace larkspan {

namespace {

// Relabelling table for a permutation: qubit q -> p.at(q). The at() check
// stays, so a qubit index of 8 or more fails as it would one at a time.
inline Instr32 relabel(Instr32 i, Permut32 p) { return i.apply_permutation(p); }

}  // namespace

int largest_qubit_used(const std::vector<Instr32> &instrs) {
    return static_cast<int>(qubit_bound(instrs)) - 1;
}

// Example: an instruction on qubit 3 needs a permutation of length 4 or more; a circuit using no
// qubits accepts any closed permutation.
Circ Circ::make(std::vector<Instr32> instrs, Permut32 perm) {
    perm.check_closed();
    int m = largest_qubit_used(instrs);
    if (m >= 0 && m >= static_cast<int>(perm.len()))
        fatal("Permutation length must be greater than the max qubit index.");
    Circ c;
    c.instrs = std::move(instrs);
    c.perm = perm;
    return c;
}

Circ Circ::new_no_perm(std::vector<Instr32> instrs) {
    int m = largest_qubit_used(instrs);
    Permut32 perm = m < 0 ? Permut32() : Permut32::identity(static_cast<size_t>(m) + 1);
    Circ c;
    c.instrs = std::move(instrs);
    c.perm = perm;
    return c;
}

// ---------------------------------------------------------------- transformations

Instr32 Circ::cyclic_at(int64_t idx) const {
    auto n = static_cast<int64_t>(len());
    if (n == 0) fatal("attempt to calculate the remainder with a divisor of zero");
    int64_t r = idx % n;
    // Wraps negative indices from the end: idx -1 with 5 instructions gives r 4, the last one.
    if (r < 0) r += n;
    return instrs[static_cast<size_t>(r)];
}

Circ Circ::permut(Permut32 p) const {
    p.check_closed();
    Circ out;
    permut_into(instrs, perm, p, out);
    return make(std::move(out.instrs), out.perm);
}

// Both permutations are first extended to a common length, then the instructions are relabelled by
// q and the permutation is conjugated. Example: s (1 0 2) with q (0 2 1) gives (2 1 0), so the
// swap of qubits 0 and 1 becomes a swap of 0 and 2, matching the relabelling of 1 to 2.
void Circ::permut_into(std::span<const Instr32> instrs, Permut32 perm, Permut32 p, Circ &out) {
    auto [s, q] = perm.coordinate_permute(p);
    out.instrs.resize(instrs.size());
    for (size_t k = 0; k < instrs.size(); ++k) out.instrs[k] = relabel(instrs[k], q);
    out.perm = q * s * q.inv();
}

Circ Circ::rotate(int64_t n) const {
    size_t len = instrs.size();
    size_t start;
    if (n >= 0) {
        start = static_cast<size_t>(n);
    } else {
        // Negative n counts from the end; beyond -len the start wraps past the length.
        start = len + static_cast<size_t>(n);
    }
    if (start > len)
        fatal("range start index " + std::to_string(start) + " out of range for slice of length " +
              std::to_string(len));
    Circ out;
    if (n >= 0) {
        rotate_into(*this, start, out);
    } else {
        // The last -n gates move in front of the circuit: past the permutation.
        out.instrs.reserve(len);
        // These are relabelled by perm, whereas rotate_into relabels instructions moved the other
        // way by its inverse.
        for (size_t k = start; k < len; ++k) out.instrs.push_back(relabel(instrs[k], perm));
        for (size_t k = 0; k < start; ++k) out.instrs.push_back(instrs[k]);
    }
    return make(std::move(out.instrs), perm);
}

// n must not exceed the instruction count; rotate checks this first. With perm (1 0), an
// instruction on qubit 0 moved to the end ends up on qubit 1.
void Circ::rotate_into(const Circ &src, size_t n, Circ &out) {
    size_t len = src.instrs.size();
    out.instrs.resize(len);
    out.perm = src.perm;
    Permut32 inv = src.perm.inv();
    std::copy(src.instrs.begin() + static_cast<ptrdiff_t>(n), src.instrs.end(), out.instrs.begin());
    for (size_t k = 0; k < n; ++k) out.instrs[len - n + k] = relabel(src.instrs[k], inv);
}

Circ Circ::inverse() const {
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    // Reverses the order, relabels each instruction's adjoint by perm, and inverts the
    // permutation.
    for (auto it = instrs.rbegin(); it != instrs.rend(); ++it) out.push_back(relabel(it->adjoint(), perm));
    return make(std::move(out), perm.inv());
}

Circ operator+(const Circ &a, const Circ &b) {
    auto [pa, pb] = a.perm.coordinate_permute(b.perm);
    Permut32 pa_inv = pa.inv();
    std::vector<Instr32> out;
    out.reserve(a.instrs.size() + b.instrs.size());
    out.insert(out.end(), a.instrs.begin(), a.instrs.end());
    // b's instructions run after a's permutation, so they are relabelled by its inverse; pb * pa
    // applies pa first.
    for (Instr32 i : b.instrs) out.push_back(relabel(i, pa_inv));
    return Circ::make(std::move(out), pb * pa);
}

Circ Circ::remove_swaps() const {
    size_t n = perm.len();
    // map[q] is the qubit now holding what started on q; only the first perm.len() slots, at most
    // 8, are used.
    uint8_t map[16];
    for (size_t q = 0; q < n; ++q) map[q] = static_cast<uint8_t>(q);
    auto slot = [&](uint8_t q) -> uint8_t & {
        check_index(q, n);
        return map[q];
    };
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    for (Instr32 i : instrs) {
        if (i.gate == gates::SWAP) {
            if (i.qargs.len() != 2) fatal("Index out of bounds");
            // The SWAP is dropped; later instructions read their qubits through map, and perm *
            // m.inv() absorbs it. Example: SWAP(0,1) then a gate on qubit 0, with the identity of
            // length 2, gives that gate on qubit 1 and permutation (1 0).
            std::swap(slot(i.qargs.q[0]), slot(i.qargs.q[1]));
            continue;
        }
        Instr32 r = i;
        for (size_t k = 0; k < i.qargs.len(); ++k) r.qargs.q[k] = slot(i.qargs.q[k]);
        out.push_back(r);
    }
    Permut32 m = Permut32::from_iter_unchecked(std::span<const uint8_t>(map, n));
    return make(std::move(out), perm * m.inv());
}

std::vector<uint8_t> Circ::affected_qubits() const {
    std::vector<uint8_t> out;
    for (Instr32 i : instrs)
        for (uint8_t q : i.qargs) out.push_back(q);
    for (size_t q = 0; q < perm.len(); ++q)
        if (perm.at(q) != q) out.push_back(static_cast<uint8_t>(q));
    return out;
}

void Circ::compact_qubits_in_place() {
    // An empty instruction list keeps its permutation untouched.
    if (instrs.empty()) return;
    int m = largest_qubit_used(instrs);
    size_t n = perm.len();
    for (size_t q = n; q-- > 0;)
        if (perm.at(q) != q) {
            m = std::max(m, static_cast<int>(q));
            break;
        }
    // m is the larger of the highest qubit used and the highest moved position. Example: perm (1 0
    // 2 3) with instructions on qubits 0 and 1 gives m 1 and shrinks perm to (1 0). The head is a
    // permutation of 0..m because perm is closed and fixes every higher position.
    if (m < 0 || static_cast<size_t>(m) + 1 >= n) return;
    uint8_t head[8];
    for (int q = 0; q <= m; ++q) head[q] = perm.get(static_cast<unsigned>(q));
    perm = Permut32::from_iter(std::span<const uint8_t>(head, static_cast<size_t>(m) + 1));
}

Circ Circ::compact_qubits() const {
    Circ c = *this;
    c.compact_qubits_in_place();
    return c;
}

void Circ::reorder_instrs_in_place() {
    // Insertion sort that moves an instruction only past neighbours on other qubits.
    for (size_t i = 1; i < instrs.size(); ++i) {
        for (size_t j = i; j >= 1; --j) {
            Instr32 a = instrs[j - 1], b = instrs[j];
            // Stops at the first neighbour that shares a qubit or is not larger, so instructions
            // on a common qubit keep their relative order.
            if (!a.disjoint(b) || !(b < a)) break;
            instrs[j - 1] = b;
            instrs[j] = a;
        }
    }
}

Circ Circ::reorder_instrs() const {
    Circ c = *this;
    c.reorder_instrs_in_place();
    return c;
}

std::vector<Instr32> Circ::instrs_with_swaps() const {
    std::vector<Instr32> out = instrs;
    // Only the returned list gains the swaps; perm itself is unchanged.
    for (SwapPair s : perm.generate_swaps()) out.push_back(Instr32(gates::SWAP, s.a, s.b));
    return out;
}

// ---------------------------------------------------------------- canonical forms

namespace {

// Compacting first shrinks the permutation length, and with it the number of relabellings tried:
// its factorial, at most 40320.
Circ canonical_base(const Circ &c) { return c.compact_qubits().remove_swaps(); }

// One relabelled candidate, left in `cand`.
inline void make_candidate(const Circ &base, Permut32 p, Circ &cand) {
    Circ::permut_into(base.instrs, base.perm, p, cand);
    cand.reorder_instrs_in_place();
    cand.compact_qubits_in_place();
}

}  // namespace

Circ Circ::representative() const {
    Circ base = canonical_base(*this);
    if (base.is_empty()) return base;
    Circ best, cand;
    best.instrs.reserve(base.len());
    cand.instrs.reserve(base.len());
    bool have = false;
    for (Permut32 p : Permut32::all(base.perm.len())) {
        make_candidate(base, p, cand);
        // Strict less keeps the first of equal candidates in the Heap order of Permut32::all.
        if (!have || cand < best) {
            std::swap(best, cand);
            have = true;
        }
    }
    return best;
}

std::pair<Circ, Permut32> Circ::representative_with_perm() const {
    Circ base = canonical_base(*this);
    if (base.is_empty()) return {std::move(base), Permut32()};
    Circ best, cand;
    best.instrs.reserve(base.len());
    cand.instrs.reserve(base.len());
    Permut32 best_p;
    bool have = false;
    for (Permut32 p : Permut32::all(base.perm.len())) {
        make_candidate(base, p, cand);
        auto c = have ? cand <=> best : std::strong_ordering::less;
        // Ties go to the smaller raw word of p. The returned permutation relabels the compacted,
        // swap-free base, not *this.
        if (c < 0 || (c == 0 && p.raw < best_p.raw)) {
            std::swap(best, cand);
            best_p = p;
            have = true;
        }
    }
    return {std::move(best), best_p};
}

// ---------------------------------------------------------------- values

std::strong_ordering operator<=>(const Circ &a, const Circ &b) {
    // A shorter circuit always orders first; equal lengths compare instructions by order_key, then
    // the permutation's raw word.
    if (auto c = a.instrs.size() <=> b.instrs.size(); c != 0) return c;
    for (size_t k = 0; k < a.instrs.size(); ++k)
        if (auto c = a.instrs[k].order_key() <=> b.instrs[k].order_key(); c != 0) return c;
    return a.perm.raw <=> b.perm.raw;
}

uint64_t Circ::hash_value() const {
    SipHasher13 h;
    h.write_u32(static_cast<uint32_t>(instrs.size()));
    for (Instr32 i : instrs) i.hash_into(h);
    h.write_u32(perm.raw);
    return h.finish();
}

std::string Circ::str() const {
    std::string s = "Circuit { ";
    for (Instr32 i : instrs) {
        s += i.str();
        s += ' ';
    }
    s += perm.str();
    s += " }";
    return s;
}

std::string Circ::debug() const {
    std::string s = "Circ { instrs: [";
    for (size_t k = 0; k < instrs.size(); ++k) {
        if (k) s += ", ";
        s += instrs[k].str();
    }
    s += "], perm: ";
    s += perm.str();
    s += " }";
    return s;
}

}  // namespace larkspan

#include "identity/idcircuit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "circ/gate.h"
#include "state/state_vec.h"
#include "utils/fatal.h"
#include "utils/pool.h"
#include "utils/random.h"

namespace larkspan {

// ---------------------------------------------------------------- identity circuits

IdentityCirc IdentityCirc::checked(Circ c) {
    IdentityCirc id = unchecked(std::move(c));
    id.check();
    return id;
}

IdentityCirc IdentityCirc::unchecked(Circ c) {
    IdentityCirc id;
    id.circ = std::move(c);
    return id;
}

std::string IdentityCirc::str() const {
    std::string s = circ.str();
    return "Identity" + s.substr(sizeof("Circuit") - 1);
}

std::string IdentityCirc::debug() const { return "IdentityCirc(" + circ.debug() + ")"; }

// Runs the first half of the gates forwards and the second half backwards
// from the permuted state; for an identity both meet in the middle. A fresh
// random state every call: repeated checks test different inputs.
namespace {

// (forward half, backward half) from one fresh random state; equal for an identity.
std::pair<StateVec, StateVec> meet_in_the_middle(const Circ &circ) {
    const std::vector<Instr32> &instrs = circ.instrs;
    size_t half = instrs.size() / 2;
    Rng rng = Rng::from_os();
    StateVec a = StateVec::from_random(rng, circ.perm.len());
    StateVec b = a.clone();
    for (size_t i = 0; i < half; ++i) a.apply(instrs[i]);
    a.normalize_arg();
    b.apply_permutation(circ.perm.inv());
    for (size_t i = instrs.size(); i-- > half;) b.apply(instrs[i].adjoint());
    b.normalize_arg();
    return {std::move(a), std::move(b)};
}

}  // namespace

bool IdentityCirc::check() const {
    auto [a, b] = meet_in_the_middle(circ);
    if (!a.loose_eq(b))
        fatal("IdentityCirc: circuit is not identity " + circ.str() + " " + a.str() + " " + b.str());
    return true;
}

bool IdentityCirc::holds() const {
    auto [a, b] = meet_in_the_middle(circ);
    return a.loose_eq(b);
}

namespace {

// Fails exactly as rotating the circuit would: relabelling the instructions in
// [lo, hi) checks their qubits against 8, then the rebuilt circuit checks every
// qubit against the permutation's length.
void check_rotatable(const Circ &c, size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k)
        for (uint8_t q : c.instrs[k].qargs) (void)c.perm.at(q);
    int m = largest_qubit_used(c.instrs);
    if (m >= 0 && m >= static_cast<int>(c.perm.len()))
        fatal("Permutation length must be greater than the max qubit index.");
}

// The slot of `slots` that qubit x of a neighbour continues, if any.
inline int slot_of(Instr32 target, const WireSlots &slots, uint8_t x) {
    if (x == target.qargs.q[0]) return 0;
    if (slots.n == 2 && x == target.qargs.q[1]) return 1;
    return -1;
}

inline bool fill(WireSlots &slots, Instr32 target, Instr32 neighbour, size_t value) {
    for (uint8_t x : neighbour.qargs) {
        int s = slot_of(target, slots, x);
        if (s >= 0 && slots.v[s] == WireSlots::UNSET) slots.v[s] = value;
    }
    return slots.n == 0 || (slots.v[0] != WireSlots::UNSET && (slots.n == 1 || slots.v[1] != WireSlots::UNSET));
}

std::string slots_debug(const WireSlots &s) {
    std::string out = "[";
    for (uint8_t k = 0; k < s.n; ++k) {
        if (k) out += ", ";
        out += std::to_string(s.v[k]);
    }
    return out + "]";
}

}  // namespace

// Walks the cycle after g without building the rotated circuit: the gates
// 0..g come around behind the permutation, so they are read relabelled by its
// inverse.
WireSlots IdentityCirc::forward_slots(size_t g) const {
    size_t len = circ.len();
    check_index(g, len);
    check_rotatable(circ, 0, g + 1);
    Instr32 target = circ.instrs[g];
    WireSlots slots;
    slots.n = static_cast<uint8_t>(target.qargs.len());
    Permut32 inv = circ.perm.inv();
    bool done = slots.n == 0;
    for (size_t p = 0; p < len && !done; ++p) {
        size_t idx = (g + 1 + p) % len;
        Instr32 ins = circ.instrs[idx];
        if (idx <= g) ins = ins.apply_permutation(inv);
        done = fill(slots, target, ins, idx);
    }
    if (!done) fatal(slots_debug(slots) + " " + str());
    return slots;
}

// The mirror image: the gates g..L-1 come around in front of the circuit,
// read relabelled by the permutation, and the cycle is walked backwards.
WireSlots IdentityCirc::backward_slots(size_t g) const {
    size_t len = circ.len();
    check_index(g, len);
    check_rotatable(circ, g, len);
    Instr32 target = circ.instrs[g];
    WireSlots slots;
    slots.n = static_cast<uint8_t>(target.qargs.len());
    bool done = slots.n == 0;
    for (size_t p = len; p-- > 0 && !done;) {
        size_t idx = (g + p) % len;
        Instr32 ins = circ.instrs[idx];
        if (idx >= g) ins = ins.apply_permutation(circ.perm);
        done = fill(slots, target, ins, idx);
    }
    if (!done)
        fatal("a " + std::to_string(g) + " " +
              circ.rotate(static_cast<int64_t>(g) - static_cast<int64_t>(len)).debug() + " " + str());
    return slots;
}

// ---------------------------------------------------------------- rotate_representative

namespace {

// Canonicalisation works on instructions packed into one word each: the
// instruction order key above 8 bits of qubit mask, so that one unsigned
// comparison is the instruction order and one AND tells whether two
// instructions share a qubit.
inline uint64_t pack(Instr32 i) { return (static_cast<uint64_t>(i.order_key()) << 8) | i.arg_mask(); }
inline Instr32 unpack(uint64_t v) {
    auto key = static_cast<uint32_t>(v >> 8);
    return Instr32(Gate16(static_cast<uint16_t>(key)), static_cast<uint8_t>(key >> 24),
                   static_cast<uint8_t>(key >> 16));
}
// Whether a packed instruction acts on qubit 0 (its first or second qubit byte).
inline bool on_qubit0(uint64_t v) { return ((v >> 32) & 0xFF) == 0 || ((v >> 24) & 0xFF) == 0; }

inline unsigned first_qubit(uint64_t v) { return static_cast<unsigned>((v >> 32) & 0xFF); }

// reorder_instrs on packed instructions.
inline void reorder_packed(uint64_t *a, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        uint64_t x = a[i];
        size_t j = i;
        while (j > 0 && (a[j - 1] & x & 0xFF) == 0 && x < a[j - 1]) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = x;
    }
}

// The permutation compact_qubits leaves on a non-empty circuit whose
// instructions use qubits up to m (-1: none).
Permut32 compacted_perm(Permut32 perm, int m) {
    size_t n = perm.len();
    for (size_t q = n; q-- > 0;)
        if (perm.get(static_cast<unsigned>(q)) != q) {
            m = std::max(m, static_cast<int>(q));
            break;
        }
    if (m < 0 || static_cast<size_t>(m) + 1 >= n) return perm;
    uint8_t head[8];
    for (int q = 0; q <= m; ++q) head[q] = perm.get(static_cast<unsigned>(q));
    return Permut32::from_iter(std::span<const uint8_t>(head, static_cast<size_t>(m) + 1));
}

// Relabels by p without range checks: every qubit is below p's length.
inline Instr32 relabel_checked_before(Instr32 i, Permut32 p) {
    if (i.qargs.q[0] != QArgs16::ABSENT) {
        i.qargs.q[0] = p.get(i.qargs.q[0]);
        if (i.qargs.q[1] != QArgs16::ABSENT) i.qargs.q[1] = p.get(i.qargs.q[1]);
    }
    return i;
}

// The mask of qubits used, the largest one (-1: none), and whether any
// gate is a swap: one pass over the instructions.
struct QubitUse {
    unsigned mask = 0;
    int largest = -1;
    bool swaps = false;
};

inline QubitUse qubits_used(const std::vector<Instr32> &instrs) {
    QubitUse use;
    for (Instr32 i : instrs) {
        use.swaps = use.swaps || i.gate == gates::SWAP;
        for (uint8_t q : i.qargs) {
            use.largest = std::max(use.largest, static_cast<int>(q));
            if (q < 8) use.mask |= 1u << q;
        }
    }
    return use;
}

// The canonical circuit of rotate_representative, before any check.
//
// For each relabelling p the candidates are the rotations that start on a
// gate touching qubit 0, each reordered and compacted. Rotating moves gates
// past the permutation, which changes neither the largest qubit used nor the
// permutation, so all candidates of one p share their compacted permutation;
// only their instructions are built and compared, packed.
Circ rotate_canonical(const Circ &c) {
    // The base (compacted, swaps removed) is the circuit itself with a
    // compacted permutation when it holds no swaps and fits its permutation;
    // anything else takes the general path, with its checks and errors.
    QubitUse use = qubits_used(c.instrs);
    unsigned used = use.mask;
    int largest = use.largest;
    bool plain = largest < static_cast<int>(c.perm.len()) && !use.swaps;
    Circ general;
    const std::vector<Instr32> *src = &c.instrs;
    Permut32 base_perm;
    if (plain && !c.is_empty()) {
        base_perm = compacted_perm(c.perm, largest);
        base_perm.check_closed();
    } else {
        general = c.compact_qubits().remove_swaps();
        if (general.is_empty()) return general;
        src = &general.instrs;
        base_perm = general.perm;
        use = qubits_used(general.instrs);
        used = use.mask;
        largest = use.largest;
    }
    size_t len = src->size();
    const std::vector<Permut32> &perms = Permut32::all(base_perm.len());
    // A candidate whose first gate has qubit 0 as its first qubit keeps that
    // gate first: whatever sorts before it in reordering must be disjoint
    // from it, so avoids qubit 0 and has a larger first qubit. Every other
    // candidate starts with a gate whose first qubit is not 0. So when some
    // candidate's first gate has first qubit 0, the smallest such gate is
    // the first gate of the result, and only candidates starting with it
    // need to be built.
    // The relabelled instructions of every p are kept for the second pass
    // where they fit in a few pages (up to 4 qubits in practice).
    thread_local std::vector<uint64_t> scratch;
    std::vector<uint64_t> &words = scratch;
    bool keep = perms.size() * len <= 4096;
    words.resize(3 * len + (keep ? perms.size() * len : len));
    uint64_t *dinv = words.data(), *cand = dinv + len, *best = cand + len, *relabelled = best + len;
    uint64_t lead = UINT64_MAX;
    for (size_t pi = 0; pi < perms.size(); ++pi) {
        uint64_t *d = relabelled + (keep ? pi * len : 0);
        for (size_t k = 0; k < len; ++k) {
            d[k] = pack(relabel_checked_before((*src)[k], perms[pi]));
            if (first_qubit(d[k]) == 0) lead = std::min(lead, d[k]);
        }
    }
    Permut32 best_perm;
    bool have = false;
    auto starts = [lead](uint64_t v) { return lead == UINT64_MAX ? on_qubit0(v) : v == lead; };
    for (size_t pi = 0; pi < perms.size(); ++pi) {
        Permut32 p = perms[pi];
        uint64_t *d = relabelled + (keep ? pi * len : 0);
        size_t last = len;  // the last candidate start, len: none
        for (size_t k = 0; k < len; ++k) {
            if (!keep) d[k] = pack(relabel_checked_before((*src)[k], p));
            if (starts(d[k])) last = k;
        }
        if (last == len) continue;
        Permut32 perm = p * base_perm * p.inv();
        Permut32 inv = perm.inv();
        // Only the gates before a candidate's start come around relabelled.
        for (size_t k = 0; k < last; ++k) dinv[k] = pack(relabel_checked_before(unpack(d[k]), inv));
        int m = -1;
        for (unsigned rest = used; rest; rest &= rest - 1)
            m = std::max(m, static_cast<int>(p.get(static_cast<unsigned>(std::countr_zero(rest)))));
        Permut32 cperm = compacted_perm(perm, m);
        for (size_t i = 0; i <= last; ++i) {
            if (!starts(d[i])) continue;
            std::copy(d + i, d + len, cand);
            std::copy(dinv, dinv + i, cand + (len - i));
            reorder_packed(cand, len);
            if (have) {
                auto order = std::lexicographical_compare_three_way(cand, cand + len, best, best + len);
                if (order > 0 || (order == 0 && cperm.raw >= best_perm.raw)) continue;
            }
            std::copy(cand, cand + len, best);
            best_perm = cperm;
            have = true;
        }
    }
    if (!have) fatal("rotate_representative: the circuit has instructions but none acts on a qubit");
    Circ out;
    out.instrs.resize(len);
    for (size_t k = 0; k < len; ++k) out.instrs[k] = unpack(best[k]);
    out.perm = best_perm;
    return out;
}

}  // namespace

IdentityCirc Circ::rotate_representative() const { return IdentityCirc::checked(rotate_canonical(*this)); }

IdentityCirc Circ::rotate_representative_unchecked() const {
    return IdentityCirc::unchecked(rotate_canonical(*this));
}

// ---------------------------------------------------------------- subcircuits

IdentitySubcircuit::IdentitySubcircuit(const IdentityCirc &c, std::vector<uint8_t> selected)
    : circuit(&c), gates(std::move(selected)) {
    if (gates.size() != c.len())
        fatal("a subcircuit selection needs one flag per instruction: got " + std::to_string(gates.size()) +
              " flags for " + std::to_string(c.len()) + " instructions");
}

IdentitySubcircuit IdentitySubcircuit::from_indices(const IdentityCirc &c, std::span<const uint8_t> indices) {
    std::vector<uint8_t> sel(c.len(), 0);
    for (uint8_t i : indices) {
        check_index(i, sel.size());
        sel[i] = 1;
    }
    return IdentitySubcircuit(c, std::move(sel));
}

bool IdentitySubcircuit::is_connected() const {
    size_t len = gates.size();
    size_t first = std::find(gates.begin(), gates.end(), 1) - gates.begin();
    if (first == len) return true;
    std::vector<uint8_t> visited(len, 0);
    std::vector<size_t> queue;
    queue.reserve(len);
    queue.push_back(first);
    visited[first] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
        size_t i = queue[head];
        auto visit = [&](const WireSlots &s) {
            for (size_t j : s)
                if (selected(j) && !visited[j]) {
                    visited[j] = 1;
                    queue.push_back(j);
                }
        };
        visit(circuit->forward_slots(i));
        visit(circuit->backward_slots(i));
    }
    for (size_t i = 0; i < len; ++i)
        if (selected(i) && !visited[i]) return false;
    return true;
}

template <class F>
void IdentitySubcircuit::for_each_port(bool forward, F &&f) const {
    for (size_t i = 0; i < gates.size(); ++i) {
        if (!selected(i)) continue;
        WireSlots s = forward ? circuit->forward_slots(i) : circuit->backward_slots(i);
        for (uint8_t k = 0; k < s.n; ++k) {
            size_t j = s.v[k];
            if (j == i || !selected(j)) f(Port{circuit->circ.instrs[i].qargs.q[k], i, k});
        }
    }
}

std::vector<Port> IdentitySubcircuit::inputs() const {
    std::vector<Port> out;
    for_each_port(false, [&](const Port &p) { out.push_back(p); });
    return out;
}

std::vector<Port> IdentitySubcircuit::outputs() const {
    std::vector<Port> out;
    for_each_port(true, [&](const Port &p) { out.push_back(p); });
    return out;
}

bool IdentitySubcircuit::is_convex() const {
    auto distinct = [&](bool forward) {
        std::array<uint64_t, 4> seen{};
        bool ok = true;
        for_each_port(forward, [&](const Port &p) {
            uint64_t bit = uint64_t{1} << (p.qubit & 63);
            uint64_t &word = seen[p.qubit >> 6];
            if (word & bit) ok = false;
            word |= bit;
        });
        return ok;
    };
    return distinct(false) && distinct(true);
}

namespace {

// In-place rotations of the working copy of a split; the same as Circ::rotate
// on a circuit that already satisfies the qubit invariant.
void rotate_left(Circ &c, std::vector<uint8_t> &sel, size_t n) {
    Permut32 inv = c.perm.inv();
    for (size_t k = 0; k < n; ++k) c.instrs[k] = c.instrs[k].apply_permutation(inv);
    std::rotate(c.instrs.begin(), c.instrs.begin() + static_cast<ptrdiff_t>(n), c.instrs.end());
    std::rotate(sel.begin(), sel.begin() + static_cast<ptrdiff_t>(n), sel.end());
}

void rotate_right(Circ &c, std::vector<uint8_t> &sel, size_t n) {
    size_t len = c.instrs.size();
    for (size_t k = len - n; k < len; ++k) c.instrs[k] = c.instrs[k].apply_permutation(c.perm);
    std::rotate(c.instrs.begin(), c.instrs.begin() + static_cast<ptrdiff_t>(len - n), c.instrs.end());
    std::rotate(sel.begin(), sel.begin() + static_cast<ptrdiff_t>(len - n), sel.end());
}

}  // namespace

std::optional<std::pair<Circ, Circ>> IdentitySubcircuit::split() const {
    size_t u = std::find(gates.begin(), gates.end(), 1) - gates.begin();
    if (u == gates.size()) return std::nullopt;
    Circ c = circuit->circ.rotate(static_cast<int64_t>(u));
    std::vector<uint8_t> sel = gates;
    std::rotate(sel.begin(), sel.begin() + static_cast<ptrdiff_t>(u), sel.end());
    // E as a vector: it never exceeds the circuit's length (< 20 in practice),
    // so inserting at the front is cheaper than a deque.
    std::vector<Instr32> extracted;
    extracted.reserve(c.len());
    uint8_t extracted_mask = 0;  // disjoint from every instruction of E <=> disjoint from the union
    auto any_selected = [&] { return std::find(sel.begin(), sel.end(), 1) != sel.end(); };

    bool back = false;
    while (!back && any_selected()) {
        size_t f = std::find(sel.begin(), sel.end(), 1) - sel.begin();
        if (f == 0) {
            extracted.push_back(c.instrs[0]);
            extracted_mask |= c.instrs[0].arg_mask();
            c.instrs.erase(c.instrs.begin());
            sel.erase(sel.begin());
        } else if (c.instrs[f - 1].disjoint(c.instrs[f])) {
            std::swap(c.instrs[f - 1], c.instrs[f]);
            std::swap(sel[f - 1], sel[f]);
        } else {
            uint8_t prefix = 0;
            for (size_t k = 0; k < f; ++k) prefix |= c.instrs[k].arg_mask();
            if (prefix & extracted_mask)
                back = true;
            else
                rotate_left(c, sel, f);
        }
    }
    while (any_selected()) {
        size_t l = sel.size() - 1 - static_cast<size_t>(std::find(sel.rbegin(), sel.rend(), 1) - sel.rbegin());
        size_t len = c.len();
        if (l == len - 1) {
            Instr32 moved = c.instrs.back().apply_permutation(c.perm);
            extracted.insert(extracted.begin(), moved);
            extracted_mask |= moved.arg_mask();
            c.instrs.pop_back();
            sel.pop_back();
        } else if (c.instrs[l].disjoint(c.instrs[l + 1])) {
            std::swap(c.instrs[l], c.instrs[l + 1]);
            std::swap(sel[l], sel[l + 1]);
        } else {
            uint8_t suffix = 0;
            for (size_t k = l + 1; k < len; ++k) suffix |= c.instrs[k].apply_permutation(c.perm).arg_mask();
            if (suffix & extracted_mask) return std::nullopt;
            rotate_right(c, sel, len - 1 - l);
        }
    }
    Circ piece = Circ::make(std::move(extracted), Permut32::identity(circuit->circ.perm.len()));
    return std::make_pair(std::move(piece), std::move(c));
}

// ---------------------------------------------------------------- COMBINATIONS

namespace {

// The largest selection size of a row: k = 0..n/2+1, none beyond n.
size_t max_selection(size_t n) { return std::min(n, n / 2 + 1); }

}  // namespace

std::vector<uint64_t> combinations_row(size_t n) {
    if (n >= COMBINATIONS_ROWS)
        fatal("index out of bounds: the len is " + std::to_string(COMBINATIONS_ROWS) + " but the index is " +
              std::to_string(n) + " (candidate selections are listed for identities of at most " +
              std::to_string(COMBINATIONS_ROWS - 1) + " instructions)");
    std::vector<uint64_t> row;
    size_t kmax = max_selection(n);
    for (size_t k = 0; k <= kmax; ++k) {
        // Lexicographic k-subsets: advance the rightmost index that can move.
        std::array<size_t, COMBINATIONS_ROWS> idx{};
        for (size_t t = 0; t < k; ++t) idx[t] = t;
        while (true) {
            uint64_t mask = 0;
            for (size_t t = 0; t < k; ++t) mask |= uint64_t{1} << idx[t];
            row.push_back(mask);
            size_t t = k;
            while (t > 0 && idx[t - 1] == n - k + (t - 1)) --t;
            if (t == 0) break;
            ++idx[t - 1];
            for (size_t s = t; s < k; ++s) idx[s] = idx[s - 1] + 1;
        }
    }
    return row;
}

// The wire neighbours of every gate, computed once per identity so that its
// selections are grown and tested with mask operations only.
struct WireTable {
    std::vector<uint64_t> neighbours;  // per gate: mask of forward and backward neighbours, itself excluded
    std::vector<WireSlots> fwd, bwd;

    explicit WireTable(const IdentityCirc &c) {
        size_t len = c.len();
        fwd.resize(len);
        bwd.resize(len);
        neighbours.resize(len);
        if (!traced_by_occurrences(c)) traced_gate_by_gate(c);
        for (size_t g = 0; g < len; ++g) {
            for (size_t j : fwd[g]) neighbours[g] |= uint64_t{1} << j;
            for (size_t j : bwd[g]) neighbours[g] |= uint64_t{1} << j;
            neighbours[g] &= ~(uint64_t{1} << g);
        }
        index_ports(c.circ);
        index_port_counts(c.circ);
    }

    // Gate by gate, forwards then backwards: the first gate whose wires
    // cannot be traced fails, as the selection of that gate alone would.
    void traced_gate_by_gate(const IdentityCirc &c) {
        for (size_t g = 0; g < c.len(); ++g) {
            fwd[g] = c.forward_slots(g);
            bwd[g] = c.backward_slots(g);
        }
    }

    // The same slots from tables of where each qubit occurs next and last:
    // a wire that runs off the end comes around through the permutation
    // (forwards, qubit x continues as S[x] among the gates before; backwards,
    // as S^-1[x] among the gates after). Only for well-formed circuits
    // (qubits below the permutation's length, two-qubit gates on distinct
    // qubits) whose wires all close; false leaves the rest to the gate by
    // gate walk and its errors.
    bool traced_by_occurrences(const IdentityCirc &id) {
        const Circ &c = id.circ;
        size_t len = c.len(), n = c.perm.len();
        if (len > MAX_SPLIT_LEN) return false;
        for (Instr32 i : c.instrs) {
            size_t k = i.qargs.len();
            if ((k >= 1 && i.qargs.q[0] >= n) || (k == 2 && (i.qargs.q[1] >= n || i.qargs.q[1] == i.qargs.q[0])))
                return false;
        }
        // next[q][i]: the first gate at i or later on qubit q (len: none);
        // prev[q][i + 1]: the last gate at i or earlier (0: none, else index + 1).
        uint8_t next[8][MAX_SPLIT_LEN + 1], prev[8][MAX_SPLIT_LEN + 1];
        for (size_t q = 0; q < n; ++q) {
            next[q][len] = static_cast<uint8_t>(len);
            prev[q][0] = 0;
        }
        for (size_t i = len; i-- > 0;)
            for (size_t q = 0; q < n; ++q)
                next[q][i] = c.instrs[i].qargs.contains(static_cast<uint8_t>(q)) ? static_cast<uint8_t>(i) : next[q][i + 1];
        for (size_t i = 0; i < len; ++i)
            for (size_t q = 0; q < n; ++q)
                prev[q][i + 1] = c.instrs[i].qargs.contains(static_cast<uint8_t>(q)) ? static_cast<uint8_t>(i + 1) : prev[q][i];
        Permut32 inv = c.perm.inv();
        for (size_t g = 0; g < len; ++g) {
            Instr32 t = c.instrs[g];
            uint8_t k = static_cast<uint8_t>(t.qargs.len());
            fwd[g].n = bwd[g].n = k;
            for (uint8_t a = 0; a < k; ++a) {
                uint8_t x = t.qargs.q[a];
                size_t j = next[x][g + 1];
                if (j == len) {
                    j = next[c.perm.get(x)][0];
                    if (j > g) return false;
                }
                fwd[g].v[a] = j;
                size_t b = prev[x][g];
                if (b == 0) {
                    b = prev[inv.get(x)][len];
                    if (b <= g) return false;
                }
                bwd[g].v[a] = b - 1;
            }
        }
        return true;
    }

    // No wire label enters twice, none leaves twice.
    bool convex(const Circ &c, uint64_t sel) const {
        if (!ports.empty()) return distinct_ports(ports.data(), sel) && distinct_ports(ports.data() + 1, sel);
        return distinct_ports(c, bwd, sel) && distinct_ports(c, fwd, sel);
    }

    // A gate's wire ends in one direction, ready for mask tests: end k is a
    // port of a selection that leaves out gate `next[k]` (a bit mask; 0 when
    // the wire comes back to the gate itself, always a port), on the qubit
    // with bit `qubit[k]`.
    struct Ends {
        uint64_t next[2];
        uint64_t qubit[2];
        uint8_t n;
    };
    // Per gate, backwards then forwards; empty when some qubit is 64 or more.
    std::vector<Ends> ports;

    void index_ports(const Circ &c) {
        if (qubit_bound(c.instrs) > 64) return;  // the masks below have room for 64 labels
        size_t len = c.len();
        ports.resize(2 * len);
        for (size_t g = 0; g < len; ++g)
            for (int dir = 0; dir < 2; ++dir) {
                const WireSlots &slots = dir == 0 ? bwd[g] : fwd[g];
                Ends &e = ports[2 * g + static_cast<size_t>(dir)];
                e.n = slots.n;
                for (uint8_t k = 0; k < slots.n; ++k) {
                    e.next[k] = slots.v[k] == g ? 0 : uint64_t{1} << slots.v[k];
                    e.qubit[k] = uint64_t{1} << c.instrs[g].qargs.q[k];
                }
            }
    }

    // `ends` points at the first gate's ends of one direction (stride 2).
    static bool distinct_ports(const Ends *ends, uint64_t sel) {
        uint64_t seen = 0;
        for (uint64_t rest = sel; rest; rest &= rest - 1) {
            const Ends &e = ends[2 * static_cast<size_t>(__builtin_ctzll(rest))];
            for (uint8_t k = 0; k < e.n; ++k) {
                if (sel & e.next[k]) continue;
                if (seen & e.qubit[k]) return false;
                seen |= e.qubit[k];
            }
        }
        return true;
    }

    // The ports of a selection counted as it grows, one gate at a time: a
    // 4-bit count per direction and qubit label (identities on at most 8
    // qubits). Adding a gate adds its wire ends that lead out of the
    // selection, and takes away the ends of selected gates that led to it
    // (the partners of its ends that lead into the selection). The counts
    // equal the ports of distinct_ports, so the selection is convex while
    // every count is 0 or 1; each stays below 16 while the selection has
    // at most MAX_COUNTED_GATES gates (a gate has one end per label and
    // direction).
    struct EndCount {
        uint64_t next = 0;     // as in Ends: the gate this end leads to, 0 when itself (or no end)
        uint64_t port = 0;     // the count of its label, added while it is a port
        uint64_t partner = 0;  // the partner's count, taken away when `next` is already selected
    };
    static constexpr size_t MAX_COUNTED_GATES = 15;
    static constexpr uint64_t COUNTS_ABOVE_ONE = 0xEEEEEEEEEEEEEEEEULL;
    // Per gate, backwards then forwards, two ends each; empty when some
    // qubit is 8 or more or the wires do not pair up.
    std::vector<EndCount> counts;

    static uint64_t count_unit(int dir, uint8_t qubit) { return uint64_t{1} << (4 * (8 * dir + qubit)); }

    void index_port_counts(const Circ &c) {
        if (qubit_bound(c.instrs) > 8) return;  // the counts have room for 8 labels
        size_t len = c.len();
        counts.resize(4 * len);
        for (size_t g = 0; g < len; ++g)
            for (int dir = 0; dir < 2; ++dir)
                if (!index_ends(c, g, dir)) {
                    counts.clear();
                    return;
                }
    }

    // The ends of gate g in one direction; false when the wires between g
    // and another gate do not pair up (as many ends of that gate facing g).
    bool index_ends(const Circ &c, size_t g, int dir) {
        const WireSlots &slots = dir == 0 ? bwd[g] : fwd[g];
        for (uint8_t k = 0; k < slots.n; ++k) {
            EndCount &e = counts[4 * g + 2 * static_cast<size_t>(dir) + k];
            e.port = count_unit(dir, c.instrs[g].qargs.q[k]);
            size_t j = slots.v[k];
            if (j == g) continue;
            e.next = uint64_t{1} << j;
            // Two wires from g may both lead to j: each of j's ends facing
            // g is the partner of one of them (which one does not matter,
            // both are taken away when j joins).
            const WireSlots &back = dir == 0 ? fwd[j] : bwd[j];
            int partner = -1, facing = 0, leading = 0;
            for (uint8_t b = 0; b < back.n; ++b)
                if (back.v[b] == g) {
                    ++facing;
                    if (partner < 0 || b == k) partner = b;
                }
            for (uint8_t a = 0; a < slots.n; ++a) leading += slots.v[a] == j;
            if (facing != leading) return false;
            e.partner = count_unit(1 - dir, c.instrs[j].qargs.q[static_cast<size_t>(partner)]);
        }
        return true;
    }

    // The counts once gate g joins `sel` (which lacks it).
    uint64_t add_gate(uint64_t port_counts, uint64_t sel, size_t g) const {
        const EndCount *e = counts.data() + 4 * g;
        for (int k = 0; k < 4; ++k) port_counts += (sel & e[k].next) ? -e[k].partner : e[k].port;
        return port_counts;
    }

    static bool distinct_ports(const Circ &c, const std::vector<WireSlots> &slots, uint64_t sel) {
        std::array<uint64_t, 4> seen{};
        for (uint64_t rest = sel; rest; rest &= rest - 1) {
            unsigned i = static_cast<unsigned>(__builtin_ctzll(rest));
            const WireSlots &s = slots[i];
            for (uint8_t k = 0; k < s.n; ++k) {
                size_t j = s.v[k];
                if (j != i && ((sel >> j) & 1)) continue;
                uint8_t q = c.instrs[i].qargs.q[k];
                uint64_t bit = uint64_t{1} << (q & 63);
                if (seen[q >> 6] & bit) return false;
                seen[q >> 6] |= bit;
            }
        }
        return true;
    }
};

namespace {

// Every connected set of at most `kmax` gates, each exactly once (the
// extension-set method: a set grows from its lowest gate, by gates above it
// that are adjacent to the set but not to any gate taken before). Each set
// costs a few mask operations, whatever the number of unconnected subsets.
class ConnectedSets {
  public:
    ConnectedSets(const WireTable &table, size_t kmax, size_t budget, std::vector<uint64_t> &out,
                  std::vector<uint8_t> &sizes, const Circ &circ)
        : t_(table), kmax_(kmax), budget_(budget), out_(out), sizes_(sizes), circ_(circ),
          counted_(!table.counts.empty() && kmax <= WireTable::MAX_COUNTED_GATES) {}

    // False when the budget ran out first.
    bool run(size_t &examined) {
        size_t n = t_.neighbours.size();
        for (size_t v = 0; v < n && ok_; ++v) {
            uint64_t above = v + 1 < 64 ? ~uint64_t{0} << (v + 1) : 0;
            uint64_t self = uint64_t{1} << v;
            uint64_t port_counts = counted_ ? t_.add_gate(0, 0, v) : 0;
            grow(self, t_.neighbours[v] & above, t_.neighbours[v] | self, above, 1, port_counts);
        }
        examined = examined_;
        return ok_;
    }

  private:
    // `port_counts`: the set's port counts, when counted_.
    void grow(uint64_t set, uint64_t ext, uint64_t closed, uint64_t above, size_t size, uint64_t port_counts) {
        if (++examined_ > budget_) {
            ok_ = false;
            return;
        }
        bool convex = counted_ ? (port_counts & WireTable::COUNTS_ABOVE_ONE) == 0 : t_.convex(circ_, set);
        if (convex) {
            out_.push_back(set);
            sizes_.push_back(static_cast<uint8_t>(size));
        }
        if (size == kmax_) return;
        while (ext && ok_) {
            uint64_t w = ext & (~ext + 1);
            ext &= ext - 1;
            size_t g = static_cast<size_t>(__builtin_ctzll(w));
            uint64_t nw = t_.neighbours[g];
            uint64_t next_counts = counted_ ? t_.add_gate(port_counts, set, g) : 0;
            grow(set | w, ext | (nw & above & ~closed), closed | nw, above, size + 1, next_counts);
        }
    }

    const WireTable &t_;
    size_t kmax_, budget_;
    std::vector<uint64_t> &out_;
    std::vector<uint8_t> &sizes_;
    const Circ &circ_;
    bool counted_;  // convexity from port counts kept along (else from the ports of each set)
    size_t examined_ = 0;
    bool ok_ = true;
};

// Within one size of a COMBINATIONS row, the ascending index lists in
// lexicographic order: the lowest differing index belongs to the smaller.
uint64_t reverse_bits(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
    v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(v);
}

std::vector<uint8_t> selection_flags(uint64_t mask, size_t len) {
    std::vector<uint8_t> sel(len, 0);
    for (size_t i = 0; i < len; ++i) sel[i] = (mask >> i) & 1;
    return sel;
}

}  // namespace

SubcircuitSplitter::SubcircuitSplitter(const IdentityCirc &circuit, size_t budget, size_t max_gates)
    : circuit_(circuit), inv_(circuit.circ.perm.inv()) {
    for (Instr32 i : circuit.circ.instrs) swaps_ = swaps_ || i.gate == gates::SWAP;
    size_t len = circuit.len();
    if (len > MAX_SPLIT_LEN) {
        complete_ = false;
        return;
    }
    if (len == 0) return;
    WireTable table(circuit);
    size_t kmax = std::min(max_selection(len), max_gates);
    if (kmax == 0) return;
    std::vector<uint8_t> sizes;
    complete_ = ConnectedSets(table, kmax, budget, selections_, sizes, circuit.circ).run(examined_);
    // Row order: by size, then lexicographically. Within one size the
    // ascending index lists compare by their lowest differing index, which is
    // the highest differing bit of the bit-reversed masks, the earlier list
    // holding it: descending order of the reversed masks.
    std::array<size_t, 65> start{};
    for (uint8_t k : sizes) ++start[k + 1];
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    std::vector<uint64_t> reversed(selections_.size());
    for (size_t s = 0; s < selections_.size(); ++s) reversed[start[sizes[s]]++] = reverse_bits(selections_[s]);
    for (size_t k = 0, lo = 0; k < 64 && lo < reversed.size(); lo = start[k++])
        std::sort(reversed.begin() + static_cast<ptrdiff_t>(lo), reversed.begin() + static_cast<ptrdiff_t>(start[k]),
                  std::greater<>());
    for (size_t k = 0; k < reversed.size(); ++k) selections_[k] = reverse_bits(reversed[k]);
    // Tracing the wires checked every qubit against the permutation.
    if (!selections_.empty()) {
        wrapped_.resize(len);
        for (size_t k = 0; k < len; ++k) wrapped_[k] = circuit.circ.instrs[k].apply_permutation(inv_);
    }
}

SubcircuitSplitter::~SubcircuitSplitter() = default;

std::optional<std::pair<Circ, Circ>> SubcircuitSplitter::split(size_t s) const {
    return IdentitySubcircuit(circuit_, selection_flags(selections_[s], circuit_.len())).split();
}

// IdentitySubcircuit::split step by step, with the selection as a bit mask
// aligned with the working copy and the extracted gates in the middle of a
// buffer that grows at both ends (the splitter only holds identities of at
// most MAX_SPLIT_LEN instructions whose wires it could trace, so every
// qubit is below the permutation's length).
std::optional<SubcircuitSplitter::Parts> SubcircuitSplitter::split_into(size_t s,
                                                                    std::vector<Instr32> &work) const {
    uint64_t sel = selections_[s];
    if (sel == 0) return std::nullopt;
    const Circ &circ = circuit_.circ;
    const Permut32 perm = circ.perm, inv = inv_;
    size_t len = circ.len();
    size_t u = static_cast<size_t>(std::countr_zero(sel));
    // The working copy and the extracted gates, in the caller's buffer
    // (kept at its size from call to call: nothing is initialised per call).
    if (work.size() < 3 * MAX_SPLIT_LEN) work.resize(3 * MAX_SPLIT_LEN);
    Instr32 *c = work.data();  // the working copy starts at c; removing its first gate moves c on
    std::copy(circ.instrs.begin() + static_cast<ptrdiff_t>(u), circ.instrs.end(), c);
    std::copy(wrapped_.begin(), wrapped_.begin() + static_cast<ptrdiff_t>(u), c + (len - u));
    sel >>= u;
    Instr32 *e = work.data() + MAX_SPLIT_LEN;
    size_t e_lo = MAX_SPLIT_LEN, e_hi = MAX_SPLIT_LEN;
    uint8_t e_mask = 0;  // disjoint from every extracted gate <=> disjoint from the union

    bool back = false;
    while (!back && sel) {
        size_t f = static_cast<size_t>(std::countr_zero(sel));
        if (f == 0) {
            e[e_hi++] = c[0];
            e_mask |= c[0].arg_mask();
            ++c;
            --len;
            sel >>= 1;
        } else if (c[f - 1].disjoint(c[f])) {
            std::swap(c[f - 1], c[f]);
            sel ^= uint64_t{3} << (f - 1);
        } else {
            uint8_t prefix = 0;
            for (size_t k = 0; k < f; ++k) prefix |= c[k].arg_mask();
            if (prefix & e_mask) {
                back = true;
            } else {
                for (size_t k = 0; k < f; ++k) c[k] = c[k].apply_permutation(inv);
                std::rotate(c, c + f, c + len);
                sel >>= f;
            }
        }
    }
    while (sel) {
        size_t l = 63 - static_cast<size_t>(std::countl_zero(sel));
        if (l == len - 1) {
            Instr32 moved = c[len - 1].apply_permutation(perm);
            e[--e_lo] = moved;
            e_mask |= moved.arg_mask();
            --len;
            sel &= ~(uint64_t{1} << l);
        } else if (c[l].disjoint(c[l + 1])) {
            std::swap(c[l], c[l + 1]);
            sel ^= uint64_t{3} << l;
        } else {
            uint8_t suffix = 0;
            for (size_t k = l + 1; k < len; ++k) suffix |= c[k].apply_permutation(perm).arg_mask();
            if (suffix & e_mask) return std::nullopt;
            size_t r = len - 1 - l;
            for (size_t k = len - r; k < len; ++k) c[k] = c[k].apply_permutation(perm);
            std::rotate(c, c + (len - r), c + len);
            sel <<= r;
        }
    }
    return Parts{{e + e_lo, e + e_hi}, {c, c + len}};
}

std::vector<std::pair<Circ, Circ>> par_subcircuit_splits(const IdentityCirc &circuit) {
    SubcircuitSplitter splitter(circuit);
    return pool::filter_map(splitter.size(), [&](size_t s) { return splitter.split(s); });
}

}  // namespace larkspan

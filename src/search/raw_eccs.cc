#include "search/raw_eccs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <sstream>
#include <type_traits>

#include "search/evaluator.h"
#include "utils/fatal.h"
#include "utils/fmt_join.h"
#include "utils/pool.h"

namespace larkspan {

namespace {

template <class Set>
bool contains(const Set &set, Instr32 x) {
    return std::find(set.begin(), set.end(), x) != set.end();
}

template <class Set>
bool none_in(const Set &set, std::span<const Instr32> items) {
    for (Instr32 x : items)
        if (contains(set, x)) return false;
    return true;
}

}  // namespace

namespace {

// Qubit q relabelled by `perm`; a qubit outside the permutation is its
// fatal index error.
inline uint8_t relabel_qubit(Permut32 perm, uint8_t q) { return q < perm.len() ? perm.get(q) : perm.at(q); }

inline Instr32 relabelled(Instr32 instr, Permut32 perm) {
    Instr32 r = instr;
    if (instr.qargs.q[0] != QArgs16::ABSENT) {
        r.qargs.q[0] = relabel_qubit(perm, instr.qargs.q[0]);
        if (instr.qargs.q[1] != QArgs16::ABSENT) r.qargs.q[1] = relabel_qubit(perm, instr.qargs.q[1]);
    }
    return r;
}

// The present qubits of `a` as a bit set (modulo 32: the scan below only
// asks whether instructions share a qubit).
inline uint32_t qubit_bits(QArgs16 a) {
    if (a.q[0] == QArgs16::ABSENT) return 0;
    uint32_t bits = 1u << (a.q[0] % 32);
    if (a.q[1] != QArgs16::ABSENT) bits |= 1u << (a.q[1] % 32);
    return bits;
}

// Visits the surface gates of `circuit` in scan order, relabelled, until
// `visit` returns true; returns whether it did.
template <class F>
bool any_surface_gate(std::span<const Instr32> circuit, bool reverse, Permut32 relabel, F &&visit) {
    uint32_t mask = 0;
    size_t n = circuit.size();
    for (size_t k = 0; k < n; ++k) {
        Instr32 instr = circuit[reverse ? n - 1 - k : k];
        uint32_t bits = qubit_bits(instr.qargs);
        if ((mask & bits) == 0 && visit(relabelled(instr, relabel))) return true;
        mask |= bits;
    }
    return false;
}

// The surface gates of a whole circuit, scanned from it.
struct ScannedSurfaces {
    std::span<const Instr32> circuit;

    template <class F>
    bool any(bool reverse, Permut32 relabel, F &&visit) const {
        return any_surface_gate(circuit, reverse, relabel, visit);
    }
};

// The surface gates of parent + [last], from the parent's.
struct ChildSurfaces {
    const ParentSurface &parent;
    Instr32 last;
    uint32_t last_qubits;

    template <class F>
    bool any(bool reverse, Permut32 relabel, F &&visit) const {
        if (!reverse) {
            for (Instr32 g : parent.front)
                if (visit(relabelled(g, relabel))) return true;
            return (parent.used & last_qubits) == 0 && visit(relabelled(last, relabel));
        }
        if (visit(relabelled(last, relabel))) return true;
        for (size_t k = 0; k < parent.back.size(); ++k)
            if ((parent.back_qubits[k] & last_qubits) == 0 && visit(relabelled(parent.back[k], relabel)))
                return true;
        return false;
    }
};

// Every surface gate that `surfaces` visits, into `out`.
template <class Surfaces>
void collect_surface_gates(const Surfaces &surfaces, bool reverse, Permut32 relabel, std::vector<Instr32> &out) {
    surfaces.any(reverse, relabel, [&](Instr32 x) {
        out.push_back(x);
        return false;
    });
}

}  // namespace

void ParentSurface::assign(std::span<const Instr32> parent) {
    front.clear();
    back.clear();
    back_qubits.clear();
    uint32_t mask = 0;
    for (Instr32 i : parent) {
        uint32_t bits = qubit_bits(i.qargs);
        if ((mask & bits) == 0) front.push_back(i);
        mask |= bits;
    }
    used = mask;
    mask = 0;
    for (size_t k = parent.size(); k-- > 0;) {
        uint32_t bits = qubit_bits(parent[k].qargs);
        if ((mask & bits) == 0) {
            back.push_back(parent[k]);
            back_qubits.push_back(bits);
        }
        mask |= bits;
    }
    bound = qubit_bound(parent);
}

void circuit_get_surface_gates(std::span<const Instr32> circuit, bool reverse, Permut32 relabel,
                               std::vector<Instr32> &out) {
    any_surface_gate(circuit, reverse, relabel, [&](Instr32 x) {
        out.push_back(x);
        return false;
    });
}

// ---------------------------------------------------------------- CircTriple

EccMember CircTriple::simplify() const {
    Permut32 front_inv = front_perm.inv();
    std::vector<Instr32> instrs;
    circ.collect(instrs);
    for (Instr32 &i : instrs) i = i.apply_permutation(front_inv);
    return {std::move(instrs), back_perm * front_perm};
}

std::string CircTriple::str() const {
    EccMember m = simplify();
    std::ostringstream os;
    os << fjoin(" ", m.first) << ' ' << m.second;
    return os.str();
}

std::string CircTriple::debug() const {
    std::ostringstream os;
    os << front_perm << ' ' << fjoin(" ", circ.to_vec()) << ' ' << back_perm;
    return os.str();
}

// ---------------------------------------------------------------- CircuitECC

static_assert(sizeof(CircTriple) == 16);
static_assert(sizeof(CircuitECC) == 48);
static_assert(std::is_trivially_copyable_v<CircTriple> && std::is_trivially_copyable_v<Instr32>);

// The heap form: counts and capacities, then the entries, the front gates
// and the back gates, each array at its capacity.
struct CircuitECC::Spill {
    uint32_t nentries, nfront, nback;
    uint32_t cap_entries, cap_front, cap_back;  // 24 bytes: the entries after it stay aligned

    CircTriple *entries() { return reinterpret_cast<CircTriple *>(this + 1); }
    Instr32 *front() { return reinterpret_cast<Instr32 *>(entries() + cap_entries); }
    Instr32 *back() { return front() + cap_front; }

    static size_t bytes(size_t ce, size_t cf, size_t cb) {
        return sizeof(Spill) + ce * sizeof(CircTriple) + (cf + cb) * sizeof(Instr32);
    }
    static Spill *make(size_t ce, size_t cf, size_t cb) {
        if (ce > UINT32_MAX || cf > UINT32_MAX || cb > UINT32_MAX) fatal("Too many circuits in one ECC class");
        auto *s = static_cast<Spill *>(::operator new(bytes(ce, cf, cb)));
        *s = Spill{0, 0, 0, static_cast<uint32_t>(ce), static_cast<uint32_t>(cf), static_cast<uint32_t>(cb)};
        return s;
    }
};

CircuitECC::CircuitECC(size_t size) : in_{} {
    if (size > UINT32_MAX) fatal("Circuit too long for an ECC class: " + std::to_string(size) + " instructions");
    size_ = static_cast<uint32_t>(size);
}

CircuitECC::CircuitECC(const CircuitECC &o)
    : in_(o.in_), size_(o.size_), nfront_(o.nfront_), nback_(o.nback_), nentries_(o.nentries_), form_(INLINE) {
    if (o.form_ != INLINE) {
        Spill *from = o.sp_.block;
        sp_.block = Spill::make(from->cap_entries, from->cap_front, from->cap_back);
        std::memcpy(static_cast<void *>(sp_.block), from,
                    Spill::bytes(from->cap_entries, from->cap_front, from->cap_back));
        form_ = o.form_;
    }
}

CircuitECC::CircuitECC(CircuitECC &&o) noexcept
    : in_(o.in_), size_(o.size_), nfront_(o.nfront_), nback_(o.nback_), nentries_(o.nentries_), form_(o.form_) {
    o.form_ = INLINE;
    o.nfront_ = o.nback_ = o.nentries_ = 0;
}

CircuitECC &CircuitECC::operator=(const CircuitECC &o) {
    if (this != &o) *this = CircuitECC(o);
    return *this;
}

CircuitECC &CircuitECC::operator=(CircuitECC &&o) noexcept {
    if (this != &o) {
        release();
        in_ = o.in_;
        size_ = o.size_;
        nfront_ = o.nfront_;
        nback_ = o.nback_;
        nentries_ = o.nentries_;
        form_ = o.form_;
        o.form_ = INLINE;
        o.nfront_ = o.nback_ = o.nentries_ = 0;
    }
    return *this;
}

CircuitECC::~CircuitECC() { release(); }

void CircuitECC::release() {
    if (form_ != INLINE) ::operator delete(sp_.block);
    form_ = INLINE;
    in_ = Inline{};
}

std::span<const Instr32> CircuitECC::front_gates() const {
    if (form_ == CACHED) return {sp_.gates, nfront_};
    if (form_ == SPILLED) return {sp_.block->front(), sp_.block->nfront};
    return {in_.gates, nfront_};
}

std::span<const Instr32> CircuitECC::back_gates() const {
    if (form_ == CACHED) return {sp_.gates + nfront_, nback_};
    if (form_ == SPILLED) return {sp_.block->back(), sp_.block->nback};
    return {in_.gates + nfront_, nback_};
}

std::span<const CircTriple> CircuitECC::circuits() const {
    if (form_ != INLINE) return {sp_.block->entries(), sp_.block->nentries};
    return {&in_.entry, nentries_};
}

// Moves the class into a (new) block with the given capacities.
void CircuitECC::spill(size_t cap_entries, size_t cap_front, size_t cap_back) {
    auto entries = circuits();
    auto front = front_gates(), back = back_gates();
    Spill *s = Spill::make(cap_entries, cap_front, cap_back);
    std::memcpy(static_cast<void *>(s->entries()), entries.data(), entries.size_bytes());
    std::memcpy(s->front(), front.data(), front.size_bytes());
    std::memcpy(s->back(), back.data(), back.size_bytes());
    s->nentries = static_cast<uint32_t>(entries.size());
    s->nfront = static_cast<uint32_t>(front.size());
    s->nback = static_cast<uint32_t>(back.size());
    release();
    sp_.block = s;
    form_ = SPILLED;
    cache_gates();
}

// Copies a spilled class's gates beside its block pointer when they fit.
void CircuitECC::cache_gates() {
    Spill &s = *sp_.block;
    if (s.nfront + s.nback > CACHED_GATES) {
        form_ = SPILLED;
        nfront_ = nback_ = 0;
        return;
    }
    std::memcpy(sp_.gates, s.front(), s.nfront * sizeof(Instr32));
    std::memcpy(sp_.gates + s.nfront, s.back(), s.nback * sizeof(Instr32));
    nfront_ = static_cast<uint8_t>(s.nfront);
    nback_ = static_cast<uint8_t>(s.nback);
    form_ = CACHED;
}

namespace {

// How many of `items` insert_new would add to `set`.
size_t count_new(std::span<const Instr32> set, std::span<const Instr32> items) {
    size_t n = 0;
    for (size_t i = 0; i < items.size(); ++i)
        if (!contains(set, items[i]) && !contains(items.first(i), items[i])) ++n;
    return n;
}

// Room for `need` with some slack, so that a growing class reallocates rarely.
size_t grown(size_t cap, size_t need) { return need <= cap ? cap : std::max(need, cap + cap / 2); }

}  // namespace

void CircuitECC::add(const CircTriple &entry, std::span<const Instr32> front, std::span<const Instr32> back) {
    size_t ne = circuits().size() + 1;
    size_t nf = front_gates().size(), nb = back_gates().size();
    size_t kf = count_new(front_gates(), front), kb = count_new(back_gates(), back);
    if (form_ == INLINE && ne == 1 && nf + kf + nb + kb <= INLINE_GATES) {
        // Back gates follow the front gates: make room for the new front ones.
        std::memmove(in_.gates + nf + kf, in_.gates + nf, nb * sizeof(Instr32));
        Instr32 *out = in_.gates + nf;
        for (size_t i = 0; i < front.size(); ++i)
            if (!contains(std::span<const Instr32>(in_.gates, nf), front[i]) &&
                !contains(front.first(i), front[i]))
                *out++ = front[i];
        nfront_ = static_cast<uint8_t>(nf + kf);
        out = in_.gates + nfront_ + nb;
        for (size_t i = 0; i < back.size(); ++i)
            if (!contains(std::span<const Instr32>(in_.gates + nfront_, nb), back[i]) &&
                !contains(back.first(i), back[i]))
                *out++ = back[i];
        nback_ = static_cast<uint8_t>(nb + kb);
        in_.entry = entry;
        nentries_ = 1;
        return;
    }
    if (form_ == INLINE) {
        spill(ne, nf + kf, nb + kb);
    } else if (ne > sp_.block->cap_entries || nf + kf > sp_.block->cap_front || nb + kb > sp_.block->cap_back) {
        spill(grown(sp_.block->cap_entries, ne), grown(sp_.block->cap_front, nf + kf),
              grown(sp_.block->cap_back, nb + kb));
    }
    Spill &s = *sp_.block;
    for (Instr32 x : front)
        if (!contains(std::span<const Instr32>(s.front(), s.nfront), x)) s.front()[s.nfront++] = x;
    for (Instr32 x : back)
        if (!contains(std::span<const Instr32>(s.back(), s.nback), x)) s.back()[s.nback++] = x;
    s.entries()[s.nentries++] = entry;
    if (kf + kb > 0) cache_gates();
}

CircuitECC CircuitECC::root(size_t nqubits) {
    Permut32 id = Permut32::identity(nqubits);
    CircuitECC b;
    b.add(CircTriple{id, AliasList(), id}, {}, {});
    return b;
}

std::string CircuitECC::str() const {
    std::ostringstream os;
    os << "CircuitECC {" << fjoin(", ", circuits(), [](std::ostream &o, const CircTriple &t) { o << t.str(); })
       << "}";
    return os.str();
}

std::string CircuitECC::debug() const {
    std::ostringstream os;
    auto triple = [](std::ostream &o, const CircTriple &t) { o << t.debug(); };
    os << "CircuitECC { size: " << size_ << ", front_gates: [" << fjoin(", ", front_gates())
       << "], back_gates: [" << fjoin(", ", back_gates()) << "], circuits: [" << fjoin(", ", circuits(), triple)
       << "] }";
    return os.str();
}

ECC CircuitECC::simplify() const {
    auto entries = circuits();
    if (entries.empty()) fatal("Cannot simplify an ECC bucket without circuits");
    std::vector<EccMember> members;
    members.reserve(entries.size());
    for (const CircTriple &t : entries) members.push_back(t.simplify());
    auto shorter_or_less = [](const EccMember &a, const EccMember &b) {
        if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
        return a < b;
    };
    // Nearly every class holds a handful of members: a stable insertion sort
    // spares std::stable_sort's buffer (one allocation per class).
    if (members.size() <= 16) {
        for (size_t i = 1; i < members.size(); ++i)
            for (size_t j = i; j > 0 && shorter_or_less(members[j], members[j - 1]); --j)
                std::swap(members[j], members[j - 1]);
    } else {
        std::stable_sort(members.begin(), members.end(), shorter_or_less);
    }

    const EccMember &first = members.front();
    uint32_t used = 0;
    for (Instr32 i : first.first)
        for (uint8_t q : i.qargs) {
            if (q >= 8) fatal("assertion failed: idx < 8");
            used |= 1u << q;
        }
    std::array<uint8_t, 8> qubits{};
    size_t nused = 0;
    for (uint8_t q = 0; q < 8; ++q)
        if (used & (1u << q)) qubits[nused++] = q;
    Permut32 uniform_inv =
        Permut32::from_iter_with_ext(first.second.len(), std::span<const uint8_t>(qubits.data(), nused));
    Permut32 uniform = uniform_inv.inv();

    for (EccMember &m : members) {
        for (Instr32 &i : m.first) i = i.apply_permutation(uniform);
        m.second = uniform * m.second * uniform_inv;
    }
    return ECC(std::move(members));
}

// ---------------------------------------------------------------- RawECCs

RawECCs::RawECCs(const Evaluator &evaluator) : nqubits(evaluator.nqubits()) {
    uint64_t key = evaluator.initial_key();
    inner.emplace(key, CircuitECC::root(nqubits));
}

// The filing rule of add_entry; `surfaces` gives the circuit's surface
// gates, and `make_list` makes the stored list and runs only when the circuit
// is stored.
template <class Surfaces, class MakeList>
std::optional<AliasList> RawECCs::file_with(uint64_t key, Permut32 front_perm, Permut32 back_perm,
                                            std::span<const Instr32> instr_vec, const Surfaces &surfaces,
                                            MakeList make_list) {
    // Files the circuit into `b`: its surface gates, then the cells, the only
    // other allocation (a failure after them wastes the cells, no more).
    auto add_to = [&](CircuitECC &b) {
        std::vector<Instr32> &front = front_scratch, &back = back_scratch;
        front.clear();
        back.clear();
        collect_surface_gates(surfaces, false, front_perm.inv(), front);
        collect_surface_gates(surfaces, true, back_perm, back);
        AliasList list = make_list();
        b.add(CircTriple{front_perm, list, back_perm}, front, back);
        return list;
    };
    auto found = inner.find_or_slot(key);
    if (found.index != KeyMap<CircuitECC>::NONE) {
        // Most circuits of a known class are turned away by their first
        // surface gate: test them one by one and relabel nothing more.
        CircuitECC &b = inner.at_index(found.index).second;
        std::span<const Instr32> bf = b.front_gates(), bb = b.back_gates();
        if (!bf.empty() && surfaces.any(false, front_perm.inv(), [&](Instr32 x) { return contains(bf, x); }))
            return std::nullopt;
        if (!bb.empty() && surfaces.any(true, back_perm, [&](Instr32 x) { return contains(bb, x); }))
            return std::nullopt;
        add_to(b);
        return std::nullopt;
    }
    CircuitECC b(instr_vec.size());
    AliasList list = add_to(b);
    inner.emplace_at(found, key, std::move(b));
    return list;
}

namespace {

// Checks what filing assumes of a circuit: instructions, and qubits that the
// permutations relabel. A qubit outside a permutation fails here, as it
// would while the surface gates are relabelled, before anything is looked up.
void check_filed(std::span<const Instr32> instr_vec, unsigned bound, Permut32 front_perm, Permut32 back_perm) {
    if (instr_vec.empty()) fatal("Cannot add an empty circuit to an ECC map");
    if (std::max(bound, 1u) > std::min(front_perm.len(), back_perm.len())) {
        std::vector<Instr32> probe;
        circuit_get_surface_gates(instr_vec, false, front_perm.inv(), probe);
        circuit_get_surface_gates(instr_vec, true, back_perm, probe);
    }
}

}  // namespace

std::optional<AliasList> RawECCs::add_entry(uint64_t key, Permut32 front_perm, Permut32 back_perm,
                                            AliasList circ, std::span<const Instr32> instr_vec) {
    check_filed(instr_vec, qubit_bound(instr_vec), front_perm, back_perm);
    return file_with(key, front_perm, back_perm, instr_vec, ScannedSurfaces{instr_vec},
                     [&] { return cells.cons(instr_vec.back(), circ); });
}

std::optional<AliasList> RawECCs::add_child(uint64_t key, Permut32 front_perm, Permut32 back_perm,
                                            AliasList circ, std::span<const Instr32> instr_vec,
                                            const ParentSurface &parent) {
    if (instr_vec.empty()) return add_entry(key, front_perm, back_perm, circ, instr_vec);
    Instr32 last = instr_vec.back();
    check_filed(instr_vec, std::max(parent.bound, qubit_bound({&last, 1})), front_perm, back_perm);
    return file_with(key, front_perm, back_perm, instr_vec, ChildSurfaces{parent, last, qubit_bits(last.qargs)},
                     [&] { return cells.cons(last, circ); });
}

std::optional<AliasList> RawECCs::add_circuit(uint64_t key, Permut32 front_perm, Permut32 back_perm,
                                              std::span<const Instr32> instr_vec) {
    check_filed(instr_vec, qubit_bound(instr_vec), front_perm, back_perm);
    return file_with(key, front_perm, back_perm, instr_vec, ScannedSurfaces{instr_vec}, [&] {
        AliasList list;
        for (Instr32 i : instr_vec) list = cells.cons(i, list);
        return list;
    });
}

namespace {

// Buckets simplified at a time by the work pool before they are released.
constexpr size_t SIMPLIFY_BATCH = size_t{1} << 16;
// Classes below which the work pool is not woken: each item takes about a
// microsecond, waking a team up to a scheduler time slice on a busy machine.
constexpr size_t PARALLEL_MIN_CLASSES = 8192;

// An order-preserving summary of a class for sorting: its first member's
// first eight instructions, 16 bits each (0 past the end, so that a proper
// prefix sorts first). Keys that differ decide; equal keys fall back on the
// full comparison, and the index keeps the sort stable.
struct SortKey {
    uint64_t hi = 0, lo = 0;
    size_t index = 0;
};

// The instruction's place in the instruction order in 16 bits (plus one),
// or 0 when it has none: qubits beyond 14 or gate handles beyond 254.
inline uint32_t short_code(Instr32 i) {
    uint32_t q0 = i.qargs.q[0], q1 = i.qargs.q[1], g = i.gate.idx;
    if (q0 > 14 || (q1 > 14 && q1 != QArgs16::ABSENT) || g > 254) return 0;
    return 1 + (q0 << 12 | (q1 == QArgs16::ABSENT ? 15u : q1) << 8 | g);
}

// False when some instruction has no short code.
[[gnu::noinline]] bool make_key(const ECC &e, size_t index, SortKey &k) {
    k = SortKey{0, 0, index};
    if (e.members.empty()) return true;
    const std::vector<Instr32> &first = e.members[0].first;
    for (size_t i = 0; i < first.size() && i < 8; ++i) {
        uint32_t c = short_code(first[i]);
        if (c == 0) return false;
        uint64_t &w = i < 4 ? k.hi : k.lo;
        w |= static_cast<uint64_t>(c) << (48 - 16 * (i % 4));
    }
    return true;
}

// Where output position k of merge(a, b) splits the inputs: the number of
// elements of a among the first k outputs (a's elements first on ties).
template <class It, class Less>
size_t co_rank(size_t k, It a, size_t na, It b, size_t nb, const Less &less) {
    size_t lo = k > nb ? k - nb : 0, hi = std::min(k, na);
    while (lo < hi) {
        size_t i = lo + (hi - lo) / 2, j = k - i;
        if (j > 0 && !less(b[j - 1], a[i]))
            lo = i + 1;  // a[i] comes before b[j - 1]: more of a
        else
            hi = i;
    }
    return lo;
}

// Merges two sorted runs into `out` in `pieces` independent parts.
template <class It, class Less>
[[gnu::noinline]] void merge_piece(It a, size_t na, It b, size_t nb, It out, size_t piece, size_t pieces,
                                   const Less &less) {
    size_t n = na + nb, k0 = n * piece / pieces, k1 = n * (piece + 1) / pieces;
    size_t i0 = co_rank(k0, a, na, b, nb, less), i1 = co_rank(k1, a, na, b, nb, less);
    std::merge(a + i0, a + i1, b + (k0 - i0), b + (k1 - i1), out + k0, less);
}

template <class It, class Less>
[[gnu::noinline]] void sort_run(It first, It last, const Less &less) {
    std::sort(first, last, less);
}

// Keys below which making them and moving the classes stay on one thread
// (each takes some nanoseconds), and the least keys of a sorted run.
constexpr size_t PARALLEL_MIN_KEYS = size_t{1} << 16;
constexpr size_t MIN_RUN = size_t{1} << 13;

// Moves the classes into the order of the sorted keys with no second array
// of classes: a class is no larger than a key, so key slot i, read for the
// last time, takes class i meanwhile, and the classes move back in order
// after. Unlike following the permutation's cycles, the reads of the
// classes in key order do not wait for one another, so their cache misses
// overlap (a third of the time at 1.9 million classes).
static_assert(sizeof(ECC) <= sizeof(SortKey) && alignof(ECC) <= alignof(SortKey));

[[gnu::noinline]] void gather_into_keys(std::vector<ECC> &eccs, std::vector<SortKey> &keys, size_t first,
                                        size_t last) {
    for (size_t i = first; i < last; ++i) {
        size_t from = keys[i].index;  // read before the slot is reused
        ::new (static_cast<void *>(&keys[i])) ECC(std::move(eccs[from]));
    }
}

[[gnu::noinline]] void move_back_from_keys(std::vector<ECC> &eccs, std::vector<SortKey> &keys, size_t first,
                                           size_t last) {
    for (size_t i = first; i < last; ++i) {
        ECC *held = std::launder(reinterpret_cast<ECC *>(&keys[i]));
        eccs[i] = std::move(*held);
        held->~ECC();
    }
}

void move_in_key_order(std::vector<ECC> &eccs, std::vector<SortKey> &keys) {
    const size_t n = eccs.size(), parts = 4 * pool::threads();
    auto bound = [&](size_t p) { return n * p / parts; };
    // Each part reads keys and reuses slots of its own range only.
    pool::for_each(parts, [&](size_t p) { gather_into_keys(eccs, keys, bound(p), bound(p + 1)); },
                   n < PARALLEL_MIN_KEYS ? parts + 1 : 2);
    pool::for_each(parts, [&](size_t p) { move_back_from_keys(eccs, keys, bound(p), bound(p + 1)); },
                   n < PARALLEL_MIN_KEYS ? parts + 1 : 2);
}

void sort_classes(std::vector<ECC> &eccs) {
    size_t n = eccs.size();
    std::vector<SortKey> keys(n);
    std::atomic<bool> all{true};
    pool::for_each(
        n,
        [&](size_t i) {
            if (!make_key(eccs[i], i, keys[i])) all.store(false, std::memory_order_relaxed);
        },
        PARALLEL_MIN_KEYS);
    if (!all.load()) {
        std::stable_sort(eccs.begin(), eccs.end(), [](const ECC &a, const ECC &b) { return a < b; });
        return;
    }
    auto less = [&](const SortKey &a, const SortKey &b) {
        if (a.hi != b.hi) return a.hi < b.hi;
        if (a.lo != b.lo) return a.lo < b.lo;
        if (auto c = eccs[a.index] <=> eccs[b.index]; c != 0) return c < 0;
        return a.index < b.index;
    };
    // Sorted runs in parallel, then merged pairwise, each merge split over
    // the threads (the keys are distinct, so any split point is exact).
    const size_t threads = pool::threads();
    size_t runs = 1;
    while (runs < threads && n >= PARALLEL_MIN_KEYS && n / (2 * runs) >= MIN_RUN) runs *= 2;
    auto bound = [&](size_t r) { return n * r / runs; };
    pool::for_each(
        runs, [&](size_t r) { sort_run(keys.begin() + bound(r), keys.begin() + bound(r + 1), less); }, 2);
    std::vector<SortKey> buffer(runs > 1 ? n : 0);
    for (size_t width = 1; width < runs; width *= 2) {
        size_t pairs = runs / (2 * width), pieces = std::max<size_t>(1, 4 * threads / pairs);
        pool::for_each(
            pairs * pieces,
            [&](size_t item) {
                size_t p = item / pieces;
                size_t a = bound(2 * p * width), m = bound((2 * p + 1) * width), b = bound((2 * p + 2) * width);
                merge_piece(keys.begin() + a, m - a, keys.begin() + m, b - m, buffer.begin() + a, item % pieces,
                            pieces, less);
            },
            2);
        keys.swap(buffer);
    }
    std::vector<SortKey>().swap(buffer);
    move_in_key_order(eccs, keys);
}

// A bucket simplified into `out`, its memory released here (on the worker).
[[gnu::noinline]] void simplify_into(ECC &out, CircuitECC &bucket) {
    out = bucket.simplify();
    bucket = CircuitECC();
}

}  // namespace

ECCs RawECCs::simplify() const {
    ECCs out;
    out.nqubits = nqubits;
    out.eccs.resize(inner.size());
    pool::for_each(
        inner.size(), [&](size_t i) { out.eccs[i] = inner.at_index(i).second.simplify(); }, PARALLEL_MIN_CLASSES);
    sort_classes(out.eccs);
    return out;
}

ECCs RawECCs::simplify_and_clear() {
    ECCs out;
    out.nqubits = nqubits;
    try {
        out.eccs.reserve(inner.size());
        inner.drain_batches(SIMPLIFY_BATCH, [&](size_t first, size_t count) {
            out.eccs.resize(first + count);
            pool::for_each(
                count,
                [&](size_t k) { simplify_into(out.eccs[first + k], inner.at_index(first + k).second); },
                PARALLEL_MIN_CLASSES);
        });
    } catch (...) {
        inner.clear();
        cells = AliasStore();
        throw;
    }
    cells = AliasStore();
    sort_classes(out.eccs);
    return out;
}

}  // namespace larkspan

/*
 * Keeps the process-wide table of gates behind one shared mutex. Entries only grow, a handle is an
 * index into them, readers lock shared and registration locks exclusively. Concrete gates are
 * deduplicated by the hash of their matrix through by_hash, and symbolic ones by the hash of their
 * form through by_symbol followed by an equality check. Gate16 accessors that read an entry hold a
 * read lock and return a copy. Paths that may register release their shared lock first, because
 * the mutex cannot be upgraded.
 */
#include "circ/gate.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "circ/gates.h"
#include "circ/param.h"
#include "utils/fatal.h"

namespace larkspan {

namespace {

// Caps the table at 65536 entries so that every index fits the 16-bit handle.
constexpr size_t MAX_GATES = 65536;

struct Registry {
    std::shared_mutex lock;
    std::deque<GateData> entries;  // a deque keeps references stable while it grows
    // Identity hash -> first entry with that hash; replaces rescanning every entry on registration.
    std::unordered_map<uint64_t, uint16_t> by_hash;
    // Symbolic gates by the hash of their form; kept apart so that no matrix
    // lookup ever returns one.
    std::unordered_multimap<uint64_t, uint16_t> by_symbol;

    Registry() {
        for (auto &g : builtin_gates()) {
            uint64_t h = g.hash_value();
            append(std::move(g), h);
        }
    }

    // Appends without a duplicate check; emplace leaves an existing hash mapped to its first
    // index, so a lookup by hash finds the earliest entry.
    uint16_t append(GateData g, uint64_t h) {
        auto idx = static_cast<uint16_t>(entries.size());
        entries.push_back(std::move(g));
        by_hash.emplace(h, idx);
        return idx;
    }
};

Registry &registry() {
    static Registry r;  // thread-safe one-time initialisation
    return r;
}

const GateData &entry(const Registry &r, uint16_t idx) {
    // Bounds-checked: a handle outside the table is a fatal index error rather than a read past
    // the deque.
    check_index(idx, r.entries.size());
    return r.entries[idx];
}

}  // namespace

namespace detail {
RegistryReadLock::RegistryReadLock() { registry().lock.lock_shared(); }
RegistryReadLock::~RegistryReadLock() { registry().lock.unlock_shared(); }
const GateData &registry_entry(uint16_t idx) { return entry(registry(), idx); }
}  // namespace detail

uint64_t GateMatrix::hash_value() const {
    SipHasher13 h;
    h.write_usize(rows);
    h.write_usize(cols);
    for (const Complex &c : data) hash_complex(h, c);
    return h.finish();
}

GateMatrix GateMatrix::adjoint() const {
    GateMatrix m;
    m.rows = cols;
    m.cols = rows;
    m.data.resize(data.size());
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) m.data[r * m.rows + c] = std::conj((*this)(r, c));
    return m;
}

std::string GateData::display() const {
    if (params.empty()) return name;
    std::string s = name + "(";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) s += ", ";
        s += params[i];
    }
    return s + ")";
}

void GateMatrix::check_shape(size_t rows, size_t cols) {
    // A power of two has a single set bit, so rows & (rows - 1) is 0: 4 & 3 = 0 passes, while 6 &
    // 5 = 4 fails.
    if (rows == 0 || (rows & (rows - 1)) != 0) fatal("Matrix must have a number of rows that is a power of two");
    if (rows != cols) fatal("Matrix must be squared");
}

Gate16 Gate16::create(std::string name, std::vector<std::string> params, GateMatrix matrix) {
    GateMatrix::check_shape(matrix.rows, matrix.cols);
    GateData cand{std::move(name), std::move(params), std::move(matrix), std::nullopt, std::nullopt};
    uint64_t h = cand.hash_value();
    Registry &reg = registry();
    std::unique_lock lock(reg.lock);
    // Identity is the matrix hash alone, so a new name or parameter list whose matrix hash is
    // already registered gets the existing handle and is not stored.
    if (auto it = reg.by_hash.find(h); it != reg.by_hash.end()) return Gate16(it->second);
    if (reg.entries.size() >= MAX_GATES)
        fatal("Gate registry is full: at most 65536 distinct gates can be registered");
    return Gate16(reg.append(std::move(cand), h));
}

Gate16 Gate16::from_symbolic(const SymbolicForm &form) {
    if (!form.angle.is_symbolic()) fatal("A symbolic gate needs an angle that uses an input parameter");
    // The stored matrix is the form evaluated at reference_params(), so matrix() yields a concrete
    // value even for a symbolic gate.
    GateData cand{family_name(form.family), {form.angle.text()}, form.matrix_at(reference_params()), std::nullopt,
                  form};
    uint64_t h = form.hash_value();
    Registry &reg = registry();
    std::unique_lock lock(reg.lock);
    // Forms that share a hash are compared in full before a handle is reused; by_hash is never
    // updated here, so create cannot match a symbolic gate.
    for (auto [it, end] = reg.by_symbol.equal_range(h); it != end; ++it)
        if (reg.entries[it->second].symbolic == form) return Gate16(it->second);
    if (reg.entries.size() >= MAX_GATES)
        fatal("Gate registry is full: at most 65536 distinct gates can be registered");
    auto idx = static_cast<uint16_t>(reg.entries.size());
    reg.entries.push_back(std::move(cand));
    reg.by_symbol.emplace(h, idx);
    return Gate16(idx);
}

std::optional<Gate16> Gate16::from_name(std::string_view text) {
    Registry &reg = registry();
    {
        std::shared_lock lock(reg.lock);
        for (size_t i = 0; i < reg.entries.size(); ++i)
            if (reg.entries[i].display() == text) return Gate16(static_cast<uint16_t>(i));
    }
    // Runs after the shared lock's scope has ended, because from_symbolic locks the same mutex
    // exclusively and std::shared_mutex cannot be upgraded by its holder.
    if (auto form = SymbolicForm::parse(text)) return from_symbolic(*form);
    return std::nullopt;
}

Gate16 Gate16::named(std::string_view text) {
    if (auto g = from_name(text)) return *g;
    // A registry of many user gates would make the message a wall of names.
    constexpr size_t SHOWN = 40;
    std::vector<std::string> all = names();
    std::string known;
    // With 100 registered gates, the message lists the first 40 and then ", and 60 more".
    for (size_t i = 0; i < all.size() && i < SHOWN; ++i) known += (i ? ", " : "") + all[i];
    if (all.size() > SHOWN) known += ", and " + std::to_string(all.size() - SHOWN) + " more";
    throw InvalidValue("unknown gate '" + std::string(text) + "' (known gates: " + known + ")");
}

std::vector<std::string> Gate16::names() {
    Registry &reg = registry();
    std::shared_lock lock(reg.lock);
    std::vector<std::string> out;
    out.reserve(reg.entries.size());
    for (const GateData &entry : reg.entries) out.push_back(entry.display());
    return out;
}

Gate16 Gate16::deserialize(std::string_view text) {
    auto g = from_name(text);
    if (!g) fatal("Failed to deserialize Gate16 from " + std::string(text));
    return *g;
}

size_t Gate16::registry_len() {
    Registry &reg = registry();
    std::shared_lock lock(reg.lock);
    return reg.entries.size();
}

unsigned Gate16::nqargs() const {
    detail::RegistryReadLock lock;
    size_t d = detail::registry_entry(idx).matrix.rows;
    // A gate's dimension is 2 to the number of qubits, so the count of trailing zero bits gives
    // the arity: 4 rows yield 2.
    return d == 0 ? 0 : static_cast<unsigned>(__builtin_ctzll(d));
}

Gate16 Gate16::adjoint() const {
    GateData cand;
    {
        detail::RegistryReadLock lock;
        const GateData &e = detail::registry_entry(idx);
        if (e.adjoint) return Gate16(*e.adjoint);
        cand.symbolic = e.symbolic;
        cand.name = e.name + "\xE2\x80\xA0";  // U+2020 DAGGER
        cand.params = e.params;
        cand.matrix = e.matrix.adjoint();
    }
    // A family's adjoint is the family at the negated angle: rz(p0) -> rz(-p0).
    Gate16 adj = cand.symbolic ? from_symbolic(cand.symbolic->adjoint())
                               : create(std::move(cand.name), std::move(cand.params), std::move(cand.matrix));
    // The read lock was released before create or from_symbolic locked exclusively. create may
    // return an existing gate with an equal matrix hash, and that handle is what gets cached here.
    Registry &reg = registry();
    std::unique_lock lock(reg.lock);
    reg.entries[idx].adjoint = adj.idx;
    return adj;
}

std::string Gate16::name() const {
    detail::RegistryReadLock lock;
    return detail::registry_entry(idx).name;
}

std::vector<std::string> Gate16::params() const {
    detail::RegistryReadLock lock;
    return detail::registry_entry(idx).params;
}

GateMatrix Gate16::matrix() const {
    detail::RegistryReadLock lock;
    return detail::registry_entry(idx).matrix;
}

std::optional<SymbolicForm> Gate16::symbolic() const {
    detail::RegistryReadLock lock;
    return detail::registry_entry(idx).symbolic;
}

GateMatrix Gate16::matrix_at(std::span<const double> params) const {
    detail::RegistryReadLock lock;
    const GateData &e = detail::registry_entry(idx);
    return e.symbolic ? e.symbolic->matrix_at(params) : e.matrix;
}

std::string Gate16::display() const {
    detail::RegistryReadLock lock;
    return detail::registry_entry(idx).display();
}

std::string Gate16::debug() const {
    detail::RegistryReadLock lock;
    const GateData &e = detail::registry_entry(idx);
    std::string disp = e.display();
    return "Gate(" + std::to_string(idx) + " -> " + disp + ")";
}

uint64_t Gate16::hash_value() const {
    SipHasher13 h;
    h.write_u16(idx);
    return h.finish();
}

std::vector<double> Gate16::params_f() const {
    std::vector<double> values;
    for (const std::string &p : params()) {
        // The first parameter that fails to evaluate throws with its error text, and no partial
        // list is returned.
        NumericResult r = evaluate_with_pi(p);
        if (!r.ok()) throw InvalidValue(r.error->text());
        values.push_back(r.value);
    }
    return values;
}

}  // namespace larkspan

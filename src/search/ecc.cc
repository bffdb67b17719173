/*
 * Builds, prints, tests and converts classes of equivalent circuits, each member being an
 * instruction list paired with a trailing qubit permutation. An ECC expresses its members relative
 * to the first member's permutation, either by appending SWAP gates or by rebasing the stored
 * permutations. ECCs::check runs every class on one shared random state and compares
 * phase-normalised hashes, while verify_exact hands each class to the exact verifier on the pool.
 * require_holding and to_identity_circuits both pair the inverse of a class's first member with
 * each later member, so single-member classes yield nothing.
 */
#include "search/ecc.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <sstream>

#include "circ/gate.h"
#include "state/state_vec.h"
#include "utils/fatal.h"
#include "utils/fmt_join.h"
#include "utils/io_error.h"
#include "utils/pool.h"
#include "utils/random.h"

namespace larkspan {

std::vector<std::vector<Instr32>> ECC::circuits() const {
    check_index(0, members.size());
    // Composing with the inverse of member 0's permutation makes every member's trailing
    // permutation relative to the first member, so the swaps appended below are those that realise
    // that relative permutation.
    Permut32 unit = members[0].second.inv();
    std::vector<std::vector<Instr32>> out;
    out.reserve(members.size());
    for (const auto &[instrs, perm] : members) {
        SwapList swaps = (unit * perm).generate_swaps();
        std::vector<Instr32> c;
        c.reserve(instrs.size() + swaps.size());
        c.insert(c.end(), instrs.begin(), instrs.end());
        for (SwapPair s : swaps) c.emplace_back(gates::SWAP, s.a, s.b);
        out.push_back(std::move(c));
    }
    return out;
}

ECC ECC::simplify_permute() && {
    check_index(0, members.size());
    Permut32 unit = members[0].second.inv();
    // Same rebasing as circuits(), applied to the stored permutations; member 0 ends up with unit
    // times its own permutation.
    for (auto &m : members) m.second = unit * m.second;
    return std::move(*this);
}

std::string ECC::str() const {
    std::ostringstream os;
    os << "ECC {\n";
    for (const auto &c : circuits()) os << '\t' << fjoin(" ", c) << ",\n";
    os << '}';
    return os.str();
}

namespace {

// A class of symbolic gates holds for every angle: it is checked at this many
// independent random values of the input parameters.
constexpr unsigned SYMBOLIC_CHECK_ROUNDS = 3;

bool uses_symbolic(const ECC &ecc) {
    // Cached per thread per gate index so the symbolic lookup runs once per gate per thread; the
    // entry is 0 or 1 once looked up.
    thread_local std::vector<int8_t> known;  // per gate: -1 not looked up yet
    for (const auto &[instrs, perm] : ecc.members)
        for (Instr32 i : instrs) {
            if (known.size() <= i.gate.idx) known.resize(i.gate.idx + 1u, -1);
            if (known[i.gate.idx] < 0) known[i.gate.idx] = i.gate.symbolic().has_value();
            if (known[i.gate.idx]) return true;
        }
    return false;
}

// Whether every member takes `state` to the same state up to global phase,
// with symbolic gates at `params`.
bool agrees(const ECC &ecc, const StateVec &state, StateVec &work, std::span<const double> params) {
    bool first = true;
    uint64_t expected = 0;
    for (const auto &circuit : ecc.circuits()) {
        work.assign(state);
        for (Instr32 i : circuit) work.apply_at(i, params);
        // Phase is canonicalised before hashing, so members differing only by a global phase hash
        // alike; the first member's hash is the reference for the rest.
        work.normalize_arg();
        uint64_t h = work.hash_value();
        if (first) {
            expected = h;
            first = false;
        } else if (h != expected) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<ECC> ECCs::check() const {
    Rng rng = Rng::from_os();
    StateVec state = StateVec::from_random(rng, nqubits);
    std::array<std::array<double, MAX_INPUT_PARAMS>, SYMBOLIC_CHECK_ROUNDS> params;
    for (auto &round : params)
        for (double &p : round) p = rng.next_f64() * 6.283185307179586;
    StateVec work = state.clone();
    std::vector<ECC> failing;
    for (const ECC &ecc : eccs) {
        if (ecc.members.size() < 2) continue;  // nothing to disagree with
        bool fails = false;
        // Non-symbolic classes do not depend on the parameters, so a single round suffices for
        // them.
        unsigned rounds = uses_symbolic(ecc) ? SYMBOLIC_CHECK_ROUNDS : 1;
        for (unsigned r = 0; r < rounds && !fails; ++r) fails = !agrees(ecc, state, work, params[r]);
        if (fails) failing.push_back(ecc);
    }
    return failing;
}

std::vector<exact::Verdict> ECCs::verify_exact() const {
    return pool::map(eccs.size(), [&](size_t c) {
        // Reused per worker thread and cleared for each class, so entries from an earlier class
        // never leak into this one.
        thread_local std::vector<exact::CircuitView> members;
        members.clear();
        // A class may relabel fewer qubits than the collection has (one read
        // from Quartz JSON); its operator is the same on the qubits it leaves idle.
        size_t n = 0;
        for (const auto &[instrs, perm] : eccs[c].members) {
            members.push_back({instrs, perm});
            n = std::max<size_t>(n, perm.len());
            for (Instr32 i : instrs)
                for (uint8_t q : i.qargs) n = std::max<size_t>(n, size_t{q} + 1);
        }
        try {
            // The width is the largest permutation length or qubit index + 1 over all members,
            // capped at the collection's nqubits.
            return exact::verify_equal(members, std::min(n, nqubits));
        } catch (const InvalidValue &e) {
            // The verifier's message is prefixed with the class index so a failure can be located
            // in the collection.
            throw InvalidValue("class " + std::to_string(c) + ", " + std::string(e.message()));
        }
    });
}

const ECC &ECCs::at(int64_t index) const {
    int64_t n = static_cast<int64_t>(eccs.size());
    // Python-style indexing: with 5 classes, -1 gives 4 and -6 gives -1, which is rejected.
    int64_t k = index < 0 ? index + n : index;
    if (k < 0 || k >= n)
        throw OutOfRange("class index " + std::to_string(index) + " is out of range for a collection of " +
                         std::to_string(n) + (n == 1 ? " class" : " classes"));
    return eccs[static_cast<size_t>(k)];
}

ECCs ECCs::slice(int64_t start, int64_t step, size_t count) const {
    int64_t n = static_cast<int64_t>(eccs.size());
    if (count > 0) {
        // The first and the last index in range means every one between is;
        // checked before anything is copied, without overflow on any step.
        bool fits = step != 0 && start >= 0 && start < n;
        if (fits) {
            uint64_t room = step > 0 ? static_cast<uint64_t>(n - 1 - start) : static_cast<uint64_t>(start);
            uint64_t stride = step > 0 ? static_cast<uint64_t>(step) : 0 - static_cast<uint64_t>(step);
            // Fits when the last index, start + (count - 1) * step, stays in range. With n = 10,
            // start 2, step 3: room 7, 7 / 3 = 2, so count 3 fits (2, 5, 8) and count 4 fails. The
            // stride is negated as unsigned so the most negative step does not overflow.
            fits = count - 1 <= room / stride;
        }
        if (!fits)
            throw OutOfRange(std::to_string(count) + " classes from index " + std::to_string(start) +
                             " by step " + std::to_string(step) + " are out of range for a collection of " +
                             std::to_string(n) + (n == 1 ? " class" : " classes"));
    }
    // A count of zero skips the range check and returns an empty collection whatever start and
    // step are.
    ECCs out;
    out.nqubits = nqubits;
    out.eccs.reserve(count);
    for (size_t i = 0; i < count; ++i)
        out.eccs.push_back(eccs[static_cast<size_t>(start + step * static_cast<int64_t>(i))]);
    return out;
}

ECCs ECCs::filter_single() const {
    ECCs out;
    out.nqubits = nqubits;
    for (const ECC &e : eccs)
        if (e.len() > 1) out.eccs.push_back(e);
    return out;
}

size_t ECCs::multi_len() const {
    return static_cast<size_t>(std::count_if(eccs.begin(), eccs.end(), [](const ECC &e) { return e.len() > 1; }));
}

std::string ECCs::str() const {
    std::ostringstream os;
    bool first = true;
    for (const ECC &e : eccs) {
        // Classes with fewer than two members are left out, matching filter_single and multi_len.
        if (e.len() < 2) continue;
        if (!first) os << " & ";
        os << e.str();
        first = false;
    }
    return os.str();
}

void ECCs::require_holding() const {
    for (size_t k = 0; k < eccs.size(); ++k) {
        const auto &members = eccs[k].members;
        // Empty classes have no first member to compare against and are skipped.
        if (members.empty()) continue;
        Circ initial = Circ::make(members[0].first, members[0].second);
        Circ initial_inv = initial.inverse();
        for (size_t j = 1; j < members.size(); ++j) {
            Circ c = Circ::make(members[j].first, members[j].second);
            // Member 0 inverted followed by member j should compose to the identity when the two
            // are equivalent.
            if (!IdentityCirc::unchecked(initial_inv + c).holds())
                throw DataError("class " + std::to_string(k) + " does not hold: its members " + initial.str() + " and " +
                                c.str() + " differ");
        }
    }
}

std::vector<IdentityTriple> ECCs::to_identity_circuits() const {
    // Every class is checked before any triple is built, so a bad class throws without producing a
    // partial result.
    require_holding();
    std::vector<IdentityTriple> out;
    for (const ECC &ecc : eccs) {
        check_index(0, ecc.members.size());
        const auto &[first_instrs, first_perm] = ecc.members[0];
        Circ initial = Circ::make(first_instrs, first_perm).inverse();
        for (size_t j = 1; j < ecc.members.size(); ++j) {
            Circ c = Circ::make(ecc.members[j].first, ecc.members[j].second);
            IdentityCirc identity = (initial + c).rotate_representative();
            out.push_back(IdentityTriple{std::move(identity), initial, std::move(c)});
        }
    }
    // Stable, so triples that compare equal keep the class and member order in which they were
    // built.
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace larkspan

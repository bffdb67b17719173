// Checked equivalence: the canonical stored equivalent of a circuit, found
// while verifying that the raw map files every prefix of it consistently.
//
// Walking the circuit, every prefix that falls into a stored class must
// share a front or back gate with some member of that class (or equal one);
// cancelling the shared gates leaves two shorter remainders that must again
// have the same canonical equivalent, which is checked the same way. The
// nesting of those checks is kept on an explicit stack rather than the call
// stack: a map can make it deep, and a worker thread's stack is small.
#include "search/checked_equivalence.h"

#include <optional>
#include <sstream>

#include "search/evaluator.h"
#include "search/raw_eccs.h"
#include "utils/fatal.h"
#include "utils/fmt_join.h"
#include "utils/pool.h"

namespace larkspan {

namespace {

// Bound on nested reductions: a consistent map reduces circuits of at most
// MAX_CHECKED_LEN instructions far less deeply; an inconsistent one could
// otherwise cycle until memory runs out.
constexpr size_t MAX_DEPTH = 4096;

std::string binary(uint64_t v) {
    if (v == 0) return "0";
    std::string s;
    for (; v != 0; v >>= 1) s.push_back(static_cast<char>('0' + (v & 1)));
    return {s.rbegin(), s.rend()};
}

uint64_t low_bits(size_t len) { return len == 0 ? 0 : (~uint64_t{0} >> (64 - len)); }

std::vector<Instr32> relabelled(std::span<const Instr32> instrs, Permut32 p) {
    std::vector<Instr32> out;
    out.reserve(instrs.size());
    for (Instr32 i : instrs) out.push_back(i.apply_permutation(p));
    return out;
}

}  // namespace

void check_masked_len(size_t len) {
    if (len > MAX_CHECKED_LEN)
        fatal("Checked equivalence supports circuits of at most " + std::to_string(MAX_CHECKED_LEN) +
              " instructions, got one of " + std::to_string(len));
}

// ---------------------------------------------------------------- gate cancelling

std::vector<std::pair<Instr32, size_t>> circuit_get_surface_gates_hashmap(std::span<const Instr32> circ,
                                                                          uint64_t filtering_mask) {
    check_masked_len(circ.size());
    std::vector<std::pair<Instr32, size_t>> out;
    uint32_t mask = 0;
    for (size_t i = 0; i < circ.size(); ++i) {
        if (!(filtering_mask >> i & 1)) continue;
        uint32_t bits = 0;
        for (uint8_t q : circ[i].qargs) bits |= 1u << (q % 32);
        bool surface = (mask & bits) == 0;
        mask |= bits;
        if (!surface) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto &e) { return e.first == circ[i]; });
        if (it != out.end())
            it->second = i;
        else
            out.emplace_back(circ[i], i);
    }
    return out;
}

std::pair<uint64_t, uint64_t> reduce_equivalence_front(std::span<const Instr32> circ1,
                                                       std::span<const Instr32> circ2) {
    check_masked_len(circ1.size());
    check_masked_len(circ2.size());
    uint64_t mask1 = low_bits(circ1.size()), mask2 = low_bits(circ2.size());
    for (;;) {
        auto gates1 = circuit_get_surface_gates_hashmap(circ1, mask1);
        auto gates2 = circuit_get_surface_gates_hashmap(circ2, mask2);
        size_t count = 0;
        for (const auto &[instr, i] : gates1) {
            auto it =
                std::find_if(gates2.begin(), gates2.end(), [&](const auto &e) { return e.first == instr; });
            if (it == gates2.end()) continue;
            mask1 &= ~(uint64_t{1} << i);
            mask2 &= ~(uint64_t{1} << it->second);
            ++count;
        }
        if (count == 0) return {mask1, mask2};
    }
}

size_t retain_by_masks(std::vector<Instr32> &circ1, uint64_t mask1f, uint64_t mask1b) {
    size_t len1 = circ1.size();
    check_masked_len(len1);
    size_t kept = 0;
    for (size_t index = 0; index < len1; ++index)
        if ((mask1f >> index & 1) && (mask1b >> (len1 - 1 - index) & 1)) circ1[kept++] = circ1[index];
    circ1.resize(kept);
    return len1 - kept;
}

size_t reduce_equivalence(std::pair<std::vector<Instr32>, Permut32> &circ1,
                          std::pair<std::vector<Instr32>, Permut32> &circ2) {
    auto [mask1f, mask2f] = reduce_equivalence_front(circ1.first, circ2.first);
    auto back = [](const std::pair<std::vector<Instr32>, Permut32> &c) {
        std::vector<Instr32> out;
        out.reserve(c.first.size());
        for (auto it = c.first.rbegin(); it != c.first.rend(); ++it)
            out.push_back(it->apply_permutation(c.second));
        return out;
    };
    auto [mask1b, mask2b] = reduce_equivalence_front(back(circ1), back(circ2));
    size_t changed1 = retain_by_masks(circ1.first, mask1f, mask1b);
    size_t changed2 = retain_by_masks(circ2.first, mask2f, mask2b);
    if (changed1 != changed2)
        fatal("mask1f: " + binary(mask1f) + ", mask1b: " + binary(mask1b) + ", mask2f: " + binary(mask2f) +
              ", mask2b: " + binary(mask2b));
    return changed1;
}

std::optional<std::pair<EccMember, EccMember>> CircuitECC::try_export_equivalence(
    Permut32 front_perm, std::span<const Instr32> instr_vec, Permut32 back_perm) const {
    std::vector<Instr32> instrs20 = relabelled(instr_vec, front_perm.inv());
    Permut32 perm2 = back_perm * front_perm;
    for (const CircTriple &t : circuits()) {
        EccMember member = t.simplify();
        EccMember query{instrs20, perm2};
        if (member.first == query.first && member.second == query.second)
            return std::pair<EccMember, EccMember>{{{}, member.second}, {{}, query.second}};
        if (reduce_equivalence(member, query) > 0)
            return std::pair<EccMember, EccMember>{std::move(member), std::move(query)};
    }
    return std::nullopt;
}

std::pair<EccMember, EccMember> CircuitECC::export_equivalence(Permut32 front_perm,
                                                               std::span<const Instr32> instr_vec,
                                                               Permut32 back_perm) const {
    if (auto r = try_export_equivalence(front_perm, instr_vec, back_perm)) return std::move(*r);
    std::vector<Instr32> instrs20 = relabelled(instr_vec, front_perm.inv());
    Permut32 perm2 = back_perm * front_perm;
    std::ostringstream os;
    os << "No equivalence found during export_equivalence: "
       << fjoin(", ", circuits(), [](std::ostream &o, const CircTriple &t) { o << t.str(); }) << " = "
       << fjoin(", ", instrs20) << ' ' << perm2;
    fatal(os.str());
}

// ---------------------------------------------------------------- checked_equivalent

namespace {

// The answer: over every permutation pair of the circuit and every entry of
// its class, the entry re-expressed in the circuit's frame; the least one.
EccMember least_equivalent(const RawECCs &map, std::span<const Instr32> instrs, Permut32 perm,
                           const Evaluator &evaluator) {
    CircuitKey ev;
    evaluator.evaluate_key(instrs, ev);
    auto found = map.inner.find(ev.key);
    if (found == map.inner.end()) fatal("no entry found for key");
    if (ev.pairs.empty()) fatal("Evaluation without permutation pairs");
    std::optional<EccMember> best;
    std::vector<Instr32> circuit;
    for (PermPair pair : ev.pairs) {
        Permut32 f_inv = pair.front.inv(), b_inv = pair.back.inv();
        for (const CircTriple &t : found->second.circuits()) {
            Permut32 fperm = t.front_perm * f_inv;
            t.circ.collect(circuit);
            EccMember candidate{relabelled(circuit, fperm.inv()), perm * b_inv * t.back_perm * fperm};
            if (!best || candidate < *best) best = std::move(candidate);
        }
    }
    if (!best) fatal("ECC bucket without circuits");
    return std::move(*best);
}

// One circuit being walked, prefix by prefix.
struct Walk {
    std::vector<Instr32> instrs;
    Permut32 perm;
    size_t next = 0;           // index of the next instruction to append
    std::vector<Instr32> vec;  // the prefix, its known part replaced by class roots
    Permut32 permut;

    // A reduction at the current prefix waiting for its remainders' answers.
    const CircuitECC *bucket = nullptr;
    Permut32 f, b;
    EccMember red1, red2;
    std::optional<EccMember> answer1;

    Walk(std::vector<Instr32> i, Permut32 p) : instrs(std::move(i)), perm(p), permut(p) {}
};

// The rest of the prefix is now known to be the class's root.
void replace_by_root(Walk &w) {
    const CircTriple &root = w.bucket->root_entry();
    Permut32 fperm = root.front_perm * w.f.inv();
    root.circ.collect(w.vec);
    for (Instr32 &i : w.vec) i = i.apply_permutation(fperm.inv());
    w.permut = w.permut * w.b.inv() * root.back_perm * fperm;
    w.bucket = nullptr;
    w.answer1.reset();
    ++w.next;
}

std::string join(std::span<const Instr32> instrs, const char *sep) {
    std::ostringstream os;
    os << fjoin(sep, instrs);
    return os.str();
}

[[noreturn]] void fail_non_deterministic(const Walk &w, const EccMember &a1, const EccMember &a2) {
    std::ostringstream os;
    os << "Non-deterministic equivalence detected during checked equivalence: \n " << w.bucket->str() << " vs "
       << join(relabelled(w.vec, w.f.inv()), " ") << " \n " << join(w.red1.first, ", ") << ' ' << w.red1.second
       << " vs " << join(w.red2.first, ", ") << ' ' << w.red2.second << " \n " << join(a1.first, ", ") << ' '
       << a1.second << " vs " << join(a2.first, ", ") << ' ' << a2.second;
    fatal(os.str());
}

}  // namespace

EccMember RawECCs::checked_equivalent(std::span<const Instr32> instrs, Permut32 perm,
                                      const Evaluator &evaluator) const {
    check_masked_len(instrs.size());
    // Each walk, once done, hands its answer to the walk below it. The order
    // of the work (and so which error is reported first) is that of a
    // depth-first recursion: the first remainder's check and answer, then the
    // second's, then their comparison, then the next prefix.
    std::vector<Walk> stack;
    stack.emplace_back(std::vector<Instr32>(instrs.begin(), instrs.end()), perm);
    std::optional<EccMember> returned;
    CircuitKey ev;
    // Starts the check of a remainder (invalidates references into the stack).
    auto push = [&](EccMember m) {
        if (stack.size() >= MAX_DEPTH)
            fatal("Checked equivalence nested deeper than its limit of " + std::to_string(MAX_DEPTH) +
                  " reductions");
        stack.emplace_back(std::move(m.first), m.second);
    };
    for (;;) {
        Walk &w = stack.back();
        if (returned) {
            if (!w.answer1) {
                w.answer1 = std::move(returned);
                returned.reset();
                push(w.red2);
                continue;
            }
            EccMember answer2 = std::move(*returned);
            returned.reset();
            if (*w.answer1 != answer2) fail_non_deterministic(w, *w.answer1, answer2);
            replace_by_root(w);
            continue;
        }
        if (w.next == w.instrs.size()) {
            EccMember answer = least_equivalent(*this, w.instrs, w.perm, evaluator);
            stack.pop_back();
            if (stack.empty()) return answer;
            returned = std::move(answer);
            continue;
        }
        w.vec.push_back(w.instrs[w.next].apply_permutation(w.permut.inv()));
        evaluator.evaluate_key(w.vec, ev);
        auto found = inner.find(ev.key);
        if (found == inner.end()) {
            ++w.next;
            continue;
        }
        if (ev.pairs.empty()) fatal("Evaluation without permutation pairs");
        w.bucket = &found->second;
        w.f = ev.pairs.front().front;
        w.b = ev.pairs.front().back;
        // A prefix with qubit symmetries has one frame per permutation pair.
        // A search stores a circuit once per pair, so the first frame always
        // finds its match there; a map that keeps one frame per circuit (an
        // evaluator switch) may hold the match in another frame only.
        std::optional<std::pair<EccMember, EccMember>> reduced;
        for (PermPair pair : ev.pairs) {
            reduced = w.bucket->try_export_equivalence(pair.front, w.vec, pair.back);
            if (reduced) {
                w.f = pair.front;
                w.b = pair.back;
                break;
            }
        }
        if (!reduced) reduced = w.bucket->export_equivalence(w.f, w.vec, w.b);  // reports the first frame
        std::tie(w.red1, w.red2) = std::move(*reduced);
        if (w.red1.first.empty() && w.red2.first.empty()) {
            replace_by_root(w);
            continue;
        }
        push(w.red1);
    }
}

// ---------------------------------------------------------------- subset check

void RawECCs::check_identity_subset(const RawECCs &ecc1, const Evaluator &evaluator) const {
    constexpr size_t GROUP = 4096;
    std::vector<const CircuitECC *> group;
    group.reserve(std::min(GROUP, inner.size()));
    for (auto it = inner.begin(); it != inner.end();) {
        group.clear();
        for (; it != inner.end() && group.size() < GROUP; ++it) group.push_back(&it->second);
        pool::for_each(
            group.size(),
            [&](size_t k) {
                const CircuitECC &bucket = *group[k];
                CircuitKey ev;
                for (const auto &[circ, perm] : bucket.simplify().members) {
                    evaluator.evaluate_key(circ, ev);
                    if (!ecc1.inner.contains(ev.key))
                        fatal("assertion failed: ecc1.contains_key(&bv.hash_value())");
                    (void)ecc1.checked_equivalent(circ, perm, evaluator);
                }
            },
            2);
    }
}

}  // namespace larkspan

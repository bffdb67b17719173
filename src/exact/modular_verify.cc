// Exact equality of circuits of built-in gates, decided through prime fields.
//
// Why images modulo primes prove equality. Let U_R, U_X be the unitaries of
// the first member and of another one (trailing permutations applied), with
// k_R and k_X h gates, in the field Q(ω_N) of field_order. If U_X = c·U_R for
// a global phase c, then c lies in the field and every Galois conjugate of c
// has modulus 1 (conjugating a gate's entries gives a unitary again: ±h, or a
// monomial matrix of roots of unity), so c is a root of unity, c = ω_N^j
// (Kronecker; N is even, so these are all of the field's roots of unity).
// For K = max(k_R, k_X) every entry
//     E = √2^K · (U_X − ω_N^j·U_R)_e
// is an algebraic integer of Z[ω_N], and for every embedding σ of the field
// |σ(E)| ≤ 2^{K/2}·(|σ(U_X)_e| + |σ(U_R)_e|) ≤ 2^{1+K/2}, the conjugated
// unitaries' entries being at most 1 in modulus. So its norm satisfies
// |N(E)| ≤ 2^{φ(N)(1+K/2)}. Each prime field F_p here sends ω_N to a
// primitive N-th root r, a homomorphism whose kernel is a prime ideal 𝔭 of
// norm p. If E maps to 0 in the fields of distinct primes p_1..p_m, then
// p_1···p_m divides N(E); when that product exceeds the bound, N(E) = 0 and
// E = 0. Hence: find j from one pivot entry in the first field (it is forced:
// the powers of r are distinct), check every entry in every field with the
// same j, and use enough primes (each above 2^61). Any mismatch refutes.
// Mostly one prime suffices: φ(8)(1 + K/2) = 4 + 2K bits for the Clifford+T
// field, below 61 for K ≤ 28.
//
// Matrices are computed unnormalised, M = √2^k·U (h adds and subtracts), and
// column by column as one array: entry (row r, column c) at c·2^n + r, so a
// gate on qubit q pairs the entries whose index differs in bit q.
#include <algorithm>
#include <cstring>
#include <vector>

#include "exact/exact_gate.h"
#include "exact/modular.h"
#include "exact/modular_kernels.h"
#include "exact/verify_internal.h"
#include "utils/fatal.h"

namespace larkspan::exact::detail {

namespace {

enum class OpKind : uint8_t { hadamard, one, two };

// A gate with its root exponents in units of ω_N.
struct Op {
    OpKind kind;
    uint8_t q0, q1;
    uint8_t row[4];
    uint16_t exp[4];
};

struct Compiled {
    std::vector<Op> ops;
    unsigned hadamards = 0;
};

void compile(const CircuitView &c, unsigned n_order, Compiled &out) {
    out.ops.clear();
    out.hadamards = 0;
    for (Instr32 i : c.instrs) {
        ExactGate g = *exact_gate(i.gate);
        Op op{};
        op.q0 = i.qargs.q[0];
        op.q1 = i.qargs.q[1];
        if (g.hadamard) {
            op.kind = OpKind::hadamard;
            ++out.hadamards;
        } else {
            op.kind = g.k == 1 ? OpKind::one : OpKind::two;
            unsigned scale = n_order / g.order;
            for (size_t l = 0; l < (size_t{1} << g.k); ++l) {
                op.row[l] = g.row[l];
                op.exp[l] = static_cast<uint16_t>(g.exp[l] * scale);
            }
        }
        out.ops.push_back(op);
    }
}

// M = √2^k·(unitary of the instructions), before the trailing permutation.
void unitary(const PrimeField &F, const uint64_t *w, const std::vector<Op> &ops, unsigned n, uint64_t *M) {
    const size_t d = size_t{1} << n, size = d * d;
    std::fill(M, M + size, 0);
    for (size_t c = 0; c < d; ++c) M[c * d + c] = F.one;
    for (const Op &op : ops) {
        if (op.kind == OpKind::hadamard) {
            apply_hadamard(F, M, size, op.q0);
        } else if (op.kind == OpKind::one) {
            const uint64_t f[2] = {w[op.exp[0]], w[op.exp[1]]};
            apply_monomial1(F, M, size, op.q0, f, op.row[0] == 1);
        } else {
            const uint64_t f[4] = {w[op.exp[0]], w[op.exp[1]], w[op.exp[2]], w[op.exp[3]]};
            apply_monomial2(F, M, size, op.q0, op.q1, op.row, f);
        }
    }
}

struct Scratch {
    std::vector<Compiled> compiled;
    std::vector<std::vector<uint64_t>> refs;  // the first member, one per prime
    std::vector<uint64_t> work;
    std::vector<uint32_t> ref_rows, rows;
    std::vector<uint64_t> roots, sqrt2;
};

Scratch &scratch() {
    thread_local Scratch s;
    return s;
}

// One prime's view of the class: the roots of ω_N, powers of √2, the first
// member's matrix and its pivot.
struct Field {
    const PrimeField *F;
    const uint64_t *w;      // w[e] = r^e, e < N
    const uint64_t *sqrt2;  // sqrt2[k] = √2^k, k <= K
    const uint64_t *ref;
    size_t pivot;           // an entry (c·d + r, after the permutation) nonzero in ref
};

}  // namespace

Verdict modular_verify(std::span<const CircuitView> members, unsigned n) {
    Scratch &s = scratch();
    unsigned order = 2;
    for (const CircuitView &c : members)
        for (Instr32 i : c.instrs) order = field_order(order, *exact_gate(i.gate));
    if (s.compiled.size() < members.size()) s.compiled.resize(members.size());
    unsigned kmax = 0;
    for (size_t m = 0; m < members.size(); ++m) {
        compile(members[m], order, s.compiled[m]);
        kmax = std::max(kmax, s.compiled[m].hadamards);
    }
    // Norm bound 2^{φ(N)(1 + K/2)}: primes above 2^61 each until their product exceeds it.
    const uint64_t bits = (uint64_t{totient(order)} * (2 + kmax) + 1) / 2;
    const size_t nprimes = bits / PRIME_BITS + 1;
    if (nprimes > PRIME_COUNT) {
        Verdict v;
        v.outcome = Outcome::undecided;
        v.reason = "a member has " + std::to_string(kmax) + " h gates; the exact arithmetic would need " +
                   std::to_string(nprimes) + " primes, more than its " + std::to_string(PRIME_COUNT);
        return v;
    }

    const size_t d = size_t{1} << n, size = d * d;
    s.roots.resize(nprimes * order);
    s.sqrt2.resize(nprimes * (kmax + 1));
    if (s.refs.size() < nprimes) s.refs.resize(nprimes);
    s.ref_rows.resize(d);
    s.rows.resize(d);
    s.work.resize(size);
    source_rows(members[0].perm, n, s.ref_rows.data());

    std::vector<Field> fields(nprimes);
    for (size_t l = 0; l < nprimes; ++l) {
        const PrimeField &F = prime_field(l);
        uint64_t *w = &s.roots[l * order];
        uint64_t base = F.pow(F.root, ROOT_ORDER_LCM / order);
        w[0] = F.one;
        for (unsigned e = 1; e < order; ++e) w[e] = F.mul(w[e - 1], base);
        uint64_t *r2 = &s.sqrt2[l * (kmax + 1)];
        r2[0] = F.one;
        if (kmax) {
            uint64_t root2 = F.add(w[order / 8], w[order - order / 8]);  // ω_8 + ω_8⁻¹
            for (unsigned k = 1; k <= kmax; ++k) r2[k] = F.mul(r2[k - 1], root2);
        }
        std::vector<uint64_t> &ref = s.refs[l];
        ref.resize(size);
        unitary(F, w, s.compiled[0].ops, n, ref.data());
        size_t pivot = 0;
        // M is invertible in F_p (its determinant is a root of unity times a power of 2), so some entry is nonzero.
        while (pivot < size && ref[(pivot / d) * d + s.ref_rows[pivot % d]] == 0) ++pivot;
        if (pivot == size) fatal("exact verification: a unitary vanished modulo a prime");
        fields[l] = Field{&F, w, r2, ref.data(), pivot};
    }

    const unsigned kr = s.compiled[0].hadamards;
    for (size_t m = 1; m < members.size(); ++m) {
        const unsigned kx = s.compiled[m].hadamards;
        source_rows(members[m].perm, n, s.rows.data());
        unsigned phase = 0;
        for (size_t l = 0; l < nprimes; ++l) {
            const Field &f = fields[l];
            const PrimeField &F = *f.F;
            const uint64_t *X = s.work.data();
            unitary(F, f.w, s.compiled[m].ops, n, s.work.data());
            // Compare √2^{kr}·U_X·(…) with ω^j·√2^{kx}·U_R·(…) scaled to the larger power.
            const uint64_t sa = kr >= kx ? f.sqrt2[kr - kx] : F.one;
            const uint64_t sb = kr >= kx ? F.one : f.sqrt2[kx - kr];
            const size_t pc = f.pivot / d, pr = f.pivot % d;
            const uint64_t lhs = F.mul(X[pc * d + s.rows[pr]], sa);
            const uint64_t rhs = F.mul(f.ref[pc * d + s.ref_rows[pr]], sb);
            unsigned j = 0;
            while (j < order && F.mul(f.w[j], rhs) != lhs) ++j;
            if (j == order || (l > 0 && j != phase)) return Verdict{Outcome::refuted, m, 0.0, {}, {}};
            phase = j;
            const uint64_t c = F.mul(f.w[j], sb);
            const bool scale = sa != F.one;
            for (size_t col = 0; col < d; ++col) {
                const uint64_t *xc = X + col * d, *rc = f.ref + col * d;
                for (size_t r = 0; r < d; ++r) {
                    uint64_t x = xc[s.rows[r]];
                    if (scale) x = F.mul(x, sa);
                    if (x != F.mul(c, rc[s.ref_rows[r]])) return Verdict{Outcome::refuted, m, 0.0, {}, {}};
                }
            }
        }
    }
    return Verdict{};
}

}  // namespace larkspan::exact::detail

// Exact equality, for every value of the input parameters, of circuits that
// use symbolic gates (with built-in gates around them).
//
// The matrices are Laurent polynomials. Put z_j = e^{i·p_j/2}. A symbolic
// gate over the angle θ = Σ c_j·p_j + π·a/b has entries that are Laurent
// polynomials in the z_j with coefficients in a cyclotomic field: rz, p and cp
// use u = e^{iθ} = ζ·Π z_j^{2c_j} (ζ = e^{iπa/b}), rx, ry, crz and rzz the
// half angle u = e^{iθ/2} = ζ'·Π z_j^{c_j} (ζ' = e^{iπa/2b}); rx and ry
// scaled by 2 have the entries u ± u⁻¹ (times ±1, ±i). So for a circuit X with
// k h gates and r rx/ry gates, M_X = √2^{s_X}·U_X with s_X = k + 2r has
// entries in Z[ω_N][z^±1], ω_N the root of unity of the smallest (even) field
// holding every gate's constants (with ω_8 for √2 when h is used, ω_4 for ry).
//
// The global phase. If U_X = c·U_R for a phase c that may depend on the
// inputs, c is a rational function with c^{2^n} = det U_X / det U_R. Every
// gate's determinant is a root of unity times a monomial, so (the Laurent
// ring being a unique factorisation domain) c = κ·z^m with κ a root of unity
// of Q(ω_N), i.e. κ = ω_N^j (N even), and 2^n·m the difference of the
// determinants' exponents: m is known before any arithmetic, and when it is
// not an integer vector the circuits differ.
//
// The identity to decide, entry by entry (T = max(s_X, s_R)):
//     E = √2^{T-s_X}·M_X − ω_N^j·z^m·√2^{T-s_R}·M_R = 0.
// Exponent bounds: every entry of a product lies in the exponent box summed
// over its gates (per gate [0, 2c] or [−|c|, |c|] in z_j), so z_j's exponents
// in E lie in [lo_j, hi_j], the union of X's box and R's box shifted by m; all
// of them are multiples of g_j, the gcd of the exponents the gates use, so E is
// a polynomial in y_j = z_j^{g_j} of degree at most d_j = (hi_j − lo_j)/g_j
// after a monomial shift.
//
// Deciding it exactly. Each prime field F_p of modular.h (p ≡ 1 mod 480, or
// mod N for angles whose roots of unity lie elsewhere, such as pi/7) is the
// image of Z[ω_N] under ω_N ↦ r, with a prime ideal 𝔭 of norm p as kernel. E's image
// is a polynomial over F_p of degree at most d_j in y_j; if it vanishes on the
// grid y_j ∈ {2, ..., d_j + 2} (d_j + 1 distinct nonzero points per variable)
// it is zero (a polynomial of degree at most d in a variable with d + 1 roots
// is zero; induction over the variables), so every coefficient of E lies in 𝔭.
// A coefficient is an algebraic integer, and for every embedding σ its
// conjugate is a Fourier coefficient of σ(E) on the torus |z_j| = 1, where the
// conjugated gates are still unitary after the scaling (σ(√2) = ±√2, σ of a
// root of unity is one), so |σ(coefficient)| ≤ 2·2^{T/2} and its norm is at
// most 2^{φ(N)(1+T/2)}. Lying in the ideals of primes whose product exceeds
// that, it is zero. The phase j is forced by one entry that is nonzero at the
// first grid point (M_R is invertible there: its determinant is a power of 2
// times a root of unity times a monomial); every prime must find the same j.
// If the circuits are equal, every check passes with the true j; so any
// failing check refutes, and passing all of them proves.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numeric>
#include <vector>

#include "circ/gate.h"
#include "exact/exact_gate.h"
#include "exact/modular.h"
#include "exact/modular_kernels.h"
#include "exact/verify_internal.h"
#include "utils/fatal.h"

namespace larkspan::exact::detail {

namespace {

// Grid points of one comparison in one prime field; a comparison that would
// need more is undecided.
constexpr uint64_t MAX_POINTS = uint64_t{1} << 22;
// The largest order of the field's root of unity (its powers are tabled).
constexpr uint64_t MAX_ORDER = uint64_t{1} << 20;
constexpr unsigned K = MAX_INPUT_PARAMS;
using Exps = std::array<int64_t, K>;

enum class Kind : uint8_t { hadamard, mono1, mono2, phase, cphase, rx, ry, crz, rzz };

// One gate, compiled for a class: fixed gates with their ω_N exponents,
// symbolic ones as u = ω_N^cexp · Π y_j^e[j].
struct SOp {
    Kind kind = Kind::hadamard;
    uint8_t q0 = 0, q1 = 0;
    uint8_t row[4] = {};
    uint32_t exp[4] = {};
    uint32_t cexp = 0;
    std::array<int32_t, K> e{};
};

// A symbolic gate as read once from the registry: z_j's exponent in u and
// u's constant root of unity ω_ord^num.
struct SymInfo {
    Family family;
    bool half;  // u is e^{iθ/2}
    std::array<int64_t, K> zexp{};
    uint64_t ord = 1, num = 0;
};

struct Member {
    std::vector<SOp> ops;
    unsigned scale = 0;  // M = √2^scale · U
    Exps lo{}, hi{};     // exponent box of z_j over the entries
    Exps det4{};         // 4·m-contribution: Σ over gates of 4·(det exponent)/2^{arity}
};

Kind kind_of(Family f) {
    switch (f) {
        case Family::rz:
        case Family::p: return Kind::phase;
        case Family::cp: return Kind::cphase;
        case Family::rx: return Kind::rx;
        case Family::ry: return Kind::ry;
        case Family::crz: return Kind::crz;
        case Family::rzz: return Kind::rzz;
    }
    return Kind::phase;
}

SymInfo sym_info(const SymbolicForm &f) {
    SymInfo s;
    s.family = f.family;
    s.half = f.family == Family::rx || f.family == Family::ry || f.family == Family::crz || f.family == Family::rzz;
    for (unsigned j = 0; j < K; ++j) s.zexp[j] = s.half ? f.angle.coef[j] : 2 * int64_t{f.angle.coef[j]};
    // e^{iπa/b} = ω_{2b}^a, e^{iπa/2b} = ω_{4b}^a
    int64_t ord = (s.half ? 4 : 2) * f.angle.pi_den;
    int64_t num = ((f.angle.pi_num % ord) + ord) % ord;
    int64_t g = std::gcd(num, ord);
    s.ord = num == 0 ? 1 : static_cast<uint64_t>(ord / g);
    s.num = num == 0 ? 0 : static_cast<uint64_t>(num / g);
    return s;
}

// One instruction of a member before compilation.
struct Read {
    Instr32 instr;
    std::optional<ExactGate> fixed;
    SymInfo sym;
};

Verdict undecided(std::string reason) {
    Verdict v;
    v.outcome = Outcome::undecided;
    v.reason = std::move(reason);
    return v;
}

Member compile(const std::vector<Read> &reads, unsigned N, const std::array<int64_t, K> &g) {
    Member m;
    for (const Read &rd : reads) {
        SOp op;
        op.q0 = rd.instr.qargs.q[0];
        op.q1 = rd.instr.qargs.q[1];
        if (rd.fixed) {
            const ExactGate &x = *rd.fixed;
            if (x.hadamard) {
                op.kind = Kind::hadamard;
                ++m.scale;
            } else {
                op.kind = x.k == 1 ? Kind::mono1 : Kind::mono2;
                for (size_t l = 0; l < (size_t{1} << x.k); ++l) {
                    op.row[l] = x.row[l];
                    op.exp[l] = x.exp[l] * (N / x.order);
                }
            }
            m.ops.push_back(op);
            continue;
        }
        const SymInfo &s = rd.sym;
        op.kind = kind_of(s.family);
        op.cexp = static_cast<uint32_t>(s.num * (N / s.ord));
        if (op.kind == Kind::rx || op.kind == Kind::ry) m.scale += 2;
        for (unsigned j = 0; j < K; ++j) {
            int64_t z = s.zexp[j];
            if (z == 0) continue;
            op.e[j] = static_cast<int32_t>(z / g[j]);
            if (s.half) {
                m.lo[j] -= z < 0 ? -z : z;
                m.hi[j] += z < 0 ? -z : z;
            } else {
                m.lo[j] += std::min<int64_t>(0, z);
                m.hi[j] += std::max<int64_t>(0, z);
            }
            // det: rz, p = e^{iθ} on one qubit (4·z/2); cp = e^{iθ} on two (4·z/4)
            if (op.kind == Kind::phase) m.det4[j] += 2 * z;
            if (op.kind == Kind::cphase) m.det4[j] += z;
        }
        m.ops.push_back(op);
    }
    return m;
}

// One prime's constants: the powers of ω_N and the grid's coordinates.
struct FieldCtx {
    const PrimeField *F = nullptr;
    std::vector<uint64_t> w;  // w[e] = r^e, e < N
    uint64_t two = 0, root2 = 0;
    std::vector<uint64_t> y, yinv;  // the point values 2, 3, ... and their inverses

    void grow(size_t points) {
        while (y.size() < points) {
            uint64_t v = F->from_plain(y.size() + 2);
            y.push_back(v);
            yinv.push_back(F->pow(v, F->p - 2));
        }
    }
    // √2^k (√2 = ω_8 + ω_8⁻¹ is in the field whenever k can be odd).
    uint64_t sqrt2_pow(unsigned k) const {
        uint64_t r = F->pow(two, k / 2);
        return k % 2 ? F->mul(r, root2) : r;
    }
    // y^e for a signed e.
    uint64_t ypow(size_t a, int64_t e) const { return e >= 0 ? F->pow(y[a], e) : F->pow(yinv[a], -e); }
};

// The class-wide view of a grid point: per variable y_j^e for |e| <= E.
struct Powers {
    unsigned E = 0;
    std::vector<uint64_t> t;  // t[j·(2E+1) + E + e]

    uint64_t at(unsigned j, int32_t e) const { return t[j * (2 * E + 1) + E + e]; }
    void fill(const FieldCtx &f, const std::array<size_t, K> &coord, const std::array<bool, K> &used) {
        const PrimeField &F = *f.F;
        t.resize(K * (2 * E + 1));
        for (unsigned j = 0; j < K; ++j) {
            if (!used[j]) continue;
            uint64_t *row = &t[j * (2 * E + 1) + E];
            row[0] = F.one;
            for (unsigned e = 1; e <= E; ++e) {
                row[e] = F.mul(row[e - 1], f.y[coord[j]]);
                row[-static_cast<int64_t>(e)] = F.mul(row[-static_cast<int64_t>(e) + 1], f.yinv[coord[j]]);
            }
        }
    }
};

// M_X at a grid point, before the trailing permutation.
void evaluate(const FieldCtx &f, unsigned N, const Powers &pw, const Member &m, unsigned n, uint64_t *M) {
    const PrimeField &F = *f.F;
    const uint64_t *w = f.w.data();
    const size_t d = size_t{1} << n, size = d * d;
    std::fill(M, M + size, 0);
    for (size_t c = 0; c < d; ++c) M[c * d + c] = F.one;
    static constexpr uint8_t DIAG[4] = {0, 1, 2, 3};
    for (const SOp &op : m.ops) {
        if (op.kind == Kind::hadamard) {
            apply_hadamard(F, M, size, op.q0);
            continue;
        }
        if (op.kind == Kind::mono1) {
            const uint64_t fs[2] = {w[op.exp[0]], w[op.exp[1]]};
            apply_monomial1(F, M, size, op.q0, fs, op.row[0] == 1);
            continue;
        }
        if (op.kind == Kind::mono2) {
            const uint64_t fs[4] = {w[op.exp[0]], w[op.exp[1]], w[op.exp[2]], w[op.exp[3]]};
            apply_monomial2(F, M, size, op.q0, op.q1, op.row, fs);
            continue;
        }
        uint64_t u = w[op.cexp], ui = w[(N - op.cexp) % N];
        for (unsigned j = 0; j < K; ++j)
            if (op.e[j]) u = F.mul(u, pw.at(j, op.e[j])), ui = F.mul(ui, pw.at(j, -op.e[j]));
        const uint64_t one = F.one;
        switch (op.kind) {
            case Kind::phase: {
                const uint64_t fs[2] = {one, u};
                apply_monomial1(F, M, size, op.q0, fs, false);
                break;
            }
            case Kind::cphase: {
                const uint64_t fs[4] = {one, one, one, u};
                apply_monomial2(F, M, size, op.q0, op.q1, DIAG, fs);
                break;
            }
            case Kind::crz: {
                const uint64_t fs[4] = {one, one, ui, u};
                apply_monomial2(F, M, size, op.q0, op.q1, DIAG, fs);
                break;
            }
            case Kind::rzz: {
                const uint64_t fs[4] = {ui, u, u, ui};
                apply_monomial2(F, M, size, op.q0, op.q1, DIAG, fs);
                break;
            }
            case Kind::rx: {  // 2·rx = [[u + u⁻¹, −(u − u⁻¹)], [−(u − u⁻¹), u + u⁻¹]]
                const uint64_t a = F.add(u, ui), b = F.sub(ui, u);
                const uint64_t g[4] = {a, b, b, a};
                apply_dense1(F, M, size, op.q0, g);
                break;
            }
            case Kind::ry: {  // 2·ry = [[u + u⁻¹, i(u − u⁻¹)], [−i(u − u⁻¹), u + u⁻¹]]
                const uint64_t a = F.add(u, ui), b = F.mul(w[N / 4], F.sub(u, ui));
                const uint64_t g[4] = {a, b, F.neg(b), a};
                apply_dense1(F, M, size, op.q0, g);
                break;
            }
            default: break;
        }
    }
}

// Numbers, for the witness of a refutation: U at the inputs, permutation applied.
std::vector<std::complex<double>> numeric_unitary(const CircuitView &c, unsigned n, std::span<const double> params) {
    using C = std::complex<double>;
    const size_t d = size_t{1} << n, size = d * d;
    std::vector<C> M(size, C(0));
    for (size_t i = 0; i < d; ++i) M[i * d + i] = 1.0;
    for (Instr32 ins : c.instrs) {
        GateMatrix g = ins.gate.matrix_at(params);
        const unsigned k = static_cast<unsigned>(ins.qargs.len());
        const size_t m = size_t{1} << k;
        size_t bit[2] = {0, 0}, mask = 0;
        for (unsigned t = 0; t < k; ++t) mask |= bit[t] = size_t{1} << ins.qargs.q[t];
        for (size_t base = 0; base < size; ++base) {
            if (base & mask) continue;
            size_t idx[4];
            C v[4];
            for (size_t j = 0; j < m; ++j) {
                size_t i = base;
                for (unsigned t = 0; t < k; ++t)
                    if ((j >> (k - 1 - t)) & 1) i |= bit[t];
                idx[j] = i;
                v[j] = M[i];
            }
            for (size_t j = 0; j < m; ++j) {
                C s = 0;
                for (size_t l = 0; l < m; ++l) s += g(j, l) * v[l];
                M[idx[j]] = s;
            }
        }
    }
    std::vector<uint32_t> rows(d);
    source_rows(c.perm, n, rows.data());
    std::vector<C> out(size);
    for (size_t col = 0; col < d; ++col)
        for (size_t r = 0; r < d; ++r) out[col * d + r] = M[col * d + rows[r]];
    return out;
}

// Input values at which the members visibly differ: the farthest apart up to
// a global phase of a few fixed pseudo-random vectors (reproducible).
std::vector<double> witness(const CircuitView &x, const CircuitView &r, unsigned n, unsigned inputs) {
    std::vector<double> best, params(inputs);
    double best_dist = -1;
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int attempt = 0; attempt < 16; ++attempt) {
        for (double &p : params) {
            state += 0x9e3779b97f4a7c15ull;  // splitmix64
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            z ^= z >> 31;
            p = std::round(static_cast<double>(z >> 11) * 0x1p-53 * 2 * 3.141592653589793 * 1000) / 1000;
        }
        auto a = numeric_unitary(x, n, params), b = numeric_unitary(r, n, params);
        size_t piv = 0;
        for (size_t i = 1; i < b.size(); ++i)
            if (std::abs(b[i]) > std::abs(b[piv])) piv = i;
        std::complex<double> c = a[piv] / b[piv];
        if (std::abs(c) > 0) c /= std::abs(c);
        double dist = 0;
        for (size_t i = 0; i < a.size(); ++i) dist = std::max(dist, std::abs(a[i] - c * b[i]));
        if (dist > best_dist) best_dist = dist, best = params;
    }
    return best;
}

struct Scratch {
    std::vector<uint64_t> ref, work;
    std::vector<uint32_t> ref_rows, rows;
    Powers pw;
};

Scratch &scratch() {
    thread_local Scratch s;
    return s;
}

// Decides member X against the first member R (see the head of this file).
// `undecided_reason` is set when the comparison is beyond the budgets.
Outcome compare(const Member &X, const Member &R, const CircuitView &xv, const CircuitView &rv, unsigned n,
                unsigned N, const std::array<int64_t, K> &g, std::string &undecided_reason) {
    std::array<bool, K> used{};
    std::array<size_t, K> npts{};
    Exps mexp{};
    uint64_t points = 1;
    for (unsigned j = 0; j < K; ++j) {
        npts[j] = 1;
        int64_t diff = X.det4[j] - R.det4[j];
        if (g[j] == 0) continue;
        if (diff % 4 != 0 || (diff / 4) % g[j] != 0) return Outcome::refuted;  // no monomial phase
        int64_t m = diff / 4;
        int64_t lo = std::min(X.lo[j], R.lo[j] + m), hi = std::max(X.hi[j], R.hi[j] + m);
        used[j] = true;
        mexp[j] = m / g[j];
        npts[j] = static_cast<size_t>((hi - lo) / g[j] + 1);
        points = points > MAX_POINTS ? points : points * npts[j];
    }
    if (points > MAX_POINTS) {
        undecided_reason = "the exact comparison of symbolic circuits would need more than " +
                           std::to_string(MAX_POINTS) + " evaluation points";
        return Outcome::undecided;
    }
    const unsigned T = std::max(X.scale, R.scale);
    const uint64_t bits = (uint64_t{totient(N)} * (2 + T) + 1) / 2;
    const size_t nprimes = bits / PRIME_BITS + 1;
    if (nprimes > PRIME_COUNT) {
        undecided_reason = "the exact arithmetic would need " + std::to_string(nprimes) + " primes, more than its " +
                           std::to_string(PRIME_COUNT);
        return Outcome::undecided;
    }
    Scratch &s = scratch();
    const size_t d = size_t{1} << n, size = d * d;
    s.ref.resize(size);
    s.work.resize(size);
    s.ref_rows.resize(d);
    s.rows.resize(d);
    source_rows(rv.perm, n, s.ref_rows.data());
    source_rows(xv.perm, n, s.rows.data());
    unsigned E = 0;
    for (const Member *m : {&X, &R})
        for (const SOp &op : m->ops)
            for (int32_t e : op.e) E = std::max<unsigned>(E, static_cast<unsigned>(e < 0 ? -e : e));
    s.pw.E = E;
    size_t maxpts = *std::max_element(npts.begin(), npts.end());

    unsigned phase = 0;
    for (size_t l = 0; l < nprimes; ++l) {
        FieldCtx f;
        f.F = ROOT_ORDER_LCM % N == 0 ? &prime_field(l) : prime_field_for(N, l);
        if (!f.F) {
            undecided_reason = "too few primes hold the roots of unity of order " + std::to_string(N);
            return Outcome::undecided;
        }
        const PrimeField &F = *f.F;
        f.w.resize(N);
        uint64_t base = ROOT_ORDER_LCM % N == 0 ? F.pow(F.root, ROOT_ORDER_LCM / N) : F.root;
        f.w[0] = F.one;
        for (unsigned e = 1; e < N; ++e) f.w[e] = F.mul(f.w[e - 1], base);
        f.two = F.from_plain(2);
        f.root2 = N % 8 == 0 ? F.add(f.w[N / 8], f.w[N - N / 8]) : 0;
        f.grow(maxpts);
        const uint64_t sa = f.sqrt2_pow(T - X.scale), sb = f.sqrt2_pow(T - R.scale);
        std::array<size_t, K> coord{};
        bool first = true;
        for (;;) {
            s.pw.fill(f, coord, used);
            evaluate(f, N, s.pw, R, n, s.ref.data());
            evaluate(f, N, s.pw, X, n, s.work.data());
            uint64_t zm = sb;
            for (unsigned j = 0; j < K; ++j)
                if (used[j] && mexp[j]) zm = F.mul(zm, f.ypow(coord[j], mexp[j]));
            const uint64_t *Xm = s.work.data(), *Rm = s.ref.data();
            if (first) {  // the phase, from an entry nonzero in R here
                size_t piv = 0;
                while (piv < size && Rm[(piv / d) * d + s.ref_rows[piv % d]] == 0) ++piv;
                if (piv == size) fatal("exact verification: a unitary vanished modulo a prime");
                const uint64_t lhs = F.mul(Xm[(piv / d) * d + s.rows[piv % d]], sa);
                const uint64_t rhs = F.mul(Rm[(piv / d) * d + s.ref_rows[piv % d]], zm);
                unsigned j = 0;
                while (j < N && F.mul(f.w[j], rhs) != lhs) ++j;
                if (j == N || (l > 0 && j != phase)) return Outcome::refuted;
                phase = j;
                first = false;
            }
            const uint64_t c = F.mul(f.w[phase], zm);
            for (size_t col = 0; col < d; ++col) {
                const uint64_t *xc = Xm + col * d, *rc = Rm + col * d;
                for (size_t r = 0; r < d; ++r)
                    if (F.mul(xc[s.rows[r]], sa) != F.mul(c, rc[s.ref_rows[r]])) return Outcome::refuted;
            }
            unsigned j = 0;  // the next grid point
            while (j < K && (!used[j] || ++coord[j] == npts[j])) coord[j++] = 0;
            if (j == K) break;
        }
    }
    return Outcome::exact;
}

}  // namespace

Verdict symbolic_verify(std::span<const CircuitView> members, unsigned n) {
    std::vector<std::vector<Read>> reads(members.size());
    uint64_t N = 2;
    std::array<int64_t, K> g{};
    unsigned inputs = 0;
    for (size_t m = 0; m < members.size(); ++m)
        for (Instr32 i : members[m].instrs) {
            Read rd{i, exact_gate(i.gate), {}};
            if (rd.fixed) {
                N = field_order(static_cast<unsigned>(N), *rd.fixed);
            } else {
                std::optional<SymbolicForm> form = i.gate.symbolic();
                if (!form) fatal("exact verification: " + i.gate.display() + " is neither built in nor symbolic");
                rd.sym = sym_info(*form);
                inputs = std::max(inputs, form->angle.inputs_used());
                N = std::lcm(N, rd.sym.ord);
                if (form->family == Family::ry) N = std::lcm<uint64_t>(N, 4);
                if (rd.sym.ord > MAX_ORDER || N > MAX_ORDER)
                    return undecided("the angles of the members need a root of unity of order above " +
                                     std::to_string(MAX_ORDER) + " (" + i.gate.display() + ")");
                for (unsigned j = 0; j < K; ++j) g[j] = std::gcd(g[j], rd.sym.zexp[j]);
            }
            reads[m].push_back(rd);
        }
    const unsigned order = static_cast<unsigned>(N);
    std::vector<Member> compiled;
    compiled.reserve(members.size());
    for (const auto &r : reads) compiled.push_back(compile(r, order, g));
    for (size_t m = 1; m < members.size(); ++m) {
        std::string reason;
        Outcome o = compare(compiled[m], compiled[0], members[m], members[0], n, order, g, reason);
        if (o == Outcome::undecided) return undecided(std::move(reason));
        if (o == Outcome::refuted) {
            Verdict v{Outcome::refuted, m, 0.0, {}, {}};
            v.witness = witness(members[m], members[0], n, inputs);
            return v;
        }
    }
    return Verdict{};
}

}  // namespace larkspan::exact::detail

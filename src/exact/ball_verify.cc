// Numeric verification with rigorous error bounds, for circuits that use
// gates registered from matrices.
//
// Every entry is a ball: a complex double midpoint and a radius bounding the
// distance to the true value, the value the registered matrices define (for
// a built-in gate, its exact matrix: its doubles are correctly rounded, so
// each entry lies within 2^-52·|entry| of them). A gate application
// w_j = Σ_l M_jl·v_l over m = 2^k terms grows the radius by the propagated
// radii plus the rounding of the sum: under IEEE round-to-nearest a complex
// product errs by at most √5·u·|M||v| and a sum of m terms by (m−1)·u·Σ|terms|
// (u = 2^-53), so (m + 4)·2^-52·Σ|M_jl||v_l| bounds it, |z| itself being
// bounded from above by |Re z| + |Im z|. Radii are computed rounding to
// nearest too, so each is inflated by a factor 1 + 2^-40 and an absolute
// 2^-1000 that covers underflow.
//
// Members are compared with the first after a global phase c taken from the
// first member's largest entry; ε bounds every entry of |U_X − c·U_R|.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <vector>

#include "circ/gate.h"
#include "exact/exact_gate.h"
#include "exact/verify_internal.h"

namespace larkspan::exact::detail {

namespace {

using C = std::complex<double>;

constexpr double U2 = 0x1p-52;  // twice the unit roundoff
constexpr double INFLATE = 1.0 + 0x1p-40;
constexpr double TINY = 0x1p-1000;

double abs1(C z) { return std::fabs(z.real()) + std::fabs(z.imag()); }

struct Ball {
    std::vector<C> mid;
    std::vector<double> rad;
};

// One gate as a dense 2^k × 2^k matrix (row-major) with per-entry radii.
struct DenseGate {
    unsigned k = 0;
    std::vector<C> m;
    std::vector<double> rad;
};

DenseGate dense(Gate16 g) {
    DenseGate out;
    bool builtin = exact_gate(g).has_value();
    g.with_matrix([&](const GateMatrix &mat) {
        size_t dim = mat.rows;
        out.k = static_cast<unsigned>(std::countr_zero(dim));
        out.m.resize(dim * dim);
        out.rad.resize(dim * dim);
        for (size_t r = 0; r < dim; ++r)
            for (size_t c = 0; c < dim; ++c) {
                C v = mat(r, c);
                out.m[r * dim + c] = v;
                out.rad[r * dim + c] = builtin ? abs1(v) * U2 : 0.0;
            }
    });
    return out;
}

void apply(const DenseGate &g, Instr32 instr, unsigned n, Ball &b) {
    const size_t d = size_t{1} << n, size = d * d, m = size_t{1} << g.k;
    size_t bit[2] = {0, 0}, mask = 0;
    for (unsigned t = 0; t < g.k; ++t) {
        bit[t] = size_t{1} << instr.qargs.q[t];
        mask |= bit[t];
    }
    const double gamma = static_cast<double>(m + 4) * U2;
    C v[4], w[4];
    double vr[4], wr[4];
    size_t idx[4];
    for (size_t base = 0; base < size; ++base) {
        if (base & mask) continue;
        for (size_t j = 0; j < m; ++j) {
            // qargs[0] is the most significant bit of the local index
            size_t i = base;
            for (unsigned t = 0; t < g.k; ++t)
                if ((j >> (g.k - 1 - t)) & 1) i |= bit[t];
            idx[j] = i;
            v[j] = b.mid[i];
            vr[j] = b.rad[i];
        }
        for (size_t j = 0; j < m; ++j) {
            C sum = 0;
            double prop = 0, mag = 0;
            for (size_t l = 0; l < m; ++l) {
                C a = g.m[j * m + l];
                sum += a * v[l];
                double av = abs1(v[l]);
                prop += (abs1(a) + g.rad[j * m + l]) * vr[l] + g.rad[j * m + l] * av;
                mag += abs1(a) * av;
            }
            w[j] = sum;
            wr[j] = (prop + gamma * mag) * INFLATE + TINY;
        }
        for (size_t j = 0; j < m; ++j) {
            b.mid[idx[j]] = w[j];
            b.rad[idx[j]] = wr[j];
        }
    }
}

void unitary(const CircuitView &c, unsigned n, Ball &b) {
    const size_t d = size_t{1} << n;
    b.mid.assign(d * d, C(0));
    b.rad.assign(d * d, 0.0);
    for (size_t i = 0; i < d; ++i) b.mid[i * d + i] = 1.0;
    for (Instr32 i : c.instrs) apply(dense(i.gate), i, n, b);
}

}  // namespace

Verdict ball_verify(std::span<const CircuitView> members, unsigned n) {
    const size_t d = size_t{1} << n;
    Ball ref, x;
    std::vector<uint32_t> ref_rows(d), rows(d);
    unitary(members[0], n, ref);
    source_rows(members[0].perm, n, ref_rows.data());
    auto at = [d](const std::vector<uint32_t> &rows, size_t col, size_t r) { return col * d + rows[r]; };
    size_t pivot = 0;
    double best = -1;
    for (size_t e = 0; e < d * d; ++e) {
        double a = abs1(ref.mid[at(ref_rows, e / d, e % d)]);
        if (a > best) best = a, pivot = e;
    }
    Verdict v;
    v.outcome = Outcome::within;
    for (size_t m = 1; m < members.size(); ++m) {
        unitary(members[m], n, x);
        source_rows(members[m].perm, n, rows.data());
        C rp = ref.mid[at(ref_rows, pivot / d, pivot % d)];
        C xp = x.mid[at(rows, pivot / d, pivot % d)];
        C c = 1.0;
        if (rp != C(0) && xp != C(0)) {
            c = xp / rp;
            c /= std::abs(c);
        }
        // |U_X − c*·U_R| for the unit c* = c/|c|, which is within 4u of c.
        double eps = 0;
        for (size_t col = 0; col < d; ++col)
            for (size_t r = 0; r < d; ++r) {
                size_t ix = at(rows, col, r), ir = at(ref_rows, col, r);
                double diff = abs1(x.mid[ix] - c * ref.mid[ir]);
                double rounding = 8 * U2 * (abs1(x.mid[ix]) + abs1(ref.mid[ir]) + ref.rad[ir]);
                eps = std::max(eps, (diff + x.rad[ix] + ref.rad[ir] * (1 + 4 * U2) + rounding) * INFLATE);
            }
        if (!(eps <= NUMERIC_TOLERANCE)) return Verdict{Outcome::refuted, m, eps, {}, {}};
        v.epsilon = std::max(v.epsilon, eps);
    }
    return v;
}

}  // namespace larkspan::exact::detail

/*
 * Applies gates to a StateVec in place, on separate real and imaginary arrays. Nine built-in gates
 * get hand-written loops over amplitude pairs or quads, looked up by gate handle in a table built
 * once. Every other gate becomes a FixedMatrix: row-major real and imaginary parts for 1 to 3
 * qubits, cached per thread and per gate. Symbolic gates are cached per thread and per parameter
 * values. multiply_k then multiplies each block of 2^k amplitudes picked out by the qubit
 * arguments. Argument checks (arity, range, uniqueness) run before any amplitude is touched, and
 * their failures are fatal.
 */
#include "state/kernels.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "state/state_vec.h"
#include "utils/fatal.h"

namespace larkspan {

namespace {

constexpr double KAPPA = 0.7071067811865476;  // 0x3FE6A09E667F3BCD

// The first pair a gate on qubit q touches is (0, 2^q): report that index.
[[noreturn]] void qubit_out_of_range(uint8_t q, size_t len) {
    // Guards the shift, since shifting by 64 or more is undefined: q = 3 reports index 8, and q =
    // 70 reports SIZE_MAX.
    fatal_index(q < 64 ? (size_t{1} << q) : SIZE_MAX, len);
}

void check_arity(std::span<const uint8_t> qargs, size_t k) {
    if (qargs.size() != k) fatal("Number of qubit arguments does not match gate arity");
}

// Calls f(i0, i1) for every index i0 with bit q clear and i1 = i0 | 2^q,
// in increasing order of the remaining bits.
template <class F>
inline void for_pairs(const StateVec &s, uint8_t q, F &&f) {
    // Example: len 8, q = 1 gives step 2 and hi = 0, 4, so the pairs are (0,2), (1,3), (4,6),
    // (5,7).
    size_t len = s.len();
    size_t step = size_t{1} << q;
    for (size_t hi = 0; hi < len; hi += 2 * step)
        for (size_t i0 = hi; i0 < hi + step; ++i0) f(i0, i0 + step);
}

// Calls f(base) for every index with bits a and b clear, in increasing order.
template <class F>
inline void for_quads(const StateVec &s, uint8_t a, uint8_t b, F &&f) {
    // Three nested strides: x over blocks of 2*shi, y over sub-blocks of 2*slo, and base over the
    // slo indices below bit lo. Each visited base has both bits clear, so base | 2^a | 2^b stays
    // below len.
    uint8_t lo = a < b ? a : b, hi = a < b ? b : a;
    size_t len = s.len(), slo = size_t{1} << lo, shi = size_t{1} << hi;
    for (size_t x = 0; x < len; x += 2 * shi)
        for (size_t y = x; y < x + shi; y += 2 * slo)
            for (size_t base = y; base < y + slo; ++base) f(base);
}

// Arity is checked first, so qargs[0] exists before check_qargs and the return read it.
uint8_t one_qubit(const StateVec &s, std::span<const uint8_t> qargs) {
    check_arity(qargs, 1);
    check_qargs(s, qargs);
    return qargs[0];
}

// Applies diag(1, phase) with the phase product written out by `f(re, im, i1)`.
template <class F>
inline void phase_kernel(StateVec &s, std::span<const uint8_t> qargs, F &&f) {
    // The diagonal leaves the bit-clear amplitude unchanged, so only i1 is passed to f.
    uint8_t q = one_qubit(s, qargs);
    double *re = s.re_data(), *im = s.im_data();
    for_pairs(s, q, [&](size_t, size_t i1) { f(re[i1], im[i1]); });
}

}  // namespace

// Each qubit is compared with all earlier ones; this is quadratic, which suits the few arguments a
// gate takes. A repeat would make pair and quad indices collide.
void check_qargs(const StateVec &s, std::span<const uint8_t> qargs) {
    size_t n = s.nqubits();
    for (size_t t = 0; t < qargs.size(); ++t) {
        if (qargs[t] >= n) qubit_out_of_range(qargs[t], s.len());
        for (size_t u = 0; u < t; ++u)
            if (qargs[u] == qargs[t]) fatal("Qubit arguments must be unique");
    }
}

void perform_h_gate(StateVec &s, std::span<const uint8_t> qargs) {
    uint8_t q = one_qubit(s, qargs);
    double *re = s.re_data(), *im = s.im_data();
    // All four inputs are read before any write, because i0 and i1 are both overwritten.
    for_pairs(s, q, [&](size_t i0, size_t i1) {
        double ar = re[i0], ai = im[i0], br = re[i1], bi = im[i1];
        re[i0] = (ar + br) * KAPPA;
        im[i0] = (ai + bi) * KAPPA;
        re[i1] = (ar - br) * KAPPA;
        im[i1] = (ai - bi) * KAPPA;
    });
}

void perform_x_gate(StateVec &s, std::span<const uint8_t> qargs) {
    uint8_t q = one_qubit(s, qargs);
    double *re = s.re_data(), *im = s.im_data();
    for_pairs(s, q, [&](size_t i0, size_t i1) {
        std::swap(re[i0], re[i1]);
        std::swap(im[i0], im[i1]);
    });
}

void perform_z_gate(StateVec &s, std::span<const uint8_t> qargs) {
    phase_kernel(s, qargs, [](double &r, double &i) {
        // Negation is exact, so Z changes no magnitude bits.
        r = -r;
        i = -i;
    });
}

void perform_s_gate(StateVec &s, std::span<const uint8_t> qargs) {
    phase_kernel(s, qargs, [](double &r, double &i) {
        // Multiplies by i: (r + i·m)·i = -m + i·r, so the old real part must be saved first.
        double r0 = r;
        r = -i;
        i = r0;
    });
}

void perform_sdg_gate(StateVec &s, std::span<const uint8_t> qargs) {
    phase_kernel(s, qargs, [](double &r, double &i) {
        double r0 = r;
        r = i;
        i = -r0;
    });
}

void perform_t_gate(StateVec &s, std::span<const uint8_t> qargs) {
    phase_kernel(s, qargs, [](double &r, double &i) {
        // Multiplies by KAPPA·(1 + i) with each product rounded separately, not as (r0 -
        // i0)·KAPPA.
        double r0 = r, i0 = i;
        r = r0 * KAPPA - i0 * KAPPA;
        i = r0 * KAPPA + i0 * KAPPA;
    });
}

void perform_tdg_gate(StateVec &s, std::span<const uint8_t> qargs) {
    phase_kernel(s, qargs, [](double &r, double &i) {
        // The conjugate of the T update: multiplies by KAPPA·(1 - i).
        double r0 = r, i0 = i;
        r = r0 * KAPPA + i0 * KAPPA;
        i = i0 * KAPPA - r0 * KAPPA;
    });
}

void perform_cx_gate(StateVec &s, std::span<const uint8_t> qargs) {
    check_arity(qargs, 2);
    check_qargs(s, qargs);
    // qargs[0] is the control bit c and qargs[1] the target bit t. Only the pair with the control
    // set and the target differing is exchanged.
    size_t c = size_t{1} << qargs[0], t = size_t{1} << qargs[1];
    double *re = s.re_data(), *im = s.im_data();
    for_quads(s, qargs[0], qargs[1], [&](size_t base) {
        size_t i = base | c, j = base | c | t;
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
    });
}

void perform_swap_gate(StateVec &s, std::span<const uint8_t> qargs) {
    check_arity(qargs, 2);
    check_qargs(s, qargs);
    size_t a = size_t{1} << qargs[0], b = size_t{1} << qargs[1];
    double *re = s.re_data(), *im = s.im_data();
    for_quads(s, qargs[0], qargs[1], [&](size_t base) {
        // Swaps the index with only bit a set against the one with only bit b set; indices with
        // both bits equal are unchanged.
        size_t i = base | a, j = base | b;
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
    });
}

GateKernel find_kernel(Gate16 gate) {
    // Indexed by handle: the table is the map, the handle its own hash.
    static const std::vector<GateKernel> table = [] {
        struct Named {
            const char *name;
            GateKernel kernel;
        };
        const Named named[] = {
            {"h", perform_h_gate},     {"x", perform_x_gate},       {"z", perform_z_gate},
            {"t", perform_t_gate},     {"tdg", perform_tdg_gate},   {"s", perform_s_gate},
            {"sdg", perform_sdg_gate}, {"swap", perform_swap_gate}, {"cx", perform_cx_gate},
        };
        std::vector<GateKernel> t;
        for (const Named &e : named) {
            Gate16 g = Gate16::deserialize(e.name);
            // Gaps between handles are filled with nullptr, so handles without a kernel fall
            // through to the dense path.
            if (t.size() <= g.idx) t.resize(g.idx + 1u, nullptr);
            t[g.idx] = e.kernel;
        }
        return t;
    }();
    // Handles beyond the table, for example gates registered after it was built, get no kernel.
    return gate.idx < table.size() ? table[gate.idx] : nullptr;
}

// k is the number of qubit arguments, so a 4x4 matrix given three qubits fails in case 3.
void check_matrix_shape(size_t k, size_t rows, size_t cols) {
    switch (k) {
        case 1:
            if (rows != 2 || cols != 2) fatal("assertion failed: matrix.nrows() == 2 && matrix.ncols() == 2");
            return;
        case 2:
            if (rows != 4 || cols != 4) fatal("assertion failed: matrix.nrows() == 4 && matrix.ncols() == 4");
            return;
        case 3:
            if (rows != 8 || cols != 8) fatal("assertion failed: matrix.nrows() == 8 && matrix.ncols() == 8");
            return;
        default: fatal("Unsupported number of qubits: " + std::to_string(k));
    }
}

FixedMatrix to_fixed_matrix(const GateMatrix &m) {
    FixedMatrix f;
    // k = log2(rows) for the power-of-two sizes accepted upstream: rows 8 gives k = 3.
    f.k = static_cast<unsigned>(__builtin_ctzll(m.rows));
    for (size_t r = 0; r < m.rows; ++r)
        for (size_t c = 0; c < m.cols; ++c) {
            Complex z = m(r, c);
            // The row stride is m.rows, which equals m.cols for the square shapes checked before.
            f.re[r * m.rows + c] = z.real();
            f.im[r * m.rows + c] = z.imag();
        }
    return f;
}

const FixedMatrix *cached_gate_matrix(Gate16 gate) {
    struct Slot {
        // known separates a gate whose matrix was looked up and refused (null m) from one not yet
        // looked up.
        bool known = false;
        std::unique_ptr<FixedMatrix> m;  // null for matrices the dense path refuses
    };
    thread_local std::vector<Slot> cache;
    // A hit needs no registry access; the unique_ptr keeps the FixedMatrix at a fixed address
    // while the vector grows.
    if (gate.idx < cache.size() && cache[gate.idx].known) return cache[gate.idx].m.get();
    std::unique_ptr<FixedMatrix> m = gate.with_matrix([](const GateMatrix &g) -> std::unique_ptr<FixedMatrix> {
        // Refused shapes are cached as null too, so each later call goes straight to the error
        // path in apply.
        if (g.rows != g.cols || (g.rows != 2 && g.rows != 4 && g.rows != 8)) return nullptr;
        return std::make_unique<FixedMatrix>(to_fixed_matrix(g));
    });
    if (cache.size() <= gate.idx) cache.resize(gate.idx + 1u);
    cache[gate.idx].known = true;
    cache[gate.idx].m = std::move(m);
    return cache[gate.idx].m.get();
}

const FixedMatrix *symbolic_matrix(Gate16 gate, std::span<const double> params) {
    struct Slot {
        int8_t symbolic = -1;  // -1 not looked up yet
        std::array<double, MAX_INPUT_PARAMS> at{};
        bool filled = false;
        FixedMatrix m;
    };
    thread_local std::vector<Slot> cache;
    if (cache.size() <= gate.idx) cache.resize(gate.idx + 1u);
    Slot &slot = cache[gate.idx];
    // Stored as 0 or 1 after the first lookup, so later calls skip gate.symbolic().
    if (slot.symbolic < 0) slot.symbolic = gate.symbolic().has_value();  // never changes once registered
    if (!slot.symbolic) return nullptr;
    std::array<double, MAX_INPUT_PARAMS> at{};
    // Extra parameters beyond MAX_INPUT_PARAMS are dropped, and missing ones stay 0, so {0.5} and
    // {0.5, 0} share a cache entry.
    for (size_t k = 0; k < at.size() && k < params.size(); ++k) at[k] = params[k];
    // Exact array equality: any change in a parameter's bits triggers a fresh matrix_at.
    if (!slot.filled || slot.at != at) {
        slot.m = to_fixed_matrix(gate.matrix_at(at));
        slot.at = at;
        slot.filled = true;
    }
    return &slot.m;
}

namespace {

template <unsigned K>
void multiply_k(StateVec &s, std::span<const uint8_t> qargs, const FixedMatrix &m) {
    constexpr size_t D = size_t{1} << K;
    // Member j of a block: qargs[0] is the most significant bit of j.
    std::array<size_t, D> offset{};
    // Example: K = 2, qargs = {3, 0}. j = 1 sets qargs[1], giving offset 1; j = 2 sets qargs[0],
    // giving offset 8; j = 3 gives offset 9.
    for (size_t j = 0; j < D; ++j)
        for (unsigned t = 0; t < K; ++t)
            if (j >> (K - 1 - t) & 1) offset[j] |= size_t{1} << qargs[t];
    std::array<uint8_t, K> pos;
    for (unsigned t = 0; t < K; ++t) pos[t] = qargs[t];
    // Ascending order is needed because each insertion below shifts the higher bits up, so higher
    // positions must be handled after lower ones.
    std::sort(pos.begin(), pos.end());
    double *re = s.re_data(), *im = s.im_data();
    size_t blocks = s.len() >> K;
    for (size_t b = 0; b < blocks; ++b) {
        size_t base = b;
        for (unsigned t = 0; t < K; ++t) {
            // Inserts a zero bit at pos[t]. Example: pos {0, 3}, b = 5. The first step gives 10
            // (1010b). The second keeps low 010b and shifts the rest to give 18 (10010b), with
            // bits 0 and 3 clear.
            size_t low = base & ((size_t{1} << pos[t]) - 1);
            base = ((base >> pos[t]) << (pos[t] + 1)) | low;
        }
        double vr[D], vi[D];
        // The block is copied out first, because each output row overwrites an amplitude that
        // later rows still read.
        for (size_t j = 0; j < D; ++j) {
            vr[j] = re[base | offset[j]];
            vi[j] = im[base | offset[j]];
        }
        for (size_t j = 0; j < D; ++j) {
            double wr = 0.0, wi = 0.0;
            // The sum runs over l in ascending order, so results are reproducible bit for bit.
            for (size_t l = 0; l < D; ++l) {
                double mr = m.re[j * D + l], mi = m.im[j * D + l];
                wr += mr * vr[l] - mi * vi[l];
                wi += mr * vi[l] + mi * vr[l];
            }
            re[base | offset[j]] = wr;
            im[base | offset[j]] = wi;
        }
    }
}

}  // namespace

void multiply_fixed(StateVec &s, std::span<const uint8_t> qargs, const FixedMatrix &m) {
    // m.k comes from to_fixed_matrix, and qargs.size() must already match it; any other k is
    // fatal.
    switch (m.k) {
        case 1: multiply_k<1>(s, qargs, m); break;
        case 2: multiply_k<2>(s, qargs, m); break;
        case 3: multiply_k<3>(s, qargs, m); break;
        default: fatal("Unsupported number of qubits: " + std::to_string(m.k));
    }
}

}  // namespace larkspan

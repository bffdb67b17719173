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
    fatal_index(q < 64 ? (size_t{1} << q) : SIZE_MAX, len);
}

void check_arity(std::span<const uint8_t> qargs, size_t k) {
    if (qargs.size() != k) fatal("Number of qubit arguments does not match gate arity");
}

// Index i with a zero bit inserted at position q.
inline size_t insert_zero(size_t i, unsigned q) {
    return ((i >> q) << (q + 1)) | (i & ((size_t{1} << q) - 1));
}

// Calls f(i0, i1) for every index i0 with bit q clear and i1 = i0 | 2^q.
// Pairs are disjoint, so their order does not change any value. With the
// length fixed (LEN > 0) the loop unrolls.
template <size_t LEN, class F>
inline void for_pairs(size_t len, uint8_t q, F &&f) {
    size_t step = size_t{1} << q;
    if constexpr (LEN > 0) {
        for (size_t i = 0; i < LEN / 2; ++i) {
            size_t i0 = insert_zero(i, q);
            f(i0, i0 + step);
        }
    } else {
        for (size_t hi = 0; hi < len; hi += 2 * step)
            for (size_t i0 = hi; i0 < hi + step; ++i0) f(i0, i0 + step);
    }
}

// Calls f(base) for every index with bits a and b clear.
template <size_t LEN, class F>
inline void for_quads(size_t len, uint8_t a, uint8_t b, F &&f) {
    uint8_t lo = a < b ? a : b, hi = a < b ? b : a;
    if constexpr (LEN > 0) {
        for (size_t i = 0; i < LEN / 4; ++i) f(insert_zero(insert_zero(i, lo), hi));
    } else {
        size_t slo = size_t{1} << lo, shi = size_t{1} << hi;
        for (size_t x = 0; x < len; x += 2 * shi)
            for (size_t y = x; y < x + shi; y += 2 * slo)
                for (size_t base = y; base < y + slo; ++base) f(base);
    }
}

// Applies diag(1, phase) on qubit q with the phase product written out by `f(re, im)`.
template <size_t LEN, class F>
inline void phase_kernel(double *re, double *im, size_t len, uint8_t q, F &&f) {
    for_pairs<LEN>(len, q, [&](size_t, size_t i1) { f(re[i1], im[i1]); });
}

// ---------------------------------------------------------------- raw kernels (qubits already checked)

template <size_t LEN>
void amp_h(double *re, double *im, size_t len, const GateOp &op) {
    for_pairs<LEN>(len, op.q[0], [&](size_t i0, size_t i1) {
        double ar = re[i0], ai = im[i0], br = re[i1], bi = im[i1];
        re[i0] = (ar + br) * KAPPA;
        im[i0] = (ai + bi) * KAPPA;
        re[i1] = (ar - br) * KAPPA;
        im[i1] = (ai - bi) * KAPPA;
    });
}

template <size_t LEN>
void amp_x(double *re, double *im, size_t len, const GateOp &op) {
    for_pairs<LEN>(len, op.q[0], [&](size_t i0, size_t i1) {
        std::swap(re[i0], re[i1]);
        std::swap(im[i0], im[i1]);
    });
}

template <size_t LEN>
void amp_z(double *re, double *im, size_t len, const GateOp &op) {
    phase_kernel<LEN>(re, im, len, op.q[0], [](double &r, double &i) {
        r = -r;
        i = -i;
    });
}

template <size_t LEN>
void amp_s(double *re, double *im, size_t len, const GateOp &op) {
    phase_kernel<LEN>(re, im, len, op.q[0], [](double &r, double &i) {
        double r0 = r;
        r = -i;
        i = r0;
    });
}

template <size_t LEN>
void amp_sdg(double *re, double *im, size_t len, const GateOp &op) {
    phase_kernel<LEN>(re, im, len, op.q[0], [](double &r, double &i) {
        double r0 = r;
        r = i;
        i = -r0;
    });
}

template <size_t LEN>
void amp_t(double *re, double *im, size_t len, const GateOp &op) {
    phase_kernel<LEN>(re, im, len, op.q[0], [](double &r, double &i) {
        double r0 = r, i0 = i;
        r = r0 * KAPPA - i0 * KAPPA;
        i = r0 * KAPPA + i0 * KAPPA;
    });
}

template <size_t LEN>
void amp_tdg(double *re, double *im, size_t len, const GateOp &op) {
    phase_kernel<LEN>(re, im, len, op.q[0], [](double &r, double &i) {
        double r0 = r, i0 = i;
        r = r0 * KAPPA + i0 * KAPPA;
        i = i0 * KAPPA - r0 * KAPPA;
    });
}

template <size_t LEN>
void amp_cx(double *re, double *im, size_t len, const GateOp &op) {
    size_t c = size_t{1} << op.q[0], t = size_t{1} << op.q[1];
    for_quads<LEN>(len, op.q[0], op.q[1], [&](size_t base) {
        size_t i = base | c, j = base | c | t;
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
    });
}

template <size_t LEN>
void amp_swap(double *re, double *im, size_t len, const GateOp &op) {
    size_t a = size_t{1} << op.q[0], b = size_t{1} << op.q[1];
    for_quads<LEN>(len, op.q[0], op.q[1], [&](size_t base) {
        size_t i = base | a, j = base | b;
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
    });
}

uint8_t one_qubit(const StateVec &s, std::span<const uint8_t> qargs) {
    check_arity(qargs, 1);
    check_qargs(s, qargs);
    return qargs[0];
}

GateOp op_on(AmpKernel run, std::span<const uint8_t> qargs) {
    GateOp op;
    op.run = run;
    for (size_t t = 0; t < qargs.size() && t < 2; ++t) op.q[t] = qargs[t];
    return op;
}

}  // namespace

void check_qargs(const StateVec &s, std::span<const uint8_t> qargs) {
    size_t n = s.nqubits();
    for (size_t t = 0; t < qargs.size(); ++t) {
        if (qargs[t] >= n) qubit_out_of_range(qargs[t], s.len());
        for (size_t u = 0; u < t; ++u)
            if (qargs[u] == qargs[t]) fatal("Qubit arguments must be unique");
    }
}

#define LARKSPAN_ONE_QUBIT_GATE(name)                                       \
    void perform_##name##_gate(StateVec &s, std::span<const uint8_t> qargs) { \
        GateOp op = op_on(amp_##name<0>, {});                                \
        op.q[0] = one_qubit(s, qargs);                                       \
        amp_##name<0>(s.re_data(), s.im_data(), s.len(), op);                \
    }
LARKSPAN_ONE_QUBIT_GATE(h)
LARKSPAN_ONE_QUBIT_GATE(x)
LARKSPAN_ONE_QUBIT_GATE(z)
LARKSPAN_ONE_QUBIT_GATE(s)
LARKSPAN_ONE_QUBIT_GATE(sdg)
LARKSPAN_ONE_QUBIT_GATE(t)
LARKSPAN_ONE_QUBIT_GATE(tdg)
#undef LARKSPAN_ONE_QUBIT_GATE

void perform_cx_gate(StateVec &s, std::span<const uint8_t> qargs) {
    check_arity(qargs, 2);
    check_qargs(s, qargs);
    amp_cx<0>(s.re_data(), s.im_data(), s.len(), op_on(amp_cx<0>, qargs));
}

void perform_swap_gate(StateVec &s, std::span<const uint8_t> qargs) {
    check_arity(qargs, 2);
    check_qargs(s, qargs);
    amp_swap<0>(s.re_data(), s.im_data(), s.len(), op_on(amp_swap<0>, qargs));
}

namespace {

// Kernels by qubit count: entry n (1 to 5) has the length 2^n built in,
// entry 0 reads it at run time.
constexpr size_t FIXED_QUBITS = 5;
using AmpKernels = std::array<AmpKernel, FIXED_QUBITS + 1>;

template <template <size_t> class K>
constexpr AmpKernels by_length() {
    return {K<0>::run, K<2>::run, K<4>::run, K<8>::run, K<16>::run, K<32>::run};
}

#define LARKSPAN_KERNEL_FAMILY(name)          \
    template <size_t LEN>                     \
    struct name##_family {                    \
        static constexpr AmpKernel run = amp_##name<LEN>; \
    };
LARKSPAN_KERNEL_FAMILY(h)
LARKSPAN_KERNEL_FAMILY(x)
LARKSPAN_KERNEL_FAMILY(z)
LARKSPAN_KERNEL_FAMILY(s)
LARKSPAN_KERNEL_FAMILY(sdg)
LARKSPAN_KERNEL_FAMILY(t)
LARKSPAN_KERNEL_FAMILY(tdg)
LARKSPAN_KERNEL_FAMILY(cx)
LARKSPAN_KERNEL_FAMILY(swap)
#undef LARKSPAN_KERNEL_FAMILY

struct NamedKernel {
    const char *name;
    GateKernel kernel;
    AmpKernels amp;
    unsigned arity;
};

const NamedKernel NAMED_KERNELS[] = {
    {"h", perform_h_gate, by_length<h_family>(), 1},
    {"x", perform_x_gate, by_length<x_family>(), 1},
    {"z", perform_z_gate, by_length<z_family>(), 1},
    {"t", perform_t_gate, by_length<t_family>(), 1},
    {"tdg", perform_tdg_gate, by_length<tdg_family>(), 1},
    {"s", perform_s_gate, by_length<s_family>(), 1},
    {"sdg", perform_sdg_gate, by_length<sdg_family>(), 1},
    {"swap", perform_swap_gate, by_length<swap_family>(), 2},
    {"cx", perform_cx_gate, by_length<cx_family>(), 2},
};

// Indexed by handle: the table is the map, the handle its own hash.
const std::vector<const NamedKernel *> &kernel_table() {
    static const std::vector<const NamedKernel *> table = [] {
        std::vector<const NamedKernel *> t;
        for (const NamedKernel &e : NAMED_KERNELS) {
            Gate16 g = Gate16::deserialize(e.name);
            if (t.size() <= g.idx) t.resize(g.idx + 1u, nullptr);
            t[g.idx] = &e;
        }
        return t;
    }();
    return table;
}

}  // namespace

GateKernel find_kernel(Gate16 gate) {
    const auto &table = kernel_table();
    return gate.idx < table.size() && table[gate.idx] ? table[gate.idx]->kernel : nullptr;
}

AmpKernel find_amp_kernel(Gate16 gate, unsigned &arity, size_t nqubits) {
    const auto &table = kernel_table();
    if (gate.idx >= table.size() || !table[gate.idx]) return nullptr;
    arity = table[gate.idx]->arity;
    return table[gate.idx]->amp[nqubits <= FIXED_QUBITS ? nqubits : 0];
}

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
    f.k = static_cast<unsigned>(__builtin_ctzll(m.rows));
    for (size_t r = 0; r < m.rows; ++r)
        for (size_t c = 0; c < m.cols; ++c) {
            Complex z = m(r, c);
            f.re[r * m.rows + c] = z.real();
            f.im[r * m.rows + c] = z.imag();
        }
    return f;
}

const FixedMatrix *cached_gate_matrix(Gate16 gate) {
    struct Slot {
        bool known = false;
        std::unique_ptr<FixedMatrix> m;  // null for matrices the dense path refuses
    };
    thread_local std::vector<Slot> cache;
    if (gate.idx < cache.size() && cache[gate.idx].known) return cache[gate.idx].m.get();
    std::unique_ptr<FixedMatrix> m = gate.with_matrix([](const GateMatrix &g) -> std::unique_ptr<FixedMatrix> {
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
    if (slot.symbolic < 0) slot.symbolic = gate.symbolic().has_value();  // never changes once registered
    if (!slot.symbolic) return nullptr;
    std::array<double, MAX_INPUT_PARAMS> at{};
    for (size_t k = 0; k < at.size() && k < params.size(); ++k) at[k] = params[k];
    if (!slot.filled || slot.at != at) {
        slot.m = to_fixed_matrix(gate.matrix_at(at));
        slot.at = at;
        slot.filled = true;
    }
    return &slot.m;
}

namespace {

template <unsigned K>
void multiply_k(double *re, double *im, size_t len, const uint8_t *qargs, const FixedMatrix &m) {
    constexpr size_t D = size_t{1} << K;
    // Member j of a block: qargs[0] is the most significant bit of j.
    std::array<size_t, D> offset{};
    for (size_t j = 0; j < D; ++j)
        for (unsigned t = 0; t < K; ++t)
            if (j >> (K - 1 - t) & 1) offset[j] |= size_t{1} << qargs[t];
    std::array<uint8_t, K> pos;
    for (unsigned t = 0; t < K; ++t) pos[t] = qargs[t];
    std::sort(pos.begin(), pos.end());
    size_t blocks = len >> K;
    for (size_t b = 0; b < blocks; ++b) {
        size_t base = b;
        for (unsigned t = 0; t < K; ++t) {
            size_t low = base & ((size_t{1} << pos[t]) - 1);
            base = ((base >> pos[t]) << (pos[t] + 1)) | low;
        }
        double vr[D], vi[D];
        for (size_t j = 0; j < D; ++j) {
            vr[j] = re[base | offset[j]];
            vi[j] = im[base | offset[j]];
        }
        for (size_t j = 0; j < D; ++j) {
            double wr = 0.0, wi = 0.0;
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

void amp_dense_1(double *re, double *im, size_t len, const GateOp &op) {
    multiply_k<1>(re, im, len, op.q, *op.matrix);
}
void amp_dense_2(double *re, double *im, size_t len, const GateOp &op) {
    multiply_k<2>(re, im, len, op.q, *op.matrix);
}

}  // namespace

AmpKernel dense_kernel(unsigned k) {
    switch (k) {
        case 1: return amp_dense_1;
        case 2: return amp_dense_2;
        default: return nullptr;
    }
}

void multiply_fixed(StateVec &s, std::span<const uint8_t> qargs, const FixedMatrix &m) {
    switch (m.k) {
        case 1: multiply_k<1>(s.re_data(), s.im_data(), s.len(), qargs.data(), m); break;
        case 2: multiply_k<2>(s.re_data(), s.im_data(), s.len(), qargs.data(), m); break;
        case 3: multiply_k<3>(s.re_data(), s.im_data(), s.len(), qargs.data(), m); break;
        default: fatal("Unsupported number of qubits: " + std::to_string(m.k));
    }
}

}  // namespace larkspan

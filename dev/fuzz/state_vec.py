"""StateVec: construction from hostile parts, gate application against the
NumPy simulator, item access, normalisation, text, check and hash against
references."""
import math
import struct

import numpy as np

import larkspan as L
from reference import apply_matrix, grid, statevec_hash

from .calls import Call, compare, float_same
from .hostile import hostile_complex, hostile_float, hostile_int, kwargs_for, seq_of

FATAL = [r"Permutation of length \d+ cannot relabel a state of \d+ qubits$", r"Length must be a power of 2$",
         r"assertion `left == right` failed: Real and imaginary parts must have the same length\n"
         r"  left: \d+\n right: \d+$",
         r"Number of qubits too large, resulting in overflow for state vector size\.$",
         r"assertion failed: matrix\.nrows\(\) == \d && matrix\.ncols\(\) == \d$",
         r"Unsupported number of qubits: \d+$", r"Already mutably borrowed$"]
SAMPLES = [(15, lambda ctx: ctx.sv())]
REENTRANT = [
    lambda ctx: (lambda sv: lambda: sv.normalize())(ctx.sv()),
    lambda ctx: (lambda sv: lambda: sv[0])(ctx.sv()),
    lambda ctx: (lambda sv: lambda: sv.__setitem__(0, 1.0))(ctx.sv()),
    lambda ctx: (lambda sv, i: lambda: sv.__imul__(i))(ctx.sv(), ctx.instr()),
    lambda ctx: (lambda sv: lambda: (sv == sv, str(sv), sv.hash_value()))(ctx.sv()),
]
EPS = 2.0 ** -24


def probe(sv):
    sv[0] = sv[0]


def snapshot(sv):
    return [sv[i] for i in range(sv.len())]


PROBES, SNAPSHOTS = {"StateVec": probe}, {"StateVec": snapshot}


def parts(sv):
    v = snapshot(sv)
    return [x.real for x in v], [x.imag for x in v]


def same_bits(a, b):
    return len(a) == len(b) and all(struct.pack("<d", x) == struct.pack("<d", y) for x, y in zip(a, b))


# ---------------------------------------------------------------- references

def fmt4(x):
    if x != x:
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return f"{x:.4f}"


def str_ref(re_, im_):
    items = []
    for r, i in zip(re_, im_):
        if abs(i) < EPS:
            items.append(fmt4(r))
        elif abs(r) < EPS:
            items.append(fmt4(i) + "j")
        else:
            s = fmt4(i)
            items.append(fmt4(r) + ("" if s.startswith("-") else "+") + s + "j")
    return "[" + ", ".join(items) + "]"


def check_ref(re_, im_):
    return bool(re_) and abs(sum(r * r + i * i for r, i in zip(re_, im_)) - 1.0) < EPS


def near_zero(x):
    return abs(x) < EPS


def normalize_arg_ref(re_, im_):
    if not (near_zero(re_[0]) and near_zero(im_[0])):
        zr, zi = re_[0], im_[0]
    elif not (near_zero(re_[-1]) and near_zero(im_[-1])):
        zr, zi = re_[-1], im_[-1]
    else:
        sr = si = 0.0
        for r, i in zip(re_, im_):
            sr += r
            si += i
        if near_zero(sr) and near_zero(si):
            return None  # the sum is no reference either: an implementation choice, not compared
        a = math.sqrt(sr * sr + si * si)
        zr, zi = sr / a, si / a
    m = zr * zr + zi * zi
    sq = math.sqrt(m)
    fr, fi = (zr / m) * sq, (-zi / m) * sq
    out_re = [fr * r - fi * i for r, i in zip(re_, im_)]
    out_im = [fr * i + fi * r for r, i in zip(re_, im_)]
    out_im[0] = 0.0
    return out_re, out_im


def normalize_ref(re_, im_):
    s = 0.0
    for r, i in zip(re_, im_):
        s += r * r + i * i
    if not (2.2250738585072014e-308 <= s <= 1.7976931348623157e308):
        return None  # degenerate norms: an implementation choice
    r = math.sqrt(s)
    return normalize_arg_ref([x / r for x in re_], [x / r for x in im_])


# ---------------------------------------------------------------- operations

def new(ctx):
    rng = ctx.rng
    n = rng.choice([1, 1, 2, 4, 8, 16, 3, 0, 64])

    def part():
        if rng.random() < 0.5:
            return seq_of(ctx, lambda: hostile_float(ctx), n, n)
        return [rng.uniform(-1, 1) for _ in range(n)]
    re_, im_ = part(), part()
    if rng.random() < 0.1 and isinstance(im_, list) and im_:
        im_ = im_[:-1]
    args, kw = kwargs_for(ctx, ["re", "im"], [re_, im_])
    ok, sv, _ = Call(ctx, "StateVec.__new__()", ["re", "im"])(L.StateVec, *args, **kw)
    if ok:
        if sv.len() & (sv.len() - 1) or sv.len() == 0 or sv.nqubits() != sv.len().bit_length() - 1:
            ctx.finding("StateVec length", f"{sv.len()} {sv.nqubits()}")
        ctx.keep(ctx.svs, sv, 30)


def new_random(ctx):
    rng = ctx.rng
    name = rng.choice(["random", "random_symmetric"])
    n = hostile_int(ctx) if rng.random() < 0.3 else rng.randrange(7)
    if isinstance(n, int) and 26 <= n < 32:
        n = 40  # a real multi-GiB allocation would only test the machine
    args, kw = kwargs_for(ctx, ["num_qubits"], [n])
    ok, sv, _ = Call(ctx, f"StateVec.{name}()", ["num_qubits"])(getattr(L.StateVec, name), *args, **kw)
    if ok:
        if not sv.check() or (type(n) is int and sv.len() != 1 << n):
            ctx.finding("random state", f"{name}({n})")
        ctx.keep(ctx.svs, sv, 30)


def apply(ctx):
    """sv *= instr against the NumPy simulator."""
    rng, sv = ctx.rng, ctx.sv()
    instr = ctx.instr() if rng.random() < 0.85 else rng.choice([sv, ctx.any_obj()])
    re0, im0 = parts(sv)
    ok, res, _ = Call(ctx, "StateVec*=", [], receiver=sv, mutating=True, op=True)(sv.__imul__, instr)
    if not ok or res is NotImplemented:
        return
    if res is not sv:
        ctx.finding("*= returned another object", "")
    psi = np.array(re0) + 1j * np.array(im0)
    m = instr.gate.matrix
    if np.isfinite(psi).all() and np.abs(psi).max() < 1e100 and np.isfinite(m).all() and np.abs(m).max() < 1e100:
        ctx.stats["numpy checks"] += 1
        want = apply_matrix(psi, m, list(instr.qargs))
        a, b = parts(sv)
        got = np.array(a) + 1j * np.array(b)
        scale = max(1.0, np.abs(psi).max()) * max(1.0, np.abs(m).max())
        if not np.allclose(got, want, atol=1e-13 * scale, rtol=1e-13):
            ctx.finding("gate application", f"{instr} on {psi!r:.300}: got {got!r:.300}")


def items(ctx):
    rng, sv = ctx.rng, ctx.sv()
    idx = hostile_int(ctx) if rng.random() < 0.5 else rng.randrange(sv.len() + 1)
    if rng.random() < 0.5:
        ok, _, _ = Call(ctx, "StateVec[]", ["index"], receiver=sv)(lambda: sv[idx])
        if ok and type(idx) in (int, bool) and not 0 <= idx < sv.len():
            ctx.finding("getitem out of range accepted", repr(idx))
    else:
        val = hostile_complex(ctx)
        ok, _, _ = Call(ctx, "StateVec[]=", ["index", "value"], receiver=sv, mutating=True)(sv.__setitem__, idx, val)
        if ok and type(val) is complex and type(idx) is int:
            got = sv[idx]
            if not (float_same(got.real, val.real) and float_same(got.imag, val.imag)):
                ctx.finding("setitem", f"{val!r} -> {got!r}")
    if rng.random() < 0.1:
        ok, _, _ = Call(ctx, "del StateVec[]", ["index"], receiver=sv, mutating=True)(sv.__delitem__, 0)
        if ok:
            ctx.finding("deleted an amplitude", "")


def nullary(ctx):
    sv = ctx.sv()
    name = ctx.pick(["nqubits", "len", "normalize", "normalize_arg", "hash_value", "clone", "check"])
    re0, im0 = parts(sv)
    args, kw = kwargs_for(ctx, [], [])
    ok, res, _ = Call(ctx, f"StateVec.{name}()", [], receiver=sv, mutating=name.startswith("normalize"))(
        getattr(sv, name), *args, **kw)
    if not ok:
        return
    re1, im1 = parts(sv)
    finite = all(math.isfinite(x) for x in re0 + im0)
    if name == "hash_value" and res != statevec_hash(re0, im0):
        ctx.finding("StateVec.hash_value", f"{res} for {re0!r:.200} {im0!r:.200}")
    elif name == "check" and res != check_ref(re0, im0):
        ctx.finding("StateVec.check", f"{res} for {re0!r:.200}")
    elif name == "clone" and (res is sv or not same_bits(parts(res)[0], re0) or not same_bits(parts(res)[1], im0)):
        ctx.finding("StateVec.clone", "")
    elif name in ("len", "nqubits") and res != (len(re0) if name == "len" else len(re0).bit_length() - 1):
        ctx.finding(f"StateVec.{name}", f"{res} for {len(re0)} amplitudes")
    elif name.startswith("normalize") and finite:
        want = (normalize_arg_ref if name == "normalize_arg" else normalize_ref)(re0, im0)
        if want is not None and not (same_bits(re1, want[0]) and same_bits(im1, want[1])):
            ctx.finding(name, f"{re0!r:.200} {im0!r:.200} -> {re1!r:.200} {im1!r:.200}")


def compare_text_hash(ctx):
    sv = ctx.sv()
    other = ctx.pick([sv, ctx.sv(), sv.clone(), ctx.any_obj()])
    op, ok, v = compare(ctx, "StateVec", sv, other, ["==", "!=", "<", "hash", "str"])
    if ok and op == "str" and v != str_ref(*parts(sv)):
        ctx.finding("StateVec str", f"{v!r:.200} want {str_ref(*parts(sv))!r:.200}")
    if ok and op in ("==", "!=") and type(other) is L.StateVec:
        a, b = parts(sv), parts(other)
        eq = len(a[0]) == len(b[0]) and all(grid(x) == grid(y) for x, y in zip(a[0] + a[1], b[0] + b[1]))
        if v != (eq if op == "==" else not eq):
            ctx.finding("StateVec equality", f"{op} -> {v}")


OPS = [(3, new), (3, new_random), (4.2, apply), (2.1, items), (4.9, nullary), (2.8, compare_text_hash)]

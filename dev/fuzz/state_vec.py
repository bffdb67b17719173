"""StateVec: construction from hostile parts, gate application against the
NumPy simulator, item access, normalisation, text, check and hash against
references."""
import functools
import math
import operator

import numpy as np

import larkspan as L
from reference import amps, apply_matrix, grid, statevec_hash

from .calls import Call, call_with, compare, nullary, same_value, same_values
from .context import Ctx, on
from .hostile import hostile_complex, hostile_float, hostile_int, seq_of

FATAL = [r"Permutation of length \d+ cannot relabel a state of \d+ qubits$", r"Length must be a power of 2$",
         r"assertion `left == right` failed: Real and imaginary parts must have the same length\n"
         r"  left: \d+\n right: \d+$",
         r"Number of qubits too large, resulting in overflow for state vector size\.$",
         r"assertion failed: matrix\.nrows\(\) == \d && matrix\.ncols\(\) == \d$",
         r"Unsupported number of qubits: \d+$", r"Already mutably borrowed$"]
SAMPLES = [(15, Ctx.sv)]
REENTRANT = on(Ctx.sv, lambda sv: sv.normalize(), lambda sv: sv[0], lambda sv: sv.__setitem__(0, 1.0),
               lambda sv: (sv == sv, str(sv), sv.hash_value()))
REENTRANT += [lambda ctx: functools.partial(operator.imul, ctx.sv(), ctx.instr())]
EPS = 2.0 ** -24


def probe(sv):
    sv[0] = sv[0]


def snapshot(sv):
    return [sv[i] for i in range(sv.len())]


PROBES, SNAPSHOTS = {"StateVec": probe}, {"StateVec": snapshot}


def parts(sv):
    v = snapshot(sv)
    return [x.real for x in v], [x.imag for x in v]


def on_grid(sv):
    """The amplitudes' parts on the grid of the fingerprint (equal states are equal there)."""
    re_, im_ = parts(sv)
    return [grid(x) for x in re_ + im_]


# ---------------------------------------------------------------- references

def fmt4(x):
    return "NaN" if x != x else f"{x:.4f}"  # inf and -inf as Python writes them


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
    if m == 0.0:
        return None  # a square overflowed (huge sums) or underflowed: 0/0 and x/0 promise nothing to compare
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
    ok, sv, _, _ = call_with(ctx, "StateVec.__new__()", L.StateVec, ["re", "im"], [re_, im_])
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
    ok, sv, _, _ = call_with(ctx, f"StateVec.{name}()", getattr(L.StateVec, name), ["num_qubits"], [n])
    if ok:
        if not sv.check() or (type(n) is int and sv.len() != 1 << n):
            ctx.finding("random state", f"{name}({n})")
        ctx.keep(ctx.svs, sv, 30)


def apply(ctx):
    """sv *= instr against the NumPy simulator."""
    rng, sv = ctx.rng, ctx.sv()
    instr = ctx.instr() if rng.random() < 0.85 else rng.choice([sv, ctx.any_obj()])
    psi = amps(sv)
    ok, res, _ = Call(ctx, "StateVec*=", [], receiver=sv, mutating=True, op=True)(operator.imul, sv, instr)
    if not ok or res is NotImplemented:
        return
    if res is not sv:
        ctx.finding("*= returned another object", "")
    m = instr.gate.matrix
    if np.isfinite(psi).all() and np.abs(psi).max() < 1e100 and np.isfinite(m).all() and np.abs(m).max() < 1e100:
        ctx.stats["numpy checks"] += 1
        want, got = apply_matrix(psi, m, list(instr.qargs)), amps(sv)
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
            if not same_value(got, val):
                ctx.finding("setitem", f"{val!r} -> {got!r}")
    if rng.random() < 0.1:
        ok, _, _ = Call(ctx, "del StateVec[]", ["index"], receiver=sv, mutating=True)(sv.__delitem__, 0)
        if ok:
            ctx.finding("deleted an amplitude", "")


def members(ctx):
    sv = ctx.sv()
    v0 = snapshot(sv)
    re0, im0 = parts(sv)
    n = len(v0)

    def normalized(ref):
        def check(_):
            want = ref(re0, im0) if all(math.isfinite(x) for x in re0 + im0) else None
            return want is None or same_values(snapshot(sv), [complex(r, i) for r, i in zip(*want)])
        return check
    nullary(ctx, "StateVec", sv, {
        "nqubits": lambda res: res == n.bit_length() - 1, "len": lambda res: res == n,
        "hash_value": lambda res: res == statevec_hash(re0, im0), "check": lambda res: res == check_ref(re0, im0),
        "clone": lambda res: res is not sv and same_values(snapshot(res), v0),
        "normalize": normalized(normalize_ref), "normalize_arg": normalized(normalize_arg_ref),
    }, mutating=("normalize", "normalize_arg"))


def compare_text_hash(ctx):
    sv = ctx.sv()
    op, ok, v = compare(ctx, "StateVec", sv, ctx.pick([sv, ctx.sv(), sv.clone(), ctx.any_obj()]),
                        ["==", "!=", "<", "hash", "str"], eq=lambda a, b: on_grid(a) == on_grid(b))
    if ok and op == "str" and v != str_ref(*parts(sv)):
        ctx.finding("StateVec str", f"{v!r:.200} want {str_ref(*parts(sv))!r:.200}")


OPS = [(3, new), (3, new_random), (4.2, apply), (2.1, items), (4.9, members), (2.8, compare_text_hash)]

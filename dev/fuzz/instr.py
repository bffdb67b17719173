"""Instr: construction from hostile qubit lists, the mask and relabelling
members against pure-Python references, text and hash."""
import operator

import larkspan as L
from reference import instr_feed

from .calls import call_with, check_forms, compare, nullary, set_or_delete
from .context import Ctx
from .gate import builtin_handle
from .hostile import hostile_int, hostile_perm, hostile_u8_list

PROBES = {"Instr": str}
FATAL = [r"Number of qubit arguments does not match gate arity$", r"Qubit arguments must be unique$",
         r"index out of bounds: the len is \d+ but the index is \d+$", r"Permutation values must be less than 8$",
         r"Permutation values must be unique$", r"assertion failed: idx < 8$",
         r"Permutation length must be less than or equal to 8$"]
SAMPLES = [(15, Ctx.instr)]


def arg_mask_ref(qs):
    m = 0
    for q in qs:
        m |= 1 << (q % 8)
    return m


def pass_mask_ref(qs, mask):
    for q in qs:
        if mask >> (q % 8) & 1:
            continue
        lowest = 0
        while lowest < 8 and mask >> lowest & 1:
            lowest += 1
        if q != lowest:
            return None
        mask |= 1 << q
    return mask


def new(ctx):
    g = ctx.gate() if ctx.rng.random() < 0.85 else ctx.any_obj()
    q = hostile_u8_list(ctx) if ctx.rng.random() < 0.5 else \
        ctx.rng.sample(range(6), g.nqargs if isinstance(g, L.Gate) else 1)
    ok, i, _, _ = call_with(ctx, "Instr.__new__()", L.Instr, ["gate", "qargs"], [g, q])
    if ok:
        if i.gate != g or (isinstance(q, list) and all(type(x) is int for x in q) and list(i.qargs) != q):
            ctx.finding("Instr construction", f"{g} {q!r} -> {i}")
        ctx.keep(ctx.instrs, i, 60)


def relabel(ctx):
    i = ctx.instr()
    name, perm = ctx.pick(["apply_permutation", "permut"]), hostile_perm(ctx)
    ok, res, _, plain = call_with(ctx, f"Instr.{name}()", getattr(i, name), ["perm"], [perm], receiver=i)
    if ok and plain and isinstance(perm, (list, tuple)) and all(type(x) is int for x in perm):
        want = [perm[q] if q < len(perm) else 0 for q in i.qargs]
        if list(res.qargs) != want or res.gate != i.gate:
            ctx.finding("Instr relabel", f"{i} by {perm!r} -> {res}")


# One-argument members: (name, parameter, the argument's plain type, a
# plain argument for instr, reference of instr and a plain argument).
UNARY = [
    ("pass_mask", "mask", int, lambda ctx, i: ctx.rng.randrange(256), lambda i, m: pass_mask_ref(list(i.qargs), m)),
    ("position_of_qubit", "qubit", int, lambda ctx, i: ctx.rng.randrange(256),
     lambda i, q: list(i.qargs).index(q) if q in i.qargs else None),
    ("disjoint", "other", L.Instr, lambda ctx, i: ctx.instr() if ctx.rng.random() < 0.8 else i,
     lambda i, o: (arg_mask_ref(i.qargs) & arg_mask_ref(o.qargs)) == 0),
]


def unary(ctx):
    i = ctx.instr()
    name, param, kind, make, ref = ctx.pick(UNARY)
    v = make(ctx, i) if ctx.rng.random() < 0.6 else ctx.pick([hostile_int(ctx), ctx.any_obj()])
    ok, res, desc, plain = call_with(ctx, f"Instr.{name}()", getattr(i, name), [param], [v], receiver=i)
    if ok and plain and type(v) is kind and res != ref(i, v):
        ctx.finding(f"Instr.{name}", f"{desc} -> {res} want {ref(i, v)}")


def members(ctx):
    i = ctx.instr()
    qs = list(i.qargs)
    nullary(ctx, "Instr", i, {"arg_mask": lambda res: res == arg_mask_ref(qs),
                              "largest_qubit": lambda res: res == (max(qs) if qs else 0),
                              "adjoint": lambda res: list(res.qargs) == qs and res.gate == i.gate.adjoint()})


def text_hash_and_attributes(ctx):
    i = ctx.instr()
    qs = list(i.qargs)
    want = f"{i.gate}({', '.join(map(str, qs))})"
    handle = builtin_handle(i.gate)
    check_forms(ctx, "Instr", i, want, want, None if handle is None else instr_feed(handle, qs))
    # Instr has no comparison of its own: == is identity.
    compare(ctx, "Instr", i, ctx.pick([i, ctx.instr(), ctx.any_obj()]), ["==", "!=", "<"], eq=operator.is_)
    set_or_delete(ctx, "Instr", i, ctx.pick(["gate", "qargs"]), ctx.any_obj(), writable=False)


OPS = [(6, new), (2, relabel), (4.2, unary), (1.8, members), (2, text_hash_and_attributes)]

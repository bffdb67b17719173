"""Instr: construction from hostile qubit lists, the mask and relabelling
members against pure-Python references, text and hash."""
import larkspan as L
from reference import instr_feed, python_hash, siphash13

from .calls import Call
from .gate import builtin_handle
from .hostile import hostile_int, hostile_perm, hostile_u8_list, kwargs_for

PROBES = {"Instr": str}
FATAL = [r"Number of qubit arguments does not match gate arity$", r"Qubit arguments must be unique$",
         r"index out of bounds: the len is \d+ but the index is \d+$", r"Permutation values must be less than 8$",
         r"Permutation values must be unique$", r"assertion failed: idx < 8$",
         r"Permutation length must be less than or equal to 8$"]
SAMPLES = [(15, lambda ctx: ctx.instr())]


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


def plain(value, kw, args):
    """The call passed exactly one plain int (so a reference applies)."""
    return not kw and len(args) == 1 and type(value) is int


def new(ctx):
    g = ctx.gate() if ctx.rng.random() < 0.85 else ctx.any_obj()
    q = hostile_u8_list(ctx) if ctx.rng.random() < 0.5 else \
        ctx.rng.sample(range(6), g.nqargs if isinstance(g, L.Gate) else 1)
    args, kw = kwargs_for(ctx, ["gate", "qargs"], [g, q])
    ok, i, _ = Call(ctx, "Instr.__new__()", ["gate", "qargs"])(L.Instr, *args, **kw)
    if ok:
        if i.gate != g or (isinstance(q, list) and all(type(x) is int for x in q) and list(i.qargs) != q):
            ctx.finding("Instr construction", f"{g} {q!r} -> {i}")
        ctx.keep(ctx.instrs, i, 60)


def relabel(ctx):
    i = ctx.instr()
    name, perm = ctx.pick(["apply_permutation", "permut"]), hostile_perm(ctx)
    args, kw = kwargs_for(ctx, ["perm"], [perm])
    ok, res, _ = Call(ctx, f"Instr.{name}()", ["perm"], receiver=i)(getattr(i, name), *args, **kw)
    if ok and not kw and len(args) == 1 and isinstance(perm, (list, tuple)) and all(type(x) is int for x in perm):
        want = [perm[q] if q < len(perm) else 0 for q in i.qargs]
        if list(res.qargs) != want or res.gate != i.gate:
            ctx.finding("Instr relabel", f"{i} by {perm!r} -> {res}")


def pass_mask(ctx):
    i = ctx.instr()
    mask = hostile_int(ctx) if ctx.rng.random() < 0.4 else ctx.rng.randrange(256)
    args, kw = kwargs_for(ctx, ["mask"], [mask])
    ok, res, _ = Call(ctx, "Instr.pass_mask()", ["mask"], receiver=i)(i.pass_mask, *args, **kw)
    if ok and plain(mask, kw, args) and res != pass_mask_ref(list(i.qargs), mask):
        ctx.finding("pass_mask", f"{i} {mask}: {res} want {pass_mask_ref(list(i.qargs), mask)}")


def position_of_qubit(ctx):
    i = ctx.instr()
    q = hostile_int(ctx) if ctx.rng.random() < 0.4 else ctx.rng.randrange(256)
    args, kw = kwargs_for(ctx, ["qubit"], [q])
    ok, res, _ = Call(ctx, "Instr.position_of_qubit()", ["qubit"], receiver=i)(i.position_of_qubit, *args, **kw)
    qs = list(i.qargs)
    if ok and plain(q, kw, args) and res != (qs.index(q) if q in qs else None):
        ctx.finding("position_of_qubit", f"{i} {q}: {res}")


def disjoint(ctx):
    i = ctx.instr()
    other = ctx.instr() if ctx.rng.random() < 0.7 else ctx.pick([i, ctx.any_obj()])
    args, kw = kwargs_for(ctx, ["other"], [other])
    ok, res, _ = Call(ctx, "Instr.disjoint()", ["other"], receiver=i)(i.disjoint, *args, **kw)
    if ok and not kw and len(args) == 1 and res != ((arg_mask_ref(i.qargs) & arg_mask_ref(other.qargs)) == 0):
        ctx.finding("disjoint", f"{i} {other}: {res}")


def nullary(ctx):
    i = ctx.instr()
    qs = list(i.qargs)
    name = ctx.pick(["arg_mask", "largest_qubit", "adjoint"])
    args, kw = kwargs_for(ctx, [], [])
    ok, res, _ = Call(ctx, f"Instr.{name}()", [], receiver=i)(getattr(i, name), *args, **kw)
    if not ok:
        return
    if name == "arg_mask" and res != arg_mask_ref(qs):
        ctx.finding("arg_mask", f"{i}: {res}")
    if name == "largest_qubit" and res != (max(qs) if qs else 0):
        ctx.finding("largest_qubit", f"{i}: {res}")
    if name == "adjoint" and (list(res.qargs) != qs or res.gate != i.gate.adjoint()):
        ctx.finding("Instr adjoint", f"{i}: {res}")


def text_hash_and_attributes(ctx):
    i = ctx.instr()
    qs = list(i.qargs)
    want = f"{i.gate}({', '.join(map(str, qs))})"
    if str(i) != want or repr(i) != want:
        ctx.finding("Instr text", f"{str(i)!r} want {want!r}")
    handle = builtin_handle(i.gate)
    if handle is not None and hash(i) != python_hash(siphash13(instr_feed(handle, qs))):
        ctx.finding("Instr hash", str(i))
    Call(ctx, "Instr==", [], receiver=i, op=True)(lambda a, b: a == b, i, ctx.any_obj())
    for prop in ("gate", "qargs"):
        Call(ctx, f"Instr.{prop}=", [prop], receiver=i)(setattr, i, prop, 1)
        Call(ctx, f"Instr.del {prop}", [prop], receiver=i)(delattr, i, prop)


OPS = [(6, new), (2, relabel), (1.5, pass_mask), (1.5, position_of_qubit), (1.2, disjoint), (1.8, nullary),
       (2, text_hash_and_attributes)]

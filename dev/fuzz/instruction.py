"""Instruction: construction and setters with hostile argument lists, text
forms and hash against references, equality."""
import re

import larkspan as L
from reference import instruction_feed, python_hash, siphash13

from .calls import Call
from .gate import builtin_handle
from .hostile import HIndex, hostile_int, hostile_text, kwargs_for, seq_of

SAMPLES = [(10, lambda ctx: ctx.instruction())]
REENTRANT = [
    lambda ctx: (lambda i, a: lambda: setattr(i, "qargs", [a]))(ctx.instruction(), ctx.argument()),
    lambda ctx: (lambda i, g: lambda: setattr(i, "gate", g))(ctx.instruction(), ctx.gate()),
    lambda ctx: (lambda i: lambda: (i == i, str(i)))(ctx.instruction()),
]
REPR = re.compile(r"Instruction \{ gate: Gate\(\d+ -> .*\), qargs: \[.*\], cargs: \[.*\] \}", re.S)


def probe(i):
    i.gate = i.gate


PROBES, SNAPSHOTS = {"Instruction": probe}, {"Instruction": repr}


def check(ctx, ins):
    try:
        g, q, c = ins.gate, ins.qargs, ins.cargs
    except RuntimeError:
        return
    want = f"{g} " + ", ".join(str(a) for a in q + c) + ";"
    if str(ins) != want:
        ctx.finding("Instruction str", f"{str(ins)!r} want {want!r}")
    rep = repr(ins)
    tail = f"qargs: [{', '.join(repr(a) for a in q)}], cargs: [{', '.join(repr(a) for a in c)}] }}"
    if not REPR.fullmatch(rep) or not rep.endswith(tail):
        ctx.finding("Instruction repr", rep[:300])
    handle = builtin_handle(g)
    if handle is not None and hash(ins) != python_hash(siphash13(instruction_feed(handle, q, c))):
        ctx.finding("Instruction hash", rep[:300])


def arg_item(ctx):
    """An argument as an Argument, a (regid, index) pair, or a malformed one."""
    rng = ctx.rng
    r = rng.random()
    if r < 0.5:
        return ctx.argument()
    if r < 0.75:
        return (rng.choice(["q", "c"]), rng.randrange(5))
    return rng.choice([("q",), ("q", 1, 2), ["q", 0], ("q", -1), (1, "q"), ("q", HIndex(2)), ("q", 2**64), None,
                       "q0", ctx.any_obj(), (hostile_text(ctx), hostile_int(ctx))])


def new(ctx):
    rng = ctx.rng
    g = ctx.gate() if rng.random() < 0.85 else ctx.any_obj()
    q = seq_of(ctx, lambda: arg_item(ctx))
    c = seq_of(ctx, lambda: arg_item(ctx)) if rng.random() < 0.7 else rng.choice([None, "c", []])
    vals = [g, q, c] if rng.random() < 0.7 else [g, q]
    args, kw = kwargs_for(ctx, ["gate", "qargs", "cargs"][:len(vals)], vals)
    ok, ins, _ = Call(ctx, "Instruction.__new__()", ["gate", "qargs", "cargs"])(L.Instruction, *args, **kw)
    if ok:
        check(ctx, ins)
        ctx.keep(ctx.instructions, ins)


def set_or_delete(ctx):
    rng, ins = ctx.rng, ctx.instruction()
    prop = rng.choice(["gate", "qargs", "cargs"])
    if rng.random() < 0.85:
        if prop == "gate":
            v = ctx.gate() if rng.random() < 0.6 else ctx.any_obj()
        else:
            v = seq_of(ctx, lambda: ctx.argument() if rng.random() < 0.8 else arg_item(ctx))
        Call(ctx, f"Instruction.{prop}=", [prop], receiver=ins, mutating=True)(setattr, ins, prop, v)
    else:
        ok, _, _ = Call(ctx, f"Instruction.del {prop}", [prop], receiver=ins, mutating=True)(delattr, ins, prop)
        if ok:
            ctx.finding("deleted an Instruction property", prop)
    check(ctx, ins)


def equality(ctx):
    a = ctx.instruction()
    b = ctx.pick([a, ctx.instruction(), ctx.any_obj()])
    ok, v, _ = Call(ctx, "Instruction==", [], receiver=a, op=True)(lambda x, y: x == y, a, b)
    if ok and type(b) is L.Instruction and v != (a.gate == b.gate and a.qargs == b.qargs and a.cargs == b.cargs):
        ctx.finding("Instruction equality", f"{a!r} == {b!r} -> {v}")
    Call(ctx, "Instruction<", [], receiver=a, op=True)(lambda x, y: x < y, a, b)


OPS = [(2.4, new), (3.6, set_or_delete), (2, equality)]

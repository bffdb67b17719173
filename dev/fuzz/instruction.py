"""Instruction: construction and setters with hostile argument lists, text
forms and hash against references, equality."""
import functools
import re

import larkspan as L
from reference import instruction_feed

from .calls import call_with, check_forms, compare, set_or_delete
from .context import Ctx, on
from .gate import builtin_handle
from .hostile import HIndex, hostile_int, hostile_text, seq_of

SAMPLES = [(10, Ctx.instruction)]
REENTRANT = [lambda ctx: functools.partial(setattr, ctx.instruction(), "qargs", [ctx.argument()]),
             lambda ctx: functools.partial(setattr, ctx.instruction(), "gate", ctx.gate())]
REENTRANT += on(Ctx.instruction, lambda i: (i == i, str(i)))
REPR = re.compile(r"Instruction \{ gate: Gate\(\d+ -> .*\), qargs: \[.*\], cargs: \[.*\] \}", re.S)


def probe(i):
    i.gate = i.gate


PROBES, SNAPSHOTS = {"Instruction": probe}, {"Instruction": repr}


def check(ctx, ins):
    try:
        g, q, c = ins.gate, ins.qargs, ins.cargs
    except RuntimeError:
        return
    handle = builtin_handle(g)
    check_forms(ctx, "Instruction", ins, f"{g} " + ", ".join(str(a) for a in q + c) + ";",
                feed=None if handle is None else instruction_feed(handle, q, c))
    rep = repr(ins)
    tail = f"qargs: [{', '.join(repr(a) for a in q)}], cargs: [{', '.join(repr(a) for a in c)}] }}"
    if not REPR.fullmatch(rep) or not rep.endswith(tail):
        ctx.finding("Instruction repr", rep[:300])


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
    values = [g, q, c] if rng.random() < 0.7 else [g, q]
    ok, ins, _, _ = call_with(ctx, "Instruction.__new__()", L.Instruction, ["gate", "qargs", "cargs"], values)
    if ok:
        check(ctx, ins)
        ctx.keep(ctx.instructions, ins)


def set_or_delete_property(ctx):
    rng, ins = ctx.rng, ctx.instruction()
    prop = rng.choice(["gate", "qargs", "cargs"])
    if prop == "gate":
        v = ctx.gate() if rng.random() < 0.6 else ctx.any_obj()
    else:
        v = seq_of(ctx, lambda: ctx.argument() if rng.random() < 0.8 else arg_item(ctx))
    set_or_delete(ctx, "Instruction", ins, prop, v)
    check(ctx, ins)


def equality(ctx):
    a = ctx.instruction()
    compare(ctx, "Instruction", a, ctx.pick([a, ctx.instruction(), ctx.any_obj()]), ["==", "!=", "<"],
            eq=lambda a, b: a.gate == b.gate and a.qargs == b.qargs and a.cargs == b.cargs)


OPS = [(2.4, new), (3.6, set_or_delete_property), (2, equality)]

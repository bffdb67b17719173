"""Argument: construction and setters with hostile names and indices, text
forms and hash against references, equality."""
import larkspan as L
from reference import argument_feed

from .calls import call_with, check_forms, compare, set_or_delete
from .context import Ctx, on
from .hostile import hostile_int, hostile_text

SAMPLES = [(15, Ctx.argument)]
REENTRANT = on(Ctx.argument, lambda a: setattr(a, "index", 3), lambda a: setattr(a, "regid", "r"),
               lambda a: (a == a, hash(a)))


def probe(a):
    a.index = a.index


PROBES, SNAPSHOTS = {"Argument": probe}, {"Argument": repr}


def debug_quote_ref(s):
    out = '"'
    esc = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    for ch in s:
        cp = ord(ch)
        if ch in esc:
            out += esc[ch]
        elif (cp < 0x20 or 0x7F <= cp <= 0x9F or cp == 0xAD or 0x200B <= cp <= 0x200F
              or 0x2028 <= cp <= 0x202E or 0x2060 <= cp <= 0x2064 or cp == 0xFEFF):
            out += "\\u{%x}" % cp
        else:
            out += ch
    return out + '"'


def check(ctx, a):
    try:
        regid, index = a.regid, a.index
    except RuntimeError:
        return
    check_forms(ctx, "Argument", a, f"{regid}[{index}]",
                f"Argument {{ regid: {debug_quote_ref(regid)}, index: {index} }}", argument_feed(regid, index))


def new(ctx):
    rng = ctx.rng
    regid = hostile_text(ctx) if rng.random() < 0.3 else rng.choice(["q", "c", "é\n\"\\", "\x00\u200b"])
    index = hostile_int(ctx) if rng.random() < 0.4 else rng.randrange(2**64)
    ok, a, _, _ = call_with(ctx, "Argument.__new__()", L.Argument, ["regid", "index"], [regid, index])
    if ok:
        check(ctx, a)
        ctx.keep(ctx.args, a)


def set_or_delete_property(ctx):
    rng, a = ctx.rng, ctx.argument()
    prop = rng.choice(["regid", "index"])
    if rng.random() < 0.6:
        v = hostile_text(ctx) if prop == "regid" else hostile_int(ctx)
    else:
        v = "r" if prop == "regid" else rng.randrange(100)
    if set_or_delete(ctx, "Argument", a, prop, v) and type(v) in (str, int) and getattr(a, prop) != v:
        ctx.finding("Argument setter", f"{prop}={v!r} -> {getattr(a, prop)!r}")
    check(ctx, a)


def equality(ctx):
    a = ctx.argument()
    compare(ctx, "Argument", a, ctx.pick([a, ctx.argument(), ctx.any_obj(), ("q", 0)]), ["==", "!=", "<"],
            eq=lambda a, b: (a.regid, a.index) == (b.regid, b.index))


OPS = [(2.8, new), (2.8, set_or_delete_property), (2.4, equality)]

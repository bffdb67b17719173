"""ECCs and ECC: check, listing, filtering, text forms against references,
comparisons, attributes."""

from .calls import Call, compare, nullary, set_or_delete
from .context import on

PROBES = {"ECCs": str, "ECC": str}
SAMPLES = [(5, lambda ctx: ctx.pick(ctx.eccss))]
REENTRANT = on(lambda ctx: ctx.pick(ctx.eccss), lambda e: (e.check(), str(e), e == e))


def members(ctx):
    e = ctx.pick(ctx.eccss)
    nullary(ctx, "ECCs", e, {
        "check": None, "to_list": None, "__len__": lambda res: res == len(e.to_list()),
        "filter_single": lambda res: res.to_list() == [x for x in e.to_list() if len(x.circuits()) > 1]
        and res.nqubits == e.nqubits,
        "__str__": lambda res: res == " & ".join(str(x) for x in e.to_list() if len(x.circuits()) >= 2)})


def comparison(ctx):
    e = ctx.pick(ctx.eccss)
    compare(ctx, "ECCs", e, ctx.pick(ctx.eccss) if ctx.rng.random() < 0.7 else ctx.any_obj(), ["==", "!=", "<"])


def ecc(ctx):
    classes = ctx.pick(ctx.eccss).to_list()
    if not classes:
        return
    x = ctx.pick(classes)
    ok, circuits, _ = Call(ctx, "ECC.circuits()", [], receiver=x)(x.circuits)
    ok2, text, _ = Call(ctx, "ECC.__str__", [], receiver=x, op=True)(str, x)
    if ok and ok2 and not ctx.threads:
        want = "ECC {\n" + "".join("\t" + " ".join(str(i) for i in c) + ",\n" for c in circuits) + "}"
        if text != want:
            ctx.finding("ECC display", f"{text!r} != {want!r}")
    compare(ctx, "ECC", x, ctx.pick(classes + [ctx.any_obj()]), ["==", "!=", "<"])


def attributes(ctx):
    e = ctx.pick(ctx.eccss)
    Call(ctx, "ECCs.nqubits", [], receiver=e)(lambda: (e.nqubits, len(e)))
    set_or_delete(ctx, "ECCs", e, "nqubits", ctx.pick([3, ctx.any_obj()]), writable=False)


OPS = [(3.1, members), (0.6, comparison), (0.6, ecc), (1.3, attributes)]

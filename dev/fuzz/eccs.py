"""ECCs and ECC: check, listing, indexing, filtering, text forms against
references, comparisons, attributes."""

from .calls import Call, compare, nullary, set_or_delete
from .context import on
from .hostile import hostile_int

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


def indexing(ctx):
    """eccs[key] and iteration against to_list(): the same classes, IndexError
    outside, hostile indices (raising __index__, huge, foreign objects)."""
    e = ctx.pick(ctx.eccss)
    listed = e.to_list()
    n, rng = len(listed), ctx.rng
    bound = lambda: rng.choice([None, rng.randint(-n - 3, n + 3), 2**70, -2**70, hostile_int(ctx)])
    key = rng.choice([
        lambda: rng.randint(-n - 3, n + 3), lambda: hostile_int(ctx), lambda: ctx.any_obj(),
        lambda: slice(bound(), bound(), rng.choice([None, 1, -1, 2, -3, 0, 2**70, hostile_int(ctx)]))])()
    ok, got, desc = Call(ctx, "ECCs.__getitem__", [], receiver=e, op=True)(lambda: e[key])
    if ok and not ctx.threads:
        try:
            want = listed[key]
        except BaseException as x:  # noqa: BLE001 - a hostile key may raise anything
            ctx.finding("ECCs.__getitem__", f"{desc}: {got!r:.100}, list raised {type(x).__name__}")
            return
        if (got.to_list() if isinstance(key, slice) else got) != want:
            ctx.finding("ECCs.__getitem__", f"{desc}: differs from to_list()")
    ok, got, desc = Call(ctx, "ECCs.__iter__", [], receiver=e, op=True)(lambda: list(e))
    if ok and got != listed:
        ctx.finding("ECCs.__iter__", f"{desc}: differs from to_list()")


def attributes(ctx):
    e = ctx.pick(ctx.eccss)
    Call(ctx, "ECCs.nqubits", [], receiver=e)(lambda: (e.nqubits, len(e)))
    set_or_delete(ctx, "ECCs", e, "nqubits", ctx.pick([3, ctx.any_obj()]), writable=False)


OPS = [(3.1, members), (0.6, comparison), (0.6, ecc), (0.8, indexing), (1.3, attributes)]

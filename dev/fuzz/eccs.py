"""ECCs and ECC: check, listing, filtering, text forms against references,
comparisons, attributes."""

from .calls import Call

PROBES = {"ECCs": str, "ECC": str}
SAMPLES = [(5, lambda ctx: ctx.pick(ctx.eccss))]
REENTRANT = [lambda ctx: (lambda e: lambda: (e.check(), str(e), e == e))(ctx.pick(ctx.eccss))]


def member(ctx, e, name, op=False):
    return Call(ctx, f"ECCs.{name}()", [], receiver=e, op=op)


def listing(ctx):
    e = ctx.pick(ctx.eccss)
    name = ctx.pick(["check", "to_list", "filter_single"])
    args = [] if ctx.rng.random() < 0.9 else [ctx.any_obj()]
    ok, res, _ = member(ctx, e, name)(getattr(e, name), *args)
    if ok and name == "filter_single" and not ctx.threads:
        if res.to_list() != [x for x in e.to_list() if len(x.circuits()) > 1] or res.nqubits != e.nqubits:
            ctx.finding("ECCs.filter_single", "")


def text(ctx):
    e = ctx.pick(ctx.eccss)
    ok, res, _ = member(ctx, e, "str", op=True)(str, e)
    want = " & ".join(str(x) for x in e.to_list() if len(x.circuits()) >= 2)
    if ok and not ctx.threads and res != want:
        ctx.finding("ECCs display", f"{res!r:.200} != {want!r:.200}")


def compare(ctx):
    e = ctx.pick(ctx.eccss)
    other = ctx.pick(ctx.eccss) if ctx.rng.random() < 0.7 else ctx.any_obj()
    op = ctx.pick(["==", "!=", "<"])
    ok, _, _ = member(ctx, e, "cmp", op=True)(lambda: eval(f"a {op} b", {"a": e, "b": other}))
    if op == "<" and ok:
        ctx.finding("ECCs ordering succeeded", "")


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
    other = ctx.pick(classes + [ctx.any_obj()])
    Call(ctx, "ECC ==", [], receiver=x, op=True)(lambda: (x == other, x != other))
    Call(ctx, "ECC <", [], receiver=x, op=True)(lambda: x < other)


def attributes(ctx):
    e = ctx.pick(ctx.eccss)
    call = member(ctx, e, "nqubits")
    call(lambda: (e.nqubits, len(e)))
    call(setattr, e, "nqubits", 3)
    call(delattr, e, "nqubits")


OPS = [(1.9, listing), (0.6, text), (0.6, compare), (0.6, ecc), (1.3, attributes)]

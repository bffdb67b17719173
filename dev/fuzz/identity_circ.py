"""IdentityCirc: the identity check against exact unitaries (with its exact
refusal message), the wire neighbours against a reference, pythonize and
from_python round trips, hash, order, the subcircuit splits."""
import larkspan as L
from reference import python_hash, raw_perm_word, siphash13

from .calls import Call, call_with, compare, nullary
from .circ import CMP, check_verdict, circ, doubled, feed, index, is_identity, order_key, simulable
from .context import on
from .gate import builtin_handle
from .hostile import hostile_int, hostile_u8_list

PROBES = {"IdentityCirc": str}
FATAL = [r"IdentityCirc: circuit is not identity Circuit \{ .* \} \[.*\] \[.*\]$",
         r"Failed to deserialize Gate16 from ",
         r"index out of bounds: the len is 20 but the index is \d+ \(candidate selections are listed",
         r"\[(\d+(, )?)*\] Identity \{ .* \}$", r"a \d+ Circ \{ instrs: \[.*\], perm: \(.*\) \} Identity \{ .* \}$"]
SAMPLES = [(10, lambda ctx: ctx.pick(ctx.idents))]
REENTRANT = on(lambda ctx: ctx.pick(ctx.idents), lambda i: (i.check(), i.pythonize()),
               lambda i: setattr(i, "note", 1), lambda i: i.__dict__.clear())
ID_PREFIX = "IdentityCirc: circuit is not identity "


def identity(ctx):
    """A pool identity, often a new doubled circuit."""
    return ctx.pooled(ctx.idents, lambda: L.IdentityCirc(doubled(ctx, circ(ctx))), 0.5, 30)


def member(ctx, i, name, op=False):
    return Call(ctx, f"IdentityCirc.{name}()", ["gate_id", "selection", "n", "idx"], receiver=i, op=op)


def new(ctx):
    rng = ctx.rng
    r = rng.random()
    c = circ(ctx) if r < 0.9 else ctx.any_obj()
    if r < 0.4:
        try:
            c = doubled(ctx, c) if rng.random() < 0.5 else c
            if rng.random() < 0.2 and len(c.perm):  # one gate off
                c = L.Circ(c.instrs[:-1] + [ctx.instr_on(len(c.perm))], c.perm)
        except BaseException:
            return
    ok, res, _, plain = call_with(ctx, "IdentityCirc.__new__()", L.IdentityCirc, ["circuit"], [c])
    if ok:
        ctx.keep(ctx.idents, res, 30)
    if not isinstance(c, L.Circ) or not plain or ctx.threads:
        return
    if ok and res.inner != c:
        ctx.finding("IdentityCirc changed its circuit", repr(c))
    if check_verdict(ctx, "IdentityCirc", c, ok) is False and not ok:
        try:
            L.IdentityCirc(c)
        except BaseException as e:
            msg = str(e)
            if not msg.startswith(ID_PREFIX + str(c) + " [") or not msg.endswith("]") or "] [" not in msg:
                ctx.finding("IdentityCirc refusal message", f"{msg!r}")


# ---------------------------------------------------------------- wire neighbours

def qpair(instr):
    return tuple((list(instr.qargs) + [255, 255])[:2])


def relabel(pair, perm):
    return tuple(q if q == 255 else perm[q] for q in pair)


def inverse_perm(perm):
    inv = [0] * len(perm)
    for i, v in enumerate(perm):
        inv[v] = i
    return tuple(inv)


def slots_ref(pairs, perm, g, forward):
    """qargs_forward / qargs_backward on (q0, q1) pairs: None when a slot stays unset."""
    n = len(pairs)
    target = pairs[g]
    nslots = 0 if target[0] == 255 else (1 if target[1] == 255 else 2)
    if forward:
        rot = pairs[g + 1:] + [relabel(p, inverse_perm(perm)) for p in pairs[:g + 1]]
        order, offset = range(n), g + 1
    else:
        rot = [relabel(p, perm) for p in pairs[g:]] + pairs[:g]
        order, offset = range(n - 1, -1, -1), g
    slots = [None] * nslots
    for p in order:
        if all(s is not None for s in slots):
            break
        q0, q1 = rot[p]
        for x in ([] if q0 == 255 else [q0] + ([] if q1 == 255 else [q1])):
            k = 0 if x == target[0] else (1 if nslots == 2 and x == target[1] else None)
            if k is not None and slots[k] is None:
                slots[k] = (offset + p) % n
    return None if None in slots else slots


def wire_neighbours(ctx):
    i = identity(ctx) if ctx.rng.random() < 0.8 else ctx.pick(ctx.idents)
    name = ctx.pick(["qargs_forward", "qargs_backward"])
    g = ctx.rng.randrange(len(i) + 2) if ctx.rng.random() < 0.7 else hostile_int(ctx)
    ok, res, _, plain = call_with(ctx, f"IdentityCirc.{name}()", getattr(i, name), ["gate_id"], [g], receiver=i)
    if not plain or ctx.threads or type(g) is not int:
        return
    pairs, perm = [qpair(x) for x in i.inner.instrs], i.inner.perm
    if g < 0 or g >= len(pairs):
        if ok:
            ctx.finding("qargs slots out of range succeeded", f"{i!r} {g}")
        return
    if any(q != 255 and q >= len(perm) for p in pairs for q in p):
        return  # a broken invariant (from_python data): any fatal error will do
    want = slots_ref(pairs, perm, g, name == "qargs_forward")
    if want is None and ok:
        ctx.finding("qargs slots: unset slot not reported", f"{i!r} {g}")
    elif want is not None and (not ok or res != want):
        ctx.finding("qargs slots", f"{i!r} g={g} {name}: {res} != {want}")


# ---------------------------------------------------------------- other members

def members(ctx):
    """The members without arguments, with their references."""
    i = identity(ctx)
    c = i.inner

    def pythonized(res):
        want = {"instrs": [(str(x.gate), qpair(x)) for x in c.instrs], "perm": {"raw": raw_perm_word(c.perm)}}
        # An absent first qubit hides a second one from Instr.qargs.
        for k, x in enumerate(c.instrs):
            if not x.qargs:
                want["instrs"][k] = (want["instrs"][k][0], res["instrs"][k][1])
        if res != want or list(res) != ["instrs", "perm"]:
            ctx.finding("IdentityCirc.pythonize", f"{res!r} != {want!r}")
        check_from_python(ctx, i, res)

    def hash_value(res):
        f = feed(c)
        return 0 <= res < 2 ** 64 and hash(i) == python_hash(res) and (f is None or res == siphash13(f))

    def splits(res):
        for s in res[:5]:
            check_split(ctx, i, s)
    checks = {"pythonize": pythonized, "hash_value": hash_value, "nqubits": lambda res: res == len(c.perm),
              "__len__": lambda res: res == len(c)}
    if len(i) <= 14:  # the splits of a longer identity take long
        checks["_subcircuit_splits"] = splits
    nullary(ctx, "IdentityCirc", i, checks)


def check(ctx):
    i = identity(ctx)
    ok, _, _ = member(ctx, i, "check")(i.check)
    check_verdict(ctx, "IdentityCirc.check", i.inner, ok)


def check_from_python(ctx, i, data):
    try:
        back = L.IdentityCirc.from_python(data)
    except BaseException as e:
        ctx.finding("from_python(pythonize()) failed", f"{i!r}: {e!r}")
        return
    if back != i and all(builtin_handle(x.gate) is not None for x in i.inner.instrs):
        ctx.finding("from_python(pythonize()) differs", f"{i!r} -> {back!r}")


def text(ctx):
    i = identity(ctx)
    ok, res, _ = member(ctx, i, "text", op=True)(lambda: (str(i), repr(i), i.inner))
    c = i.inner
    if ok and not ctx.threads and (res[0] != "Identity" + str(c)[len("Circuit"):] or res[1] != f"IdentityCirc({c!r})"
                                   or res[2] != c):
        ctx.finding("IdentityCirc text forms", f"{res}")


def getitem(ctx):
    i = identity(ctx)
    index(ctx, "IdentityCirc", i, i.inner.instrs)


def order(ctx):
    i = identity(ctx)
    compare(ctx, "IdentityCirc", i, ctx.pick(ctx.idents) if ctx.rng.random() < 0.8 else ctx.any_obj(), CMP,
            key=lambda x: order_key(x.inner))


def attributes(ctx):
    # Stored attributes keep their values: no reference accounting here.
    i = identity(ctx)
    k, v = ctx.pick(["note", "x", "__dict__"]), ctx.pick([1, {}, {"a": i}, None])
    Call(ctx, "IdentityCirc attributes", [], op=True)(lambda: setattr(i, k, v))
    Call(ctx, "IdentityCirc attributes", [], op=True)(lambda: i.__dict__.update(self_ref=i))


def check_split(ctx, i, s):
    a, b = s
    n = len(i.inner.perm)
    if n > 4 or not simulable(a.instrs + b.instrs, n):
        return
    ctx.stats["numpy checks"] += 1
    if is_identity(i, n) and not is_identity(a + b, n):
        ctx.finding("split is no identity", f"{i!r} -> {a!r} {b!r}")


def subcircuits(ctx):
    rng, i = ctx.rng, identity(ctx)
    name = ctx.pick(["_subcircuit", "_split"])
    sel = rng.sample(range(len(i)), rng.randrange(len(i) + 1)) if rng.random() < 0.7 else hostile_u8_list(ctx)
    ok, res, _ = member(ctx, i, name)(getattr(i, name), sel)
    if ok and name == "_split" and res is not None and not ctx.threads:
        check_split(ctx, i, res)


def combinations(ctx):
    k = ctx.rng.randrange(22) if ctx.rng.random() < 0.7 else hostile_int(ctx)
    member(ctx, None, "_combinations")(L.IdentityCirc._combinations, k)


OPS = [(6, new), (1.5, wire_neighbours), (4.5, members), (0.75, check), (0.75, text), (0.75, getitem), (0.75, order),
       (0.75, attributes), (1.5, subcircuits), (0.75, combinations)]

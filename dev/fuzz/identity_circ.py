"""IdentityCirc: the identity check against exact unitaries (with its exact
refusal message), the wire neighbours against a reference, pythonize and
from_python round trips, hash, order, the subcircuit splits."""
import larkspan as L
from reference import python_hash, raw_perm_word, unitary

from .calls import Call
from .circ import circ, hash_ref, is_identity, lucky_acceptance, order_key, simulable, CMP
from .gate import builtin_handle
from .hostile import hostile_int, hostile_u8_list, kwargs_for

PROBES = {"IdentityCirc": str}
FATAL = [r"IdentityCirc: circuit is not identity Circuit \{ .* \} \[.*\] \[.*\]$", r"Failed to deserialize Gate16 from ",
         r"index out of bounds: the len is 20 but the index is \d+ \(subcircuit selections exist",
         r"\[(\d+(, )?)*\] Identity \{ .* \}$", r"a \d+ Circ \{ instrs: \[.*\], perm: \(.*\) \} Identity \{ .* \}$"]
SAMPLES = [(10, lambda ctx: ctx.pick(ctx.idents))]
REENTRANT = [
    lambda ctx: (lambda i: lambda: (i.check(), i.pythonize()))(ctx.pick(ctx.idents)),
    lambda ctx: (lambda i: lambda: setattr(i, "note", 1))(ctx.pick(ctx.idents)),
    lambda ctx: (lambda i: lambda: i.__dict__.clear())(ctx.pick(ctx.idents)),
]
ID_PREFIX = "IdentityCirc: circuit is not identity "


def identity(ctx):
    """A pool identity, often a new x + x.inverse(), rotated."""
    rng = ctx.rng
    if rng.random() < 0.5 or not ctx.idents:
        c = circ(ctx)
        try:
            x = c + c.inverse()
            if rng.random() < 0.5 and len(x):
                x = x.rotate(rng.randrange(-len(x), len(x) + 1))
            ctx.keep(ctx.idents, L.IdentityCirc(x), 30)
        except BaseException:
            pass
    return ctx.pick(ctx.idents)


def member(ctx, i, name, op=False):
    return Call(ctx, f"IdentityCirc.{name}()", ["gate_id", "selection", "n", "idx"], receiver=i, op=op)


def new(ctx):
    rng = ctx.rng
    r = rng.random()
    if r < 0.4:
        c = circ(ctx)
        try:
            c = c + c.inverse() if rng.random() < 0.5 else c
            if rng.random() < 0.3 and len(c):
                c = c.rotate(rng.randrange(-len(c), len(c) + 1))
            if rng.random() < 0.2 and len(c):  # one gate off
                c = L.Circ(c.instrs[:-1] + [ctx.instr_on(len(c.perm))] if len(c.perm) else c.instrs, c.perm)
        except BaseException:
            return
    else:
        c = circ(ctx) if r < 0.9 else ctx.any_obj()
    args, kwargs = kwargs_for(ctx, ["circuit"], [c])
    ok, res, _ = Call(ctx, "IdentityCirc.__new__()", ["circuit"])(L.IdentityCirc, *args, **kwargs)
    if ok:
        ctx.idents.append(res)
    if not isinstance(c, L.Circ) or args != [c] or kwargs or ctx.threads:
        return
    if ok and res.inner != c:
        ctx.finding("IdentityCirc changed its circuit", repr(c))
    n = len(c.perm)
    if n > 5 or not simulable(c.instrs, n):
        return
    ctx.stats["numpy checks"] += 1
    ident = is_identity(unitary(c))
    if ok and not ident and not lucky_acceptance(ctx, c):
        ctx.finding("IdentityCirc accepted a non-identity", repr(c))
    if not ok and ident:
        ctx.finding("IdentityCirc refused an identity", repr(c))
    if not ok and not ident:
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
    args, kwargs = kwargs_for(ctx, ["gate_id"], [g])
    ok, res, _ = member(ctx, i, name)(getattr(i, name), *args, **kwargs)
    if args != [g] or kwargs or ctx.threads or type(g) is not int:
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

def check(ctx):
    i = identity(ctx)
    ok, _, _ = member(ctx, i, "check")(i.check)
    c = i.inner
    if not ctx.threads and len(c.perm) <= 5 and simulable(c.instrs, len(c.perm)):
        if ok != is_identity(unitary(c)) and not (ok and lucky_acceptance(ctx, c)):
            ctx.finding("IdentityCirc.check", f"{i!r}: {ok}")


def hash_value(ctx):
    i = identity(ctx)
    ok, res, _ = member(ctx, i, "hash_value")(i.hash_value)
    want = hash_ref(i.inner)
    if ok and want is not None and (python_hash(res) != want or not 0 <= res < 2 ** 64 or hash(i) != want):
        ctx.finding("IdentityCirc.hash_value", f"{i!r}: {res}")


def pythonize(ctx):
    i = identity(ctx)
    ok, res, _ = member(ctx, i, "pythonize")(i.pythonize)
    if not ok or ctx.threads:
        return
    c = i.inner
    want = {"instrs": [(str(x.gate), qpair(x)) for x in c.instrs], "perm": {"raw": raw_perm_word(c.perm)}}
    # An absent first qubit hides a second one from Instr.qargs.
    for k, x in enumerate(c.instrs):
        if not x.qargs:
            want["instrs"][k] = (want["instrs"][k][0], res["instrs"][k][1])
    if res != want or list(res) != ["instrs", "perm"]:
        ctx.finding("IdentityCirc.pythonize", f"{res!r} != {want!r}")
    try:
        back = L.IdentityCirc.from_python(res)
    except BaseException as e:
        ctx.finding("from_python(pythonize()) failed", f"{i!r}: {e!r}")
        return
    if back != i and all(builtin_handle(x.gate) is not None for x in c.instrs):
        ctx.finding("from_python(pythonize()) differs", f"{i!r} -> {back!r}")


def text(ctx):
    i = identity(ctx)
    ok, res, _ = member(ctx, i, "text", op=True)(lambda: (str(i), repr(i)))
    c = i.inner
    if ok and not ctx.threads and (res[0] != "Identity" + str(c)[len("Circuit"):] or res[1] != f"IdentityCirc({c!r})"):
        ctx.finding("IdentityCirc text forms", f"{res}")


def getitem(ctx):
    i = identity(ctx)
    k = hostile_int(ctx) if ctx.rng.random() < 0.5 else ctx.rng.randrange(-40, 40)
    ok, res, _ = member(ctx, i, "getitem", op=True)(lambda: i[k])
    if type(k) is int and -2 ** 63 <= k < 2 ** 63 and len(i) and (not ok or hash(res) != hash(i.inner.instrs[k % len(i)])):
        ctx.finding("IdentityCirc indexing", f"{i!r}[{k}]")


def order(ctx):
    i = identity(ctx)
    other = ctx.pick(ctx.idents) if ctx.rng.random() < 0.8 else ctx.any_obj()
    op = ctx.pick(CMP)
    ok, res, _ = member(ctx, i, "cmp", op=True)(lambda: eval(f"a {op} b", {"a": i, "b": other}))
    if isinstance(other, L.IdentityCirc) and not ctx.threads:
        ka, kb = order_key(i.inner), order_key(other.inner)
        if ka is not None and kb is not None and (not ok or res != eval(f"a {op} b", {"a": ka, "b": kb})):
            ctx.finding("IdentityCirc order", f"{i!r} {op} {other!r}")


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
    if is_identity(unitary(i, n)) and not is_identity(unitary(a + b, n)):
        ctx.finding("split is no identity", f"{i!r} -> {a!r} {b!r}")


def subcircuits(ctx):
    rng, i = ctx.rng, identity(ctx)
    name = ctx.pick(["_subcircuit", "_split"])
    sel = rng.sample(range(len(i)), rng.randrange(len(i) + 1)) if rng.random() < 0.7 else hostile_u8_list(ctx)
    ok, res, _ = member(ctx, i, name)(getattr(i, name), sel)
    if ok and name == "_split" and res is not None and not ctx.threads:
        check_split(ctx, i, res)


def subcircuit_splits(ctx):
    i = identity(ctx)
    if len(i) > 14:
        return
    ok, res, _ = member(ctx, i, "_subcircuit_splits")(i._subcircuit_splits)
    if ok and not ctx.threads:
        for s in res[:5]:
            check_split(ctx, i, s)


def combinations(ctx):
    k = ctx.rng.randrange(22) if ctx.rng.random() < 0.7 else hostile_int(ctx)
    member(ctx, None, "_combinations")(L.IdentityCirc._combinations, k)


def nullary(ctx):
    i = identity(ctx)
    name = ctx.pick(["nqubits", "inner", "len"])
    args = [] if ctx.rng.random() < 0.9 else [ctx.any_obj()]
    member(ctx, i, name)(lambda: i.nqubits(*args) if name == "nqubits" else (i.inner if name == "inner" else len(i)))


OPS = [(6, new), (1.5, wire_neighbours), (0.75, check), (0.75, hash_value), (0.75, pythonize), (0.75, text),
       (0.75, getitem), (0.75, order), (0.75, attributes), (1.5, subcircuits), (0.75, subcircuit_splits),
       (0.75, combinations), (2.25, nullary)]

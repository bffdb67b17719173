"""Circ: construction, the algebra (permut, rotate, inverse, +, swaps)
against exact unitaries, the canonical forms against brute force over
relabellings, order, text forms and hash against references."""
import itertools

import larkspan as L
from reference import circ_feed, python_hash, raw_perm_word, relabelling, same_up_to_phase, siphash13, unitary
import numpy as np

from .calls import Call
from .gate import builtin_handle
from .hostile import hostile_int, hostile_perm, kwargs_for, seq_of

PROBES = {"Circ": str}
FATAL = [r"Permutation length must be greater than the max qubit index\.$",
         r"range start index \d+ out of range for slice of length \d+$", r"Index out of bounds$",
         r"attempt to calculate the remainder with a divisor of zero$",
         r"rotate_representative: the circuit has instructions but none acts on a qubit$",
         r"Permutation of length \d must hold the values 0 to \d+, got \([\d ]*\)$"]
SAMPLES = [(20, lambda ctx: circ(ctx))]
REENTRANT = [lambda ctx: (lambda c: lambda: (c.representative(), c + c, hash(c), c < c))(circ(ctx))]
CMP = ["==", "!=", "<", "<=", ">", ">="]


def check_result(ctx, res, desc):
    """Every permutation inside a result is a permutation."""
    stack = [res]
    while stack:
        x = stack.pop()
        if isinstance(x, (list, tuple)):
            stack.extend(x)
        elif isinstance(x, L.IdentityCirc):
            stack.append(x.inner)
        elif isinstance(x, L.Circ) and sorted(x.perm) != list(range(len(x.perm))):
            ctx.finding("result holds no permutation", f"{desc} -> {x!r}")


# ---------------------------------------------------------------- pools

def random_circ(ctx):
    rng = ctx.rng
    n = rng.choice([1, 2, 2, 3, 3, 4, 8])
    instrs = [ctx.instr_on(n) for _ in range(rng.randrange(7))]
    if rng.random() < 0.1:
        instrs.append(ctx.pick([L.Gate.from_name("cx")(0, 0), ctx.instr_on(n), L.Instr(ctx.zero_gate(), [])]))
    try:
        return L.Circ(instrs, None if rng.random() < 0.3 else tuple(rng.sample(range(n), n)))
    except BaseException:
        return None


def circ(ctx):
    """A pool circuit, a new random one, or an identity's."""
    r = ctx.rng.random()
    if r < 0.3 or len(ctx.circs) < 4:
        c = random_circ(ctx)
        if c is not None:
            ctx.keep(ctx.circs, c)
            return c
    if r < 0.4 and ctx.idents:
        return ctx.pick(ctx.idents).inner
    return ctx.pick(ctx.circs)


def hostile_instrs(ctx, n=None):
    """Instructions on n qubits (or on up to 3 and pool ones), now and then with junk, in a hostile sequence."""
    item = (lambda: ctx.instr_on(n)) if n else (lambda: ctx.pick([ctx.instr_on(3), ctx.instr()]))  # noqa: E731
    if ctx.rng.random() < 0.1:
        inner = item
        item = lambda: ctx.pick([inner(), inner(), ctx.gate(), 0, None, "h"])  # noqa: E731
    return seq_of(ctx, item, 0, 6)


# ---------------------------------------------------------------- references

def perm_text(perm):
    return "(" + " ".join(str(v) for v in perm) + ")"


def fields(c):
    """(handle, qubits) of every instruction; None when a gate is no built-in
    or an instruction shows no qubit (a second one may be hidden)."""
    out = []
    for i in c.instrs:
        h = builtin_handle(i.gate)
        if h is None or not i.qargs:
            return None
        out.append((h, list(i.qargs)))
    return out


def hash_ref(c):
    f = fields(c)
    return None if f is None else python_hash(siphash13(circ_feed(f, c.perm)))


def order_key(c):
    f = fields(c)
    if f is None:
        return None
    return len(c), [tuple((q + [255, 255])[:2]) + (h,) for h, q in f], raw_perm_word(c.perm)


UNITARY_GATES = {}


def simulable(instrs, n):
    """Instructions NumPy can run as unitaries (gates read back from from_python
    data by name may be any registered gate of that name, unitary or not)."""
    for i in instrs:
        qs = list(i.qargs)
        if not qs or len(set(qs)) != len(qs) or max(qs) >= n or len(qs) != i.gate.nqargs:
            return False
        key = (hash(i.gate), str(i.gate))
        if key not in UNITARY_GATES:
            m = i.gate.matrix
            UNITARY_GATES[key] = bool(np.allclose(m.conj().T @ m, np.eye(len(m))))
        if not UNITARY_GATES[key]:
            return False
    return True


def sound(c):
    """Every qubit below the permutation's length (false for some from_python data)."""
    return all(q < len(c.perm) for i in c.instrs for q in i.qargs) and all(i.qargs or i.gate.nqargs == 0
                                                                           for i in c.instrs)


def close(a, b):
    return np.allclose(a, b, atol=1e-8)


def is_identity(u):
    return same_up_to_phase(np.eye(len(u)), u, atol=1e-7)


def lucky_acceptance(ctx, c):
    """The identity check compares two states at a resolution of 1/256 per
    amplitude, so a random state close enough to an eigenvector lets a
    non-identity through now and then (a few in 10^4 on one qubit). Such an
    acceptance is counted, not reported, when the next checks refuse it."""
    for _ in range(3):
        try:
            L.IdentityCirc(c)
        except BaseException:
            ctx.stats["lucky identity acceptances"] += 1
            return True
    return False


def check(ctx, c, instrs=None, perm=None, desc=""):
    """Text forms, accessors, hash and indexing of one Circ against references."""
    if ctx.threads:
        return
    got = c.instrs
    if instrs is not None and [hash(i) for i in got] != [hash(i) for i in instrs]:
        ctx.finding("Circ.instrs differs from the given list", desc)
    p = c.perm
    if perm is not None and p != perm:
        ctx.finding("Circ.perm differs", f"{desc}: {p} != {perm}")
    if len(c) != len(got) or c.len() != len(got) or c.is_empty() != (not got) or c.nqubits() != len(p):
        ctx.finding("Circ lengths disagree", desc)
    want = "Circuit { " + "".join(str(i) + " " for i in got) + perm_text(p) + " }"
    if str(c) != want:
        ctx.finding("Circ display", f"{str(c)!r} != {want!r}")
    want = "Circ { instrs: [" + ", ".join(str(i) for i in got) + "], perm: " + perm_text(p) + " }"
    if repr(c) != want:
        ctx.finding("Circ debug", f"{repr(c)!r} != {want!r}")
    h = hash_ref(c)
    if h is not None and hash(c) != h:
        ctx.finding("Circ hash", f"{desc}: {hash(c)} != {h}")
    if got:
        k = ctx.pick([0, -1, len(got), 2 ** 62, -(2 ** 63), ctx.rng.randrange(-50, 50)])
        if hash(c[k]) != hash(got[k % len(got)]):
            ctx.finding("Circ indexing", f"{desc} [{k}]")
    if [hash(i) for i in c] != [hash(i) for i in got]:
        ctx.finding("Circ iteration", desc)


def check_algebra(ctx, name, c, arg, res):
    """The unitary of a result against the receiver's."""
    if ctx.threads or not isinstance(res, L.Circ):
        return
    n = max(len(c.perm), len(res.perm), len(arg.perm) if isinstance(arg, L.Circ) else 0,
            len(arg) if isinstance(arg, tuple) else 0)
    if n > 4 or not simulable(c.instrs, n) or not simulable(res.instrs, n):
        return
    if isinstance(arg, L.Circ) and not simulable(arg.instrs, n):
        return
    ctx.stats["numpy checks"] += 1
    u = unitary(c, n)
    if name == "permut":
        p = relabelling(arg, n)
        want = p @ u @ p.T
    elif name == "rotate":
        # The gates that moved around the cycle, as they stood before.
        w = unitary(c.instrs[:arg] if arg > 0 else res.instrs[:-arg], n)
        want = w @ u @ w.conj().T if arg > 0 else w.conj().T @ u @ w
    elif name == "inverse":
        want = u.conj().T
    elif name == "+":
        want = unitary(arg, n) @ u
    else:  # remove_swaps, _reorder_instrs, _compact_qubits keep the operator
        want = u
    if not close(unitary(res, n), want):
        ctx.finding(f"Circ.{name} changes the operator", f"{c!r} arg={arg!r} -> {res!r}")


# ---------------------------------------------------------------- operations

def member(ctx, c, name, op=False):
    return Call(ctx, f"Circ.{name}()", ["perm", "n", "idx"], receiver=c, op=op)


def new(ctx):
    rng = ctx.rng
    n = rng.choice([1, 2, 3, 8])
    instrs = [ctx.instr_on(n) for _ in range(rng.randrange(6))]
    perm = rng.choice([None, tuple(rng.sample(range(n), n)), tuple(range(n + 1)) if n < 8 else None])
    if rng.random() < 0.2:
        instrs.append(L.Gate.from_name("h")(rng.choice([7, 8, 200, 254])))
    values = [instrs, perm] if perm is not None or rng.random() < 0.5 else [instrs]
    args, kwargs = kwargs_for(ctx, ["instrs", "perm"], values)
    ok, c, desc = Call(ctx, "Circ.__new__()", ["instrs", "perm"])(L.Circ, *args, **kwargs)
    qs = [q for i in instrs for q in i.qargs]
    if ok and args == [instrs, perm]:
        check(ctx, c, instrs, perm if perm is not None else tuple(range(max(qs) + 1 if qs else 0)), desc)
    elif not ok and args == [instrs, perm] and not kwargs:
        if perm is None and qs and max(qs) < 8 or perm is not None and (not qs or max(qs) < len(perm)):
            ctx.finding("Circ() refused a valid circuit", desc)
    if ok:
        ctx.keep(ctx.circs, c)


def new_hostile(ctx):
    instrs, perm = hostile_instrs(ctx), ctx.pick([None, hostile_perm(ctx)])
    args, kwargs = kwargs_for(ctx, ["instrs", "perm"], [instrs, perm])
    ok, c, _ = Call(ctx, "Circ.__new__()", ["instrs", "perm"])(L.Circ, *args, **kwargs)
    if ok:
        check(ctx, c)
        ctx.keep(ctx.circs, c)


def permut(ctx):
    rng, c = ctx.rng, circ(ctx)
    if rng.random() < 0.6:
        m = rng.choice([len(c.perm), len(c.perm), rng.randrange(9)])
        p = tuple(rng.sample(range(m), m))
    else:
        p = hostile_perm(ctx)
    args, kwargs = kwargs_for(ctx, ["perm"], [p])
    ok, res, _ = member(ctx, c, "permut")(c.permut, *args, **kwargs)
    if not (isinstance(p, tuple) and all(type(v) is int for v in p) and args == [p] and not kwargs):
        return
    if ok:
        check_algebra(ctx, "permut", c, p, res)
    elif sorted(p) == list(range(len(p))) and sound(c) and not any(q >= len(p) for i in c.instrs for q in i.qargs):
        ctx.finding("Circ.permut refused a permutation", f"{c!r} {p}")


def rotate(ctx):
    rng, c = ctx.rng, circ(ctx)
    k = rng.randrange(-len(c) - 1, len(c) + 2) if rng.random() < 0.7 else hostile_int(ctx)
    args, kwargs = kwargs_for(ctx, ["n"], [k])
    ok, res, _ = member(ctx, c, "rotate")(c.rotate, *args, **kwargs)
    if type(k) is int and args == [k] and not kwargs and sound(c):
        if ok != (abs(k) <= len(c)):
            ctx.finding("Circ.rotate range", f"{c!r} {k} ok={ok}")
        if ok:
            check_algebra(ctx, "rotate", c, k, res)
            if res.perm != c.perm:
                ctx.finding("Circ.rotate changed the permutation", f"{c!r} {k}")


def transform(ctx):
    c = circ(ctx)
    name = ctx.pick(["inverse", "remove_swaps", "_compact_qubits", "_reorder_instrs"])
    ok, res, _ = member(ctx, c, name)(getattr(c, name))
    if ok:
        check_algebra(ctx, name, c, None, res)


def add(ctx):
    c = circ(ctx)
    other = circ(ctx) if ctx.rng.random() < 0.8 else ctx.any_obj()
    ok, res, _ = member(ctx, c, "+", op=True)(lambda: c + other)
    if ok and isinstance(other, L.Circ):
        check_algebra(ctx, "+", c, other, res)
    elif ok and not isinstance(res, np.ndarray):  # NumPy reads a Circ as a sequence
        ctx.finding("Circ + non-Circ succeeded", repr(other))


def instrs_with_swaps(ctx):
    c = circ(ctx)
    ok, res, _ = member(ctx, c, "instrs_with_swaps")(c.instrs_with_swaps)
    n = len(c.perm)
    if ok and not ctx.threads and n <= 4 and simulable(c.instrs, n):
        if not close(unitary(res, n), unitary(c)):
            ctx.finding("Circ.instrs_with_swaps changes the operator", repr(c))


def representative(ctx):
    c = circ(ctx)
    name = ctx.pick(["representative", "representative_with_perm"])
    ok, res, _ = member(ctx, c, name)(getattr(c, name))
    if ok and not ctx.threads:
        check_representative(ctx, c, *((res, None) if name == "representative" else res))


def check_representative(ctx, c, rep, p):
    try:
        base = c._compact_qubits().remove_swaps()
    except BaseException:
        return
    if p is not None:
        if not base.instrs:
            if p != () or rep != base:
                ctx.finding("representative_with_perm of an empty base", f"{c!r} -> {rep!r} {p}")
            return
        try:
            cand = base.permut(p)._reorder_instrs()._compact_qubits()
        except BaseException as e:
            ctx.finding("representative_with_perm perm does not apply", f"{c!r} {p}: {e}")
            return
        if cand != rep:
            ctx.finding("representative_with_perm pair disagrees", f"{c!r} -> {rep!r} {p}, {cand!r}")
        if rep != c.representative():
            ctx.finding("representative differs from representative_with_perm", repr(c))
    n = len(base.perm)
    if n <= 4 and simulable(base.instrs, n) and base.instrs and len(rep.perm) <= n:
        # Some relabelling of the base has the representative's operator.
        ctx.stats["numpy checks"] += 1
        u, b = unitary(rep, n), unitary(base, n)
        if not any(close(relabelling(q) @ b @ relabelling(q).T, u) for q in itertools.permutations(range(n))):
            ctx.finding("representative is no relabelling", f"{c!r} -> {rep!r}")
    best = order_key(rep) if rep.instrs else None
    if best is None or n > 4:
        return
    for q in itertools.permutations(range(n)):
        k = order_key(base.permut(q)._reorder_instrs()._compact_qubits())
        if k is not None and k < best:
            ctx.finding("representative is not the smallest candidate", f"{c!r} -> {rep!r} vs {q}")
            break
        # Among relabellings giving the same circuit the smallest raw word wins.
        if p is not None and k == best and raw_perm_word(q) < raw_perm_word(p):
            ctx.finding("representative_with_perm tie-break", f"{c!r} -> {p} but {q}")
            break


def rotate_representative(ctx):
    c = circ(ctx)
    if ctx.rng.random() < 0.5:
        try:
            c = c + c.inverse()
            c = c.rotate(ctx.rng.randrange(-len(c), len(c) + 1))
        except BaseException:
            pass
    ok, res, _ = member(ctx, c, "rotate_representative")(c.rotate_representative)
    if ok:
        ctx.idents.append(res)
    if ctx.threads or len(c.perm) > 4 or not simulable(c.instrs, len(c.perm)):
        return
    ident = is_identity(unitary(c))
    if ok and not ident and not lucky_acceptance(ctx, c):
        ctx.finding("rotate_representative accepted a non-identity", repr(c))
    if not ok and ident and c.instrs:
        ctx.finding("rotate_representative refused an identity", repr(c))
    if ok and not is_identity(unitary(res)):
        ctx.finding("rotate_representative result is no identity", f"{c!r} -> {res!r}")
    if ok:
        check_rotate_representative(ctx, c, res)


def check_rotate_representative(ctx, c, res):
    """The smallest rotation starting on a gate at qubit 0, over every relabelling."""
    base = c._compact_qubits().remove_swaps()
    if not base.instrs or len(base.perm) > 3 or len(base) > 8:
        return
    best = None
    for q in itertools.permutations(range(len(base.perm))):
        d = base.permut(q)
        for i, ins in enumerate(d.instrs):
            if 0 in ins.qargs:
                k = order_key(d.rotate(i)._reorder_instrs()._compact_qubits())
                if k is None:
                    return
                best = k if best is None or k < best else best
    if best is not None and order_key(res.inner) != best:
        ctx.finding("rotate_representative is not the smallest candidate", f"{c!r} -> {res!r}")


def order(ctx):
    c = circ(ctx)
    other = circ(ctx) if ctx.rng.random() < 0.8 else ctx.any_obj()
    op = ctx.pick(CMP)
    ok, res, _ = member(ctx, c, "cmp", op=True)(lambda: eval(f"a {op} b", {"a": c, "b": other}))
    if isinstance(other, L.Circ) and not ctx.threads:
        ka, kb = order_key(c), order_key(other)
        if ka is not None and kb is not None and (not ok or res != eval(f"a {op} b", {"a": ka, "b": kb})):
            ctx.finding("Circ order", f"{c!r} {op} {other!r}: {res}")


def getitem(ctx):
    c = circ(ctx)
    k = hostile_int(ctx) if ctx.rng.random() < 0.5 else ctx.rng.randrange(-40, 40)
    ok, res, _ = member(ctx, c, "getitem", op=True)(lambda: c[k])
    if type(k) is int and -2 ** 63 <= k < 2 ** 63 and len(c) and not ctx.threads:
        if not ok or hash(res) != hash(c.instrs[k % len(c)]):
            ctx.finding("Circ indexing", f"{c!r}[{k}]")


def hash_and_text(ctx):
    c = circ(ctx)
    ok, _, _ = member(ctx, c, "hash", op=True)(hash, c)
    if ok:
        check(ctx, c)


def attributes(ctx):
    c = circ(ctx)
    call = member(ctx, c, "getattr")
    call(lambda: (c.instrs, c.perm, str(c), repr(c), list(c)))
    ok, _, _ = call(setattr, c, ctx.pick(["instrs", "perm", "x"]), [])
    if ok:
        ctx.finding("Circ attribute set", "")


def nullary(ctx):
    c = circ(ctx)
    name = ctx.pick(["nqubits", "len", "is_empty"])
    member(ctx, c, name)(getattr(c, name), *([] if ctx.rng.random() < 0.9 else [ctx.any_obj()]))


OPS = [(3, new), (3, new_hostile), (0.9, permut), (0.9, rotate), (3.6, transform), (0.9, add),
       (0.9, instrs_with_swaps), (1.8, representative), (0.9, rotate_representative), (0.9, order), (0.9, getitem),
       (0.9, hash_and_text), (0.9, attributes), (2.7, nullary)]

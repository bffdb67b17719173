"""Circ: construction, the algebra (permut, rotate, inverse, +, swaps)
against exact unitaries, the canonical forms against brute force over
relabellings, order, text forms and hash against references; the checks
of identities that IdentityCirc shares."""
import itertools

import larkspan as L
import numpy as np
from reference import circ_feed, is_identity_up_to_phase, is_unitary, raw_perm_word, relabelling, unitary

from .calls import Call, call_with, check_forms, compare, nullary, set_or_delete
from .context import on
from .gate import builtin_handle
from .hostile import hostile_int, hostile_perm, seq_of

PROBES = {"Circ": str}
FATAL = [r"Permutation length must be greater than the max qubit index\.$",
         r"range start index \d+ out of range for slice of length \d+$", r"Index out of bounds$",
         r"attempt to calculate the remainder with a divisor of zero$",
         r"rotate_representative: the circuit has instructions but none acts on a qubit$",
         r"Permutation of length \d must hold the values 0 to \d+, got \([\d ]*\)$"]
SAMPLES = [(20, lambda ctx: circ(ctx))]
REENTRANT = on(lambda ctx: circ(ctx), lambda c: (c.representative(), c + c, hash(c), c < c))
CMP = ["==", "!=", "<", "<=", ">", ">="]
ATOL = 1e-7  # of operators compared up to phase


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


def feed(c):
    """The bytes whose SipHash-1-3 is c's hash, None when not known."""
    f = fields(c)
    return None if f is None else circ_feed(f, c.perm)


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
            UNITARY_GATES[key] = is_unitary(i.gate.matrix)
        if not UNITARY_GATES[key]:
            return False
    return True


def sound(c):
    """Every qubit below the permutation's length (false for some from_python data)."""
    return all(q < len(c.perm) for i in c.instrs for q in i.qargs) and all(i.qargs or i.gate.nqargs == 0
                                                                           for i in c.instrs)


def close(a, b):
    return np.allclose(a, b, atol=1e-8)


def is_identity(c, n=None):
    return is_identity_up_to_phase(unitary(c, n), ATOL)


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


def check_verdict(ctx, what, c, accepted):
    """`what` accepted c (or refused it) as an identity: right when c's
    operator is the identity up to phase, lucky acceptances aside. Returns
    that operator's verdict, None when NumPy cannot run c."""
    n = len(c.perm)
    if ctx.threads or n > 5 or not simulable(c.instrs, n):
        return None
    ctx.stats["numpy checks"] += 1
    ident = is_identity(c)
    if accepted and not ident:
        ctx.distrust(c)
        if not lucky_acceptance(ctx, c):
            ctx.finding(f"{what} accepted a non-identity", repr(c))
    elif not accepted and ident:
        ctx.finding(f"{what} refused an identity", repr(c))
    return ident


def doubled(ctx, c):
    """c + c.inverse(), an identity, often rotated (may raise for broken circuits)."""
    x = c + c.inverse()
    return x.rotate(ctx.rng.randrange(-len(x), len(x) + 1)) if ctx.rng.random() < 0.5 and len(x) else x


def index(ctx, label, obj, instrs):
    """obj[k] for a random or hostile k: the instruction at k modulo the length."""
    k = hostile_int(ctx) if ctx.rng.random() < 0.5 else ctx.rng.randrange(-40, 40)
    ok, res, desc = Call(ctx, f"{label}[]", [], receiver=obj, op=True)(lambda: obj[k])
    if type(k) is int and -2 ** 63 <= k < 2 ** 63 and instrs and not ctx.threads:
        if not ok or hash(res) != hash(instrs[k % len(instrs)]):
            ctx.finding(f"{label} indexing", desc)


def check(ctx, c, instrs=None, perm=None, desc=""):
    """Text forms, accessors, hash and iteration of one Circ against references."""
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
    check_forms(ctx, "Circ", c, "Circuit { " + "".join(str(i) + " " for i in got) + perm_text(p) + " }",
                "Circ { instrs: [" + ", ".join(str(i) for i in got) + "], perm: " + perm_text(p) + " }", feed(c))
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
    ok, c, desc, plain = call_with(ctx, "Circ.__new__()", L.Circ, ["instrs", "perm"], values)
    qs = [q for i in instrs for q in i.qargs]
    if ok and plain:
        check(ctx, c, instrs, perm if perm is not None else tuple(range(max(qs) + 1 if qs else 0)), desc)
    elif not ok and plain:
        if perm is None and qs and max(qs) < 8 or perm is not None and (not qs or max(qs) < len(perm)):
            ctx.finding("Circ() refused a valid circuit", desc)
    if ok:
        ctx.keep(ctx.circs, c)


def new_hostile(ctx):
    values = [hostile_instrs(ctx), ctx.pick([None, hostile_perm(ctx)])]
    ok, c, _, _ = call_with(ctx, "Circ.__new__()", L.Circ, ["instrs", "perm"], values)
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
    ok, res, _, plain = call_with(ctx, "Circ.permut()", c.permut, ["perm"], [p], receiver=c)
    if not (plain and isinstance(p, tuple) and all(type(v) is int for v in p)):
        return
    if ok:
        check_algebra(ctx, "permut", c, p, res)
    elif sorted(p) == list(range(len(p))) and sound(c) and not any(q >= len(p) for i in c.instrs for q in i.qargs):
        ctx.finding("Circ.permut refused a permutation", f"{c!r} {p}")


def rotate(ctx):
    rng, c = ctx.rng, circ(ctx)
    k = rng.randrange(-len(c) - 1, len(c) + 2) if rng.random() < 0.7 else hostile_int(ctx)
    ok, res, _, plain = call_with(ctx, "Circ.rotate()", c.rotate, ["n"], [k], receiver=c)
    if type(k) is int and plain and sound(c):
        if ok != (abs(k) <= len(c)):
            ctx.finding("Circ.rotate range", f"{c!r} {k} ok={ok}")
        if ok:
            check_algebra(ctx, "rotate", c, k, res)
            if res.perm != c.perm:
                ctx.finding("Circ.rotate changed the permutation", f"{c!r} {k}")


def members(ctx):
    """The members without arguments, with their references."""
    c = circ(ctx)
    n = len(c.perm)

    def keeps_operator(name):
        return lambda res: check_algebra(ctx, name, c, None, res)

    def with_swaps(res):
        return n > 4 or not simulable(c.instrs, n) or close(unitary(res, n), unitary(c))
    checks = {name: keeps_operator(name) for name in ("inverse", "remove_swaps", "_compact_qubits", "_reorder_instrs")}
    checks.update(nqubits=None, len=None, is_empty=None, instrs_with_swaps=with_swaps,
                  representative=lambda res: check_representative(ctx, c, res, None),
                  representative_with_perm=lambda res: check_representative(ctx, c, *res))
    nullary(ctx, "Circ", c, checks)


def add(ctx):
    c = circ(ctx)
    other = circ(ctx) if ctx.rng.random() < 0.8 else ctx.any_obj()
    ok, res, _ = member(ctx, c, "+", op=True)(lambda: c + other)
    if ok and isinstance(other, L.Circ):
        check_algebra(ctx, "+", c, other, res)
    elif ok and not isinstance(res, np.ndarray):  # NumPy reads a Circ as a sequence
        ctx.finding("Circ + non-Circ succeeded", repr(other))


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
    for q, k in candidates(base, rotations=False):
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
            c = doubled(ctx, c)
        except BaseException:
            pass
    ok, res, _ = member(ctx, c, "rotate_representative")(c.rotate_representative)
    if not ok:
        if c.instrs:  # the empty circuit has no rotation to start on a gate
            check_verdict(ctx, "rotate_representative", c, False)
        return
    ctx.keep(ctx.idents, res, 30)
    if check_verdict(ctx, "rotate_representative", c, True):
        if not is_identity(res):
            ctx.finding("rotate_representative result is no identity", f"{c!r} -> {res!r}")
        check_rotate_representative(ctx, c, res)


def check_rotate_representative(ctx, c, res):
    """The smallest rotation starting on a gate at qubit 0, over every relabelling."""
    base = c._compact_qubits().remove_swaps()
    if not base.instrs or len(base.perm) > 3 or len(base) > 8:
        return
    keys = [k for _, k in candidates(base, rotations=True)]
    if keys and None not in keys and order_key(res.inner) != min(keys):
        ctx.finding("rotate_representative is not the smallest candidate", f"{c!r} -> {res!r}")


def candidates(base, rotations):
    """(relabelling, order key) of each canonical candidate of base: every
    relabelling of it or, with rotations, every rotation of one that starts
    on a gate at qubit 0."""
    for q in itertools.permutations(range(len(base.perm))):
        d = base.permut(q)
        for x in [d.rotate(i) for i, ins in enumerate(d.instrs) if 0 in ins.qargs] if rotations else [d]:
            yield q, order_key(x._reorder_instrs()._compact_qubits())


def order(ctx):
    c = circ(ctx)
    compare(ctx, "Circ", c, circ(ctx) if ctx.rng.random() < 0.8 else ctx.any_obj(), CMP, key=order_key)


def getitem(ctx):
    c = circ(ctx)
    index(ctx, "Circ", c, c.instrs)


def hash_and_text(ctx):
    c = circ(ctx)
    ok, _, _ = member(ctx, c, "hash", op=True)(hash, c)
    if ok:
        check(ctx, c)


def attributes(ctx):
    c = circ(ctx)
    member(ctx, c, "getattr")(lambda: (c.instrs, c.perm, str(c), repr(c), list(c)))
    set_or_delete(ctx, "Circ", c, ctx.pick(["instrs", "perm", "x"]), [], writable=False)


OPS = [(3, new), (3, new_hostile), (0.9, permut), (0.9, rotate), (9, members), (0.9, add),
       (0.9, rotate_representative), (0.9, order), (0.9, getitem), (0.9, hash_and_text), (0.9, attributes)]

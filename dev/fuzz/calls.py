"""The checked call: runs one member call and judges its outcome (result or
Python exception of a documented kind, fatal errors with known messages, no
leaked references, no access left taken, failed calls leave the receiver
as it was)."""
import gc
import re
import sys
import traceback

from .hostile import Boom, HSeq

ALLOWED = (TypeError, OverflowError, ValueError, RuntimeError, AttributeError, NotImplementedError, MemoryError,
           UnicodeError, Boom, IndexError, RecursionError)
BORROW_MESSAGES = ("Already borrowed", "Already mutably borrowed")


def float_same(a, b):
    """Equal bit for bit, any NaN equal to any NaN."""
    if a != a or b != b:
        return a != a and b != b
    return a.hex() == b.hex() if isinstance(a, float) and isinstance(b, float) else a == b


def same_snapshot(a, b):
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(
            float_same(x.real, y.real) and float_same(x.imag, y.imag) for x, y in zip(a, b))
    return a == b


def tracked(objs):
    """Objects whose refcount must not change across a call: freshly made
    containers and hostile objects, and the items of containers."""
    out, seen = [], set()

    def add(o, depth):
        if id(o) in seen or isinstance(o, (int, float, complex, str, bytes, bool, type(None), type)) \
                or (type(o) is tuple and not o):
            return
        seen.add(id(o))
        out.append(o)
        if depth and isinstance(o, (list, tuple)):
            for x in o[:50]:
                add(x, depth - 1)
        if depth and isinstance(o, HSeq) and isinstance(o.value, list):
            for x in o.value[:50]:
                add(x, depth - 1)
    for o in objs:
        add(o, 2)
    return out


class Call:
    """Call(ctx, member, params, receiver=..., mutating=..., op=...)(fn, *args, **kwargs)
    -> (ok, value, desc). `params` are the parameter names a TypeError may
    start with; `op` marks operators and protocol slots, whose TypeErrors
    name neither; `accept(e)` admits one more exception kind."""

    def __init__(self, ctx, member, params=(), receiver=None, mutating=False, op=False, accept=None):
        self.ctx, self.member, self.params, self.receiver = ctx, member, params, receiver
        self.mutating, self.op, self.accept = mutating, op, accept

    def __call__(self, fn, /, *args, **kwargs):
        ctx = self.ctx
        desc = f"{self.member} args={args!r:.300} kwargs={kwargs!r:.200}"
        if ctx.trace:
            print("CALL", desc, file=sys.stderr, flush=True)
        objs = [self.receiver, *args, *kwargs.values()]
        watch = [] if ctx.threads else tracked(objs)
        before_rc = [sys.getrefcount(o) for o in watch]
        before = ctx.snapshot(self.receiver) if self.mutating else None
        nested_before = sum(ctx.nested.values())
        ok, value = False, None
        try:
            value = fn(*args, **kwargs)
            ok, kind = True, "ok"
        except BaseException as e:
            kind = self.classify(e, desc)
        ctx.stats[f"{self.member}:{kind}"] += 1
        ctx.stats["calls"] += 1
        if watch:  # the result holds one more reference when it is an argument
            after_rc = [sys.getrefcount(o) - (o is value) for o in watch]
            if after_rc != before_rc:
                gc.collect()
                after_rc = [sys.getrefcount(o) - (o is value) for o in watch]
            leaked = next((o for o, b, a in zip(watch, before_rc, after_rc) if a > b), None)
            if leaked is not None:
                ctx.finding("reference leak", f"{desc}: {type(leaked).__name__}")
            del leaked
        del watch
        # A re-entrant call made by a hostile argument may change the receiver itself.
        reentered = sum(ctx.nested.values()) != nested_before
        if not ok and before is not None and not ctx.threads and not reentered:
            after = ctx.snapshot(self.receiver)
            if not same_snapshot(before, after):
                ctx.finding("failed call changed its receiver", f"{desc} before={before!r:.200} after={after!r:.200}")
        if not ctx.threads:
            for o in objs:
                ctx.probe(o, desc)
        if ok:
            for check in ctx.result_checks:
                check(ctx, value, desc)
        return ok, value, desc

    def classify(self, e, desc):
        ctx = self.ctx
        if self.accept and self.accept(e):
            return type(e).__name__
        if not isinstance(e, Exception):
            if type(e).__name__ == "FatalError" and type(e).__mro__[1] is BaseException:
                msg = str(e)
                ctx.fatal_msgs[re.sub(r"\d+", "N", msg)[:80]] += 1
                if not any(p.match(msg) for p in ctx.known_fatal):
                    ctx.finding("unknown fatal error", f"{desc}: {msg!r:.300}")
                if len(e.args) != 1:
                    ctx.finding("fatal error args", f"{desc}: {e.args!r:.200}")
                return "fatal"
            ctx.finding("unexpected BaseException", f"{desc}: {type(e).__name__}: {e!r:.300}")
            return type(e).__name__
        if isinstance(e, SystemError) or not isinstance(e, ALLOWED):
            ctx.finding("unexpected exception", f"{desc}: {type(e).__name__}: {e!r:.300}\n"
                        + "".join(traceback.format_exception(e))[-1500:])
            return type(e).__name__
        if type(e) is TypeError and not self.op:
            msg = str(e)
            heads = [f"argument '{p}': " for p in self.params] + [self.member.split(" ")[0] + " "]
            if not any(msg.startswith(h) for h in heads) and not msg.startswith("attribute '"):
                ctx.finding("TypeError without member or argument name", f"{desc}: {msg!r:.300}")
        if type(e) is OverflowError and str(e).startswith("argument '"):
            ctx.finding("OverflowError wrapped with the argument name", f"{desc}: {e}")
        if type(e) is RuntimeError and str(e) not in BORROW_MESSAGES:
            ctx.finding("unexpected RuntimeError", f"{desc}: {e}")
        return type(e).__name__


def compare(ctx, cls_name, receiver, other, ops, desc_extra=""):
    """One random comparison (or hash/str) of receiver with other; returns (op, ok, value)."""
    fns = {"==": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
           "<=": lambda a, b: a <= b, ">": lambda a, b: a > b, ">=": lambda a, b: a >= b,
           "hash": lambda a, b: hash(a), "str": lambda a, b: str(a)}
    op = ctx.rng.choice(ops)
    ok, v, _ = Call(ctx, f"{cls_name}{op}", [], receiver=receiver, op=True)(fns[op], receiver, other)
    return op, ok, v

"""The checked call: runs one member call and judges its outcome (result or
Python exception of a documented kind, fatal errors with known messages, no
leaked references, no access left taken, failed calls leave the receiver
as it was), and the drivers built on it: a call with its arguments passed
in any way, comparisons, and property writes."""
import collections
import gc
import operator
import re
import sys
import traceback

from reference import python_hash, siphash13

from .hostile import Boom, HSeq, kwargs_for

ALLOWED = (TypeError, OverflowError, ValueError, RuntimeError, AttributeError, NotImplementedError, MemoryError,
           UnicodeError, Boom, IndexError, RecursionError)
BORROW_MESSAGES = ("Already borrowed", "Already mutably borrowed")
DELETE_MESSAGE = "AttributeError: can't delete attribute"


def same_value(a, b):
    """Equal bit for bit (complex numbers part by part), any NaN equal to any NaN."""
    if isinstance(a, complex) and isinstance(b, complex):
        return same_value(a.real, b.real) and same_value(a.imag, b.imag)
    if a != a or b != b:
        return a != a and b != b
    return a.hex() == b.hex() if isinstance(a, float) and isinstance(b, float) else a == b


def same_values(a, b):
    return len(a) == len(b) and all(map(same_value, a, b))


def same_snapshot(a, b):
    return same_values(a, b) if isinstance(a, list) and isinstance(b, list) else a == b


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
    name neither; `accept(e)` admits one more exception kind; `read_from`
    names the file reader the receiver comes from, and makes any fatal
    error of the call a finding of that reader. After a failed
    call, `failure` holds "Type: message" of its exception."""

    def __init__(self, ctx, member, params=(), receiver=None, mutating=False, op=False, accept=None, read_from=None):
        self.ctx, self.member, self.params, self.receiver = ctx, member, params, receiver
        self.mutating, self.op, self.accept = mutating, op, accept
        self.read_from = read_from  # the reader whose accepted data the receiver is
        self.failure = None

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
            self.failure = f"{type(e).__name__}: {e}"
            kind = self.classify(e, desc)
        ctx.stats[f"{self.member}:{kind}"] += 1
        ctx.stats["calls"] += 1
        if watch:
            # The result holds one more reference when it is an argument, or
            # when it refers to one (an iterator over its receiver).
            referents = collections.Counter(map(id, gc.get_referents(value)))
            held = [referents[id(o)] + (o is value) for o in watch]
            del referents
            # (Counted as before the call: a tuple of (object, count) would hold one more.)
            after_rc = [rc - h for rc, h in zip([sys.getrefcount(o) for o in watch], held)]
            if after_rc != before_rc:
                gc.collect()
                after_rc = [rc - h for rc, h in zip([sys.getrefcount(o) for o in watch], held)]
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
                if self.read_from:
                    # The reader accepted data that a member cannot use: the reader's fault.
                    ctx.finding(f"fatal error on data {self.read_from} accepted", f"{desc}: {msg!r:.300}")
                elif not any(p.match(msg) for p in ctx.known_fatal):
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


def call_with(ctx, member, fn, names, values, **options):
    """fn called with `values` for the first parameters `names` passed by
    position, by keyword or with a twist (kwargs_for), judged by
    Call(ctx, member, names, **options). Returns (ok, result, desc, plain):
    plain when the values went in as given, by position, so that a reference
    of the result applies."""
    args, kwargs = kwargs_for(ctx, names[:len(values)], values)
    ok, res, desc = Call(ctx, member, names, **options)(fn, *args, **kwargs)
    plain = not kwargs and len(args) == len(values) and all(a is v for a, v in zip(args, values))
    return ok, res, desc, plain


def nullary(ctx, label, obj, checks, mutating=()):
    """A random member of `checks` called on obj without arguments (or with a
    twist); `checks` maps a member's name to None or to a check of its
    result, which returns false for a wrong result, or None when it reports
    by itself (protocol slots such as __len__ may be named too). Members
    named in `mutating` must leave obj as it was when they fail. Returns
    (name, ok, result)."""
    name = ctx.pick(list(checks))
    ok, res, desc, plain = call_with(ctx, f"{label}.{name}()", getattr(obj, name), [], [], receiver=obj,
                                     mutating=name in mutating, op=name.startswith("__"))
    if ok and plain and checks[name] is not None and not ctx.threads:
        right = checks[name](res)
        if right is not None and not right:
            ctx.finding(f"{label}.{name}", f"{desc} -> {res!r:.300}")
    return name, ok, res


COMPARISONS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
               ">=": operator.ge, "hash": lambda a, b: hash(a), "str": lambda a, b: str(a)}
ORDER = ["<", "<=", ">", ">="]


def compare(ctx, label, receiver, other, ops, eq=None, key=None):
    """One random comparison (or hash/str) of receiver with other, judged
    when other is of receiver's class. Objects are ordered and equal as
    their key(x) when `key` is given (None when unknown), else equal as
    eq(a, b) says (None when unknown; without eq only an object is known to
    equal itself) and not ordered at all. Returns (op, ok, value)."""
    op = ctx.rng.choice(ops)
    ok, v, desc = Call(ctx, f"{label}{op}", [], receiver=receiver, op=True)(COMPARISONS[op], receiver, other)
    if type(other) is not type(receiver) or ctx.threads or op not in ORDER + ["==", "!="]:
        return op, ok, v
    if key is not None:
        ka, kb = key(receiver), key(other)
        want = None if ka is None or kb is None else COMPARISONS[op](ka, kb)
    elif op in ORDER:
        if ok:
            ctx.finding(f"{label} ordering succeeded", desc)
        return op, ok, v
    else:
        same = eq(receiver, other) if eq else (True if receiver is other else None)
        want = None if same is None else same == (op == "==")
    if want is not None and (not ok or v != want):
        ctx.finding(f"{label} {op}", f"{desc} -> {v} want {want}")
    return op, ok, v


def set_or_delete(ctx, label, obj, prop, value, writable=True):
    """obj.prop = value, or now and then del obj.prop, which a property must
    refuse with "can't delete attribute"; a read-only property must refuse
    the write too. Returns whether a write succeeded."""
    if ctx.rng.random() < 0.85:
        ok, _, desc = Call(ctx, f"{label}.{prop}=", [prop], receiver=obj, mutating=True)(setattr, obj, prop, value)
        if ok and not writable:
            ctx.finding(f"{label}.{prop} is writable", desc)
        return ok
    call = Call(ctx, f"{label}.del {prop}", [prop], receiver=obj, mutating=True)
    ok, _, desc = call(delattr, obj, prop)
    if ok or (hasattr(type(obj), prop) and call.failure != DELETE_MESSAGE):
        ctx.finding(f"{label}.{prop} deletion", f"{desc}: {call.failure}")
    return False


def check_forms(ctx, label, obj, text=None, debug=None, feed=None):
    """str(obj), repr(obj) and hash(obj) against references: the two texts
    and the bytes the hash is SipHash-1-3 of (None where not known)."""
    forms = [("str", str, text), ("repr", repr, debug),
             ("hash", hash, None if feed is None else python_hash(siphash13(feed)))]
    for what, form, want in forms:
        if want is not None and form(obj) != want:
            ctx.finding(f"{label} {what}", f"{form(obj)!r:.300} want {want!r:.300}")

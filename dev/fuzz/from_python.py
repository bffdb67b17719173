"""IdentityCirc.from_python: malformed and deeply nested variants of
pythonize() forms, hostile mappings, converters that empty the data being
read; every member must then still end in a result or an exception."""
import collections.abc
import gc
import re

import larkspan as L
from reference import BUILTIN_NAMES, raw_perm_word

from .calls import Call
from .hostile import Boom, fresh, hostile_int, seq_of, weighted

def deep(depth):
    x = []
    for _ in range(depth):
        x = [x]
    return x


class Mapping(collections.abc.Mapping):
    """A mapping that is not a dict, optionally hostile."""

    def __init__(self, items, exc=None):
        self._items, self.exc = items, exc

    def __iter__(self):
        return iter([k for k, _ in self._items])

    def items(self):
        if self.exc:
            raise fresh(self.exc)
        return list(self._items)

    def __getitem__(self, k):
        return dict(self._items)[k]

    def __len__(self):
        return len(self._items)


def mutate_inside(ctx, obj, depth):
    rng = ctx.rng
    if isinstance(obj, dict):
        obj = dict(obj)
        if obj and rng.random() < 0.7:
            k = rng.choice(list(obj))
            obj[k] = mutate(ctx, obj[k], depth + 1)
        return obj
    if isinstance(obj, (list, tuple)):
        obj = list(obj)
        if obj:
            k = rng.randrange(len(obj))
            obj[k] = mutate(ctx, obj[k], depth + 1)
        return obj if rng.random() < 0.5 else tuple(obj)
    return obj


def mutate(ctx, obj, depth=0):
    """A random malformed variant of a pythonize() form."""
    rng = ctx.rng
    if depth > 6:
        return obj
    table = [
        (45, lambda: mutate_inside(ctx, obj, depth)),
        (5, lambda: None),
        (5, lambda: deep(rng.choice([10, 500]))),
        (5, lambda: rng.choice(["", "h", "nosuchgate", "h\x00", "\ud800", "rz(pi/3)", "x" * 10000, "zero_q", "é"])),
        (10, lambda: hostile_int(ctx)),
        (5, lambda: rng.choice([1.5, b"h", bytearray(b"\x00"), 1j, object(), {1: 2}, set(), range(3), "ab"])),
        (7, lambda: seq_of(ctx, lambda: mutate(ctx, obj, depth + 1), 0, 3)),
        (5, lambda: obj),
    ]
    if isinstance(obj, dict):
        def extra_key():
            d = dict(obj)
            d[rng.choice([1, None, (1,), "extra", "\ud800"])] = 0
            return d

        def missing_key():
            d = dict(obj)
            if d:
                del d[rng.choice(list(d))]
            return d
        table += [(4, lambda: Mapping(list(obj.items()), exc=rng.choice([None, Boom("items"), TypeError("items")]))),
                  (4, extra_key), (5, missing_key)]
    else:
        table.append((13, lambda: obj))
    return weighted(rng, table)


def valid_shape(ctx):
    """Valid shapes, hostile contents: raw words, qubits beyond the permutation, unknown gates."""
    rng = ctx.rng
    n = rng.randrange(10)
    names = BUILTIN_NAMES + ["zero_q", "nosuch"] + [str(g) for g in ctx.user_gates[-3:]]
    instrs = [(rng.choice(names), (rng.choice([0, 1, 2, 7, 8, 254, 255]), rng.choice([0, 1, 3, 255])))
              for _ in range(rng.randrange(8))]
    raw = rng.choice([raw_perm_word(tuple(rng.sample(range(n), n))), rng.randrange(2 ** 32), 0, 1 << 24])
    return {"instrs": instrs, "perm": {"raw": raw}}


def emptied(ctx, base):
    """Data whose qubit converter empties the instruction list being read."""
    data = list(base["instrs"]) * ctx.rng.randrange(1, 4)

    class Emptier:
        def __index__(self):
            data.clear()
            gc.collect()
            return 0
    if data:
        k = ctx.rng.randrange(len(data))
        data[k] = (data[k][0], (Emptier(), 255))
    return {"instrs": data, "perm": base["perm"]}


def missing_field(e):
    """from_python refuses data without a key with a plain Exception."""
    return type(e) is Exception and re.fullmatch(r"missing field `(instrs|perm|raw)`", str(e)) is not None


def from_python(ctx):
    try:
        base = ctx.pick(ctx.idents).pythonize()
    except BaseException:
        return
    obj = weighted(ctx.rng, [(2, lambda: valid_shape(ctx)), (1, lambda: emptied(ctx, base)),
                             (7, lambda: mutate(ctx, base))])
    # The converter's own TypeErrors name no argument: from_python takes any object.
    ok, res, _ = Call(ctx, "IdentityCirc.from_python()", ["obj"], op=True, accept=missing_field)(
        L.IdentityCirc.from_python, obj)
    if ok:
        ctx.distrust(res)
        ctx.keep(ctx.idents, res, 30)
        use_unchecked(ctx, res)


def use_unchecked(ctx, res):
    """Unchecked data: every member must still end in a result or an exception."""
    for name in ("check", "nqubits", "hash_value", "pythonize", "_subcircuit_splits"):
        Call(ctx, f"IdentityCirc.{name}() of from_python data", [], receiver=res)(getattr(res, name))
    for g in range(min(len(res), 3)):
        for name in ("qargs_forward", "qargs_backward"):
            Call(ctx, f"IdentityCirc.{name}() of from_python data", ["gate_id"], receiver=res)(getattr(res, name), g)
    inner = res.inner
    for name in ("representative", "representative_with_perm", "rotate_representative", "inverse",
                 "remove_swaps", "instrs_with_swaps", "_compact_qubits"):
        Call(ctx, f"Circ.{name}() of from_python data", [], receiver=inner)(getattr(inner, name))
    Call(ctx, "Circ ops of from_python data", [], receiver=inner, op=True)(
        lambda: (inner + inner, inner.rotate(len(inner) // 2), inner.permut(tuple(range(len(inner.perm)))),
                 str(inner), hash(inner)))


OPS = [(8, from_python)]

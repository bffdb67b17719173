"""Hostile argument values: objects that lie, raise, re-enter the receiver
while being converted, or mutate the container being read, and the random
pickers that mix them with plain values."""
import math

import numpy as np

INTS = [0, 1, 2, 3, 4, 7, 8, 9, 31, 32, 254, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32,
        2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**100, -1, -2, -255, -2**31, -2**63, -2**64, -2**100,
        True, False]
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, 5e-324, 1e300, 1.7976931348623157e308, math.inf,
          -math.inf, math.nan, 2.0 ** -25, 2.0 ** -24, 0.7071067811865476]
TEXTS = ["", "h", "H", "cx", "rz", "rz(pi/3)", "swap", "x" * 5000, "\x00", "h\x00", "\ud800",
         "é†\u202e", "q", "c", "rz(-pi/16)", "t1/2", "i", "Gate(1 -> h)", "q[0]", " h"]


def weighted(rng, table):
    """Calls one thunk of a [(weight, thunk)] table, chosen by weight."""
    return rng.choices(table, [w for w, _ in table])[0][1]()


class Boom(Exception):
    """Raised by hostile objects; must propagate unchanged."""


def fresh(e):
    """A new exception like `e`: raising a stored one would keep the raising
    frames (and so the hostile object) alive through its traceback."""
    return type(e)(*e.args)


class Hostile:
    """Converts to `value`, or raises `exc`, after running `action`."""

    def __init__(self, value=None, exc=None, action=None):
        self.value, self.exc, self.action = value, exc, action

    def _act(self):
        if self.action:
            self.action()
        if self.exc is not None:
            raise fresh(self.exc)
        return self.value

    def __repr__(self):
        return f"{type(self).__name__}({self.value!r:.40}, exc={self.exc!r})"


class HIndex(Hostile):
    __index__ = Hostile._act


class HFloat(Hostile):
    __float__ = Hostile._act


class HComplex(Hostile):
    __complex__ = Hostile._act


class HSeq(Hostile):
    """A sequence of `value` that may claim another length, fail from index
    `fail_at` on, fail in __len__, or run `action` on every item read."""

    def __init__(self, items, claimed=None, fail_at=None, exc=None, len_exc=None, action=None):
        super().__init__(items, exc, action)
        self.claimed, self.fail_at, self.len_exc = claimed, fail_at, len_exc

    def __len__(self):
        if self.len_exc is not None:
            raise fresh(self.len_exc)
        return len(self.value) if self.claimed is None else self.claimed

    def __getitem__(self, i):
        if self.action:
            self.action()
        if self.fail_at is not None and i >= self.fail_at:
            raise fresh(self.exc or Boom("getitem"))
        return self.value[i]


class HNoLen:
    def __getitem__(self, i):
        if i < 2:
            return 0
        raise IndexError


class HList(list):
    """A list whose item access shortens it."""

    def __getitem__(self, i):
        v = list.__getitem__(self, i)
        if len(self) > 1:
            del self[-1]
        return v


class HArrayLike:
    def __init__(self, value=None, exc=None):
        self.value, self.exc = value, exc

    def __array__(self, dtype=None, copy=None):
        if self.exc:
            raise fresh(self.exc)
        return self.value


# ---------------------------------------------------------------- pickers

def hostile_number(ctx, cls, value, excs, wrong, junk, usable):
    """A plain value(), or one behind a converter of class cls that returns
    it, raises one of excs, returns a wrong type, or re-enters the receiver
    before it returns a usable value; or junk."""
    rng = ctx.rng
    return weighted(rng, [
        (50, value),
        (12, lambda: cls(value())),
        (9, lambda: cls(exc=rng.choice(excs))),
        (5, lambda: cls(rng.choice(wrong))),
        (8, lambda: cls(usable, action=ctx.reentrant_action())),
        (10, lambda: rng.choice(junk)),
    ])


def hostile_int(ctx):
    return hostile_number(ctx, HIndex, lambda: ctx.rng.choice(INTS),
                          [Boom("index"), TypeError("bad index"), OverflowError("ovf"), ValueError("v"),
                           RecursionError("r")], [1.5, "3", None, 2**70],
                          [1.5, "3", None, 3 + 0j, np.int64(3), np.uint8(200), np.float64(2.0), [1], b"\x01"],
                          ctx.rng.randrange(4))


def hostile_float(ctx):
    rng = ctx.rng
    return hostile_number(ctx, HFloat, lambda: rng.choice(FLOATS if rng.random() < 0.8 else INTS),
                          [Boom("float"), TypeError("no float")], ["x", None, 1],
                          ["1.0", None, 1j, HIndex(3), np.float32(0.5), np.float64("nan")], rng.random())


def hostile_complex(ctx):
    rng = ctx.rng

    def value():
        return complex(rng.choice(FLOATS), rng.choice(FLOATS)) if rng.random() < 0.7 else hostile_float(ctx)
    return hostile_number(ctx, HComplex, value, [Boom("c"), TypeError("no complex")], [1.0, "x", None],
                          ["1j", None, ctx.sv(), np.complex64(1j), np.complex128(2 + 1j)], 0.5j)


def hostile_text(ctx):
    rng = ctx.rng
    if rng.random() < 0.6:
        return rng.choice(TEXTS)
    return rng.choice([None, b"h", 1, ["h"], HIndex(1), bytearray(b"x"), str])


def seq_of(ctx, item, lo=0, hi=4):
    """A sequence of items from `item()`, sometimes in a hostile container."""
    rng = ctx.rng
    n = rng.randrange(lo, hi + 1)
    items = [item() for _ in range(n)]
    return weighted(rng, [
        (45, lambda: items),
        (15, lambda: tuple(items)),
        (5, lambda: HSeq(items, claimed=rng.choice([2**62, 2**40, 2**31, 10**6, n + 1, n + 1000]), fail_at=n,
                         exc=rng.choice([IndexError("short"), Boom("short")]))),
        (5, lambda: HSeq(items, len_exc=rng.choice([Boom("len"), TypeError("len"), OverflowError("len")]))),
        (3, lambda: HSeq(items, claimed=rng.choice([-1, 2**100, "3", 1.5]))),
        (5, lambda: HSeq(items, fail_at=rng.randrange(n + 1),
                         exc=rng.choice([Boom("get"), TypeError("get"), ValueError("get")]))),
        (5, lambda: HSeq(items, action=ctx.reentrant_action())),
        (3, lambda: HList(items)),
        (2, lambda: HNoLen()),
        (2, lambda: iter(items)),
        (2, lambda: rng.choice(["", "01", "h", b"\x00\x01", bytearray(b"\x00"), None, 3, {0: 1}, {0, 1}])),
        (2, lambda: np.array([0, 1] * (n // 2), dtype=rng.choice([np.int64, np.uint8, np.float64, object]))),
        (2, lambda: memoryview(bytes(range(n)))),
        (4, lambda: range(rng.choice([0, 1, 2, 3, 300, 2**20]))),
    ])


def hostile_u8_list(ctx):
    small = lambda: ctx.rng.randrange(8)  # noqa: E731
    return seq_of(ctx, (lambda: hostile_int(ctx)) if ctx.rng.random() < 0.3 else small)


def hostile_perm(ctx):
    rng = ctx.rng

    def perm():
        n = rng.randrange(9)
        return tuple(rng.sample(range(n), n))
    return weighted(rng, [
        (50, perm),
        (10, lambda: [rng.randrange(12) for _ in range(rng.randrange(10))]),
        (40, lambda: hostile_u8_list(ctx)),
    ])


def unitary_matrix(rng, d):
    z = np.random.default_rng(rng.randrange(2**32)).normal(size=(d, d, 2)) @ [1, 1j]
    return np.linalg.qr(z)[0].astype(np.complex128)


def _misaligned(m):
    buf = np.zeros(m.size * 16 + 1, dtype=np.uint8)
    out = buf[1:].view(np.complex128).reshape(m.shape)
    out[...] = m
    return out


def _strided(m):
    d = len(m)
    big = np.zeros((2 * d, 3 * d), dtype=complex)
    big[::2, ::3] = m
    return big[::2, ::3]


def _poisoned(rng, m):
    m = m.copy()
    m[0, 0] = complex(rng.choice(FLOATS), rng.choice(FLOATS))
    return m


def _broadcast(rng):
    try:
        return np.broadcast_to(np.complex128(1), rng.choice([(2, 2), (3, 2**40), (2, 2**40), (2**31, 2**31),
                                                             (1, 2**50), (4, 4)]))
    except ValueError:
        return np.broadcast_to(np.complex128(1), (2, 2**40))


def hostile_matrix(ctx):
    """Unitaries in every memory layout, wrong shapes and dtypes, array-likes that raise."""
    rng = ctx.rng
    m = unitary_matrix(rng, rng.choice([1, 2, 2, 2, 4, 4, 8]))
    return weighted(rng, [
        (24, lambda: m),
        (4, lambda: np.asfortranarray(m)),
        (4, lambda: _strided(m)),
        (2, lambda: m.astype(">c16")),
        (2, lambda: m[::-1]),
        (2, lambda: m.tolist()),
        (2, lambda: _misaligned(m)),
        (2, lambda: _poisoned(rng, m)),
        (10, lambda: np.zeros(rng.choice([(0, 0), (3, 3), (4, 2), (2, 4), (1, 0), (0, 1), (2,), (2, 2, 2), (),
                                          (6, 6)]), dtype=complex)),
        (7, lambda: _broadcast(rng)),
        (8, lambda: rng.choice([np.eye(2), np.eye(2, dtype=np.complex64), np.eye(2, dtype=object), [[1, 0], [0, 1]],
                                [[1j]], [[1j, 0], [0]], "ab", None, 3, HArrayLike(np.eye(2, dtype=complex)),
                                HArrayLike(exc=Boom("arr")), HArrayLike(exc=TypeError("arr")), HArrayLike(3),
                                np.ma.masked_array(np.eye(2, dtype=complex)), np.matrix(np.eye(2, dtype=complex))])),
        (30, lambda: np.diag([1.0, np.exp(1j * rng.uniform(-7, 7))]).astype(complex)),
    ])


def kwargs_for(ctx, names, values):
    """Passes the values positionally, by keyword, or with a twist (missing,
    extra, unknown or doubled keyword); returns (args, kwargs)."""
    rng = ctx.rng

    def split():
        k = rng.randrange(len(values) + 1)
        return list(values[:k]), dict(zip(names[k:], values[k:]))
    return weighted(rng, [
        (60, lambda: (list(values), {})),
        (20, split),
        (5, lambda: (list(values) + [ctx.any_obj()], {})),
        (5, lambda: (list(values[:-1]), {})),
        (5, lambda: (list(values), {rng.choice(["bogus", "self", "name\x00", "Name", names[0] if names else "x"]): 1})),
        (5, lambda: (list(values), {"é": 1, "x" * 100: 2})),
    ])

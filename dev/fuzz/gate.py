"""Gate: registration with hostile matrices, lookup by name, members,
calls that make instructions, and params_f against the grammar's values."""
import numpy as np

import larkspan as L
from reference import BUILTIN_HANDLE, BUILTIN_NAMES, gate_feed, grid

from .calls import Call, call_with, check_forms, compare, nullary, same_value, set_or_delete
from .context import Ctx
from .expr import DivZero, ExprGen
from .hostile import hostile_int, hostile_matrix, hostile_text, seq_of, weighted

PROBES = {"Gate": str}
FATAL = [r"Matrix must have a number of rows that is a power of two$", r"Matrix must be squared$",
         r"The given array can not be viewed: it has a negative stride$", r"Gate registry is full",
         r"Number of arguments not match for gate ", r"Qubit index 255 is reserved for an absent qubit$"]
SAMPLES = [(15, Ctx.gate)]
REENTRANT = [lambda ctx: lambda: L.Gate("re", [], np.diag([1, np.exp(1j * ctx.rng.random())]))]


def on_grid(m):
    """A matrix's entries as they compare: both parts of each on the grid of the tolerant reals."""
    return [m.shape] + [grid(v) for z in m.ravel() for v in (z.real, z.imag)]


def builtin_handle(g):
    """The handle of a built-in gate, None for others."""
    name = str(g)
    return BUILTIN_HANDLE[name] if name in BUILTIN_HANDLE and L.Gate.from_name(name) == g else None


def new(ctx):
    rng = ctx.rng
    name = hostile_text(ctx) if rng.random() < 0.2 else f"g{rng.randrange(10**6)}"
    params = seq_of(ctx, lambda: hostile_text(ctx)) if rng.random() < 0.3 else [f"pi/{rng.randrange(1, 9)}"]
    m = hostile_matrix(ctx)
    ok, g, _, _ = call_with(ctx, "Gate.__new__()", L.Gate, ["name", "params", "matrix"], [name, params, m])
    if not ok:
        return
    ctx.gates.append(g)
    if isinstance(m, np.ndarray) and m.ndim == 2 and m.dtype == np.complex128 and isinstance(name, str):
        if g.name == name and not np.array_equal(g.matrix, m, equal_nan=True):
            ctx.finding("Gate matrix not copied faithfully", f"{m!r:.200} -> {g.matrix!r:.200}")
    if isinstance(m, np.ndarray) and m.dtype.byteorder == ">" and not np.array_equal(g.matrix, m.astype(complex)):
        ctx.finding("byte-swapped matrix misread", repr(m))


def from_name(ctx):
    name = hostile_text(ctx) if ctx.rng.random() < 0.5 else ctx.pick(BUILTIN_NAMES + [str(g) for g in ctx.gates[-5:]])
    ok, g, _, plain = call_with(ctx, "Gate.from_name()", L.Gate.from_name, ["name"], [name])
    if ok and g is not None and plain and str(g) != name:
        ctx.finding("from_name returned another gate", f"{name!r} -> {g}")
    if ok and g is None and name in BUILTIN_NAMES:
        ctx.finding("from_name missed a built-in", name)


def adjoint(ctx):
    g = ctx.gate()
    # The registry may answer with an earlier gate whose matrix is equal on the grid.
    _, ok, adj = nullary(ctx, "Gate", g, {"adjoint": lambda adj: on_grid(adj.matrix) == on_grid(g.matrix.conj().T)})
    if ok:
        ctx.gates.append(adj)


def read_property(ctx):
    g = ctx.gate()
    prop = ctx.pick(["name", "params", "matrix", "nqargs", "params_f"])
    ok, v, _ = Call(ctx, f"Gate.{prop}", [], receiver=g)(getattr, g, prop)
    if ok and prop == "nqargs" and v != g.matrix.shape[0].bit_length() - 1:
        ctx.finding("nqargs", f"{g}: {v} for dimension {g.matrix.shape[0]}")
    if ok and prop == "matrix" and not (v.flags.f_contiguous and v.dtype == np.complex128 and v.ndim == 2):
        ctx.finding("matrix layout", f"{g}: {v.flags}")


def write_property(ctx):
    prop = ctx.pick(["name", "params", "matrix", "nqargs", "params_f", "bogus"])
    set_or_delete(ctx, "Gate", ctx.gate(), prop, ctx.pick([1, ctx.any_obj()]), writable=False)


def call(ctx):
    """__call__ with qubits, registers, or junk."""
    rng, g = ctx.rng, ctx.gate()
    args = weighted(rng, [
        (4, lambda: [rng.randrange(4) for _ in range(g.nqargs)]),
        (2, lambda: [ctx.argument() for _ in range(rng.randrange(4))]),
        (4, lambda: [rng.choice([lambda: hostile_int(ctx), ctx.argument, ctx.any_obj])()
                     for _ in range(rng.randrange(4))]),
    ])
    kw = {} if rng.random() < 0.9 else {rng.choice(["args", "q"]): 1}
    ok, res, _ = Call(ctx, "Gate.__call__()", ["args"], receiver=g)(g, *args, **kw)
    if ok and type(res) is L.Instr:
        if res.gate != g or (all(type(a) is int for a in args) and list(res.qargs) != args):
            ctx.finding("gate call", f"{g}{args} -> {res}")
        ctx.keep(ctx.instrs, res, 60)
    elif ok and type(res) is L.Instruction:
        k = g.nqargs
        if res.qargs != args[:k] or res.cargs != args[k:]:
            ctx.finding("gate call registers", f"{g}{args} -> {res}")


def compare_and_hash(ctx):
    g = ctx.gate()
    compare(ctx, "Gate", g, ctx.pick([g, ctx.gate(), ctx.any_obj()]), ["==", "!=", "<", ">=", "hash"])
    handle = builtin_handle(g)
    check_forms(ctx, "Gate", g, feed=None if handle is None else gate_feed(handle))


def params_f(ctx):
    """Gate.params_f of random grammar expressions with known values, and hostile texts."""
    rng = ctx.rng
    gen = ExprGen(rng)
    params, expected = [], []  # a value, DivZero for an error, None when not known
    for _ in range(rng.randrange(1, 4)):
        if rng.random() < 0.7:
            text, value = gen.sample(rng.randrange(5))
            params.append(text)
            expected.append(value)
        else:
            depth = rng.choice([99, 100, 101, 1000, 100000])
            params.append(rng.choice(["(" * depth + "1" + ")" * depth, "sin(" * depth + "1" + ")" * depth,
                                      "-" * depth + "1", "1" + "+1" * depth, "2" + "^1" * depth, "", "theta",
                                      "1/0", "(" * depth, "\x00", "é", "pi" * depth, "1e5", "sin", "sqrt(0-1)"]))
            expected.append(None)
    g = L.Gate("pf", params, np.diag([1.0, np.exp(1j * rng.uniform(-7, 7))]).astype(complex))
    if g.params != params:
        return  # the matrix happened to exist already
    ok, vals, _ = Call(ctx, "Gate.params_f", [], receiver=g)(getattr, g, "params_f")
    if None in expected:
        return
    if DivZero in expected:
        if ok:
            ctx.finding("params_f missed an error", f"{params!r}: {vals}")
    elif not ok:
        ctx.finding("params_f failed", f"{params!r}")
    else:
        for p, want, got in zip(params, expected, vals):
            if not same_value(want, got):
                ctx.finding("params_f value", f"{p!r}: want {want!r} got {got!r}")


OPS = [(4, new), (3, from_name), (1.5, adjoint), (3.5, read_property), (1, write_property), (2.5, call),
       (1.5, compare_and_hash), (3, params_f)]

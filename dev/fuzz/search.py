"""RawECCs: searches and generation of size 0 to 18 over built-in, user and
broken gates, hostile sizes and instruction lists, a sys.stdout whose
flush raises or searches again; counters, progress lines, the generation
order and every class's members against exact unitaries; the map queries
(find_equivalents, compute_next_key, switch_evaluator, check_identity_subset)."""
import gc
import io
import re
import sys

import larkspan as L
from reference import gate, gate_placements, is_unitary, same_up_to_phase, unitary

from .calls import Call, call_with, nullary
from .circ import ATOL, hostile_instrs, simulable
from .context import on
from .gate import builtin_handle
from .hostile import Boom, HIndex, hostile_int, seq_of, unitary_matrix, weighted

PROBES = {"RawECCs": lambda raw: raw.simplify()}
FATAL = [r"Only 1 and 2 qubit instructions are supported$",
         # Map queries and the checked equivalence of two maps.
         r"Inconsistent ECC detected during evaluator switch$",
         r"Hash collision detected during evaluator switch: CircuitECC \{ .* \} vs CircuitECC \{ .* \}$",
         r"assertion failed: ecc1\.contains_key\(&bv\.hash_value\(\)\)$", r"no entry found for key$",
         r"No equivalence found during export_equivalence: ",
         r"Non-deterministic equivalence detected during checked equivalence: ",
         r"mask1f: [01]+, mask1b: [01]+, mask2f: [01]+, mask2b: [01]+$",
         r"Checked equivalence supports circuits of at most 63 instructions, got one of \d+$",
         r"assertion failed: self\.len\(\) == other\.len\(\)$"]
SAMPLES = [(5, lambda ctx: ctx.pick(ctx.raws))]
REENTRANT = on(lambda ctx: ctx.pick(ctx.raws), L.RawECCs.simplify) + [
    lambda ctx: lambda: ctx.keep(ctx.raws, L.RawECCs.generate(ctx.ev(), [gate("h")], ctx.rng.randrange(3))[0], 10)]
PROGRESS = re.compile(r"#(\d+) Exploring (.*) \((\d+) queued, (\d+) ECCs, (\d+) circs, (\d+) circs perm\)")


class Stdout(io.TextIOBase):
    """A sys.stdout replacement whose flush misbehaves."""

    def __init__(self, action):
        self.action = action

    def write(self, s):
        return len(s)

    def flush(self):
        self.action()


def user_gate(ctx):
    """A newly registered gate of 0 to 3 qubits, now and then not unitary."""
    rng = ctx.rng
    d = rng.choice([1, 2, 2, 4, 4, 8])
    u = unitary_matrix(rng, d) * (2 if rng.random() < 0.1 else 1)  # a search must still end cleanly
    g = L.Gate(rng.choice(["u", "v", "h", "x y", "g(1)", "é"]), [], u)
    if g.nqargs in (1, 2) and is_unitary(u):
        ctx.keep(ctx.user_gates, g, 20)
    return g


def search_gates(ctx):
    rng = ctx.rng

    def mixed():
        pool = [gate(n) for n in ("h", "x", "s", "t", "cx", "cz", "swap", "rz(pi/5)")] + ctx.user_gates[-4:]
        gates = rng.sample(pool, rng.randrange(1, 4))
        if rng.random() < 0.1:
            gates.append(rng.choice(gates))
        if rng.random() < 0.05:
            gates.append(ctx.zero_gate())
        return gates
    return weighted(rng, [(1, lambda: []), (1, lambda: [user_gate(ctx) for _ in range(rng.randrange(1, 3))]),
                          (8, mixed)])


def generation_ref(gates, n):
    """generate's instructions: every gate and adjoint on every placement, by
    largest qubit, then by arity and handle."""
    return sorted(gate_placements(gates, n), key=lambda i: (max(i.qargs), i.gate.nqargs, builtin_handle(i.gate)))


def plan(ctx):
    """(function, generate?, naive?, evaluator, listed gates or instructions, max_size)."""
    rng = ctx.rng
    n = rng.choice([1, 1, 2, 2, 3, 4, 8])
    gates = search_gates(ctx)
    generate, naive = rng.random() < 0.6, rng.random() < 0.3
    if generate:
        listed = gates
    elif rng.random() < 0.8:
        listed = [ctx.instr_on(n) for _ in range(rng.randrange(5))]
    else:
        listed = [L.Instr(g, rng.sample(range(n), g.nqargs)) for g in gates if g.nqargs <= min(n, 2)]
    if not generate and rng.random() < 0.1:
        # Instructions the evaluator cannot run: qubits beyond it, a repeated qubit, no qubit.
        listed.insert(rng.randrange(len(listed) + 1),
                      rng.choice([ctx.instr_on(n + 1), ctx.instr(), gate("cx")(0, 0), L.Instr(ctx.zero_gate(), [])]))
    width = max(1, len(listed) * (n if generate else 1) * (n if generate and any(g.nqargs == 2 for g in gates) else 1))
    cap = 1 if n >= 8 or width > 60 else (2 if width > 12 else 4)
    max_size = rng.randrange(cap + 1)
    if rng.random() < 0.04:
        # Large enough for the search's helper threads to start.
        n, generate = rng.choice([1, 2]), True
        listed = [gate(x) for x in (("h", "t") if n == 1 else ("h", "s", "t", "cx"))]
        max_size = 18 if n == 1 else 5
    fn = getattr(L.RawECCs, ("generate" if generate else "search") + ("_naive" if naive else ""))
    return fn, generate, naive, L.Evaluator(n), listed, max_size, cap


def search(ctx):
    rng = ctx.rng
    fn, generate, naive, ev, listed, max_size, cap = plan(ctx)
    hostile = rng.random() < 0.15
    if hostile:
        listed = seq_of(ctx, lambda: ctx.pick(listed) if listed else ctx.any_obj(), 0, 4)
        # Hostile sizes, but none that would make the search large.
        max_size = ctx.pick([max_size, -1, 2 ** 64, 2 ** 100, -(2 ** 70), "3", None, 1.5, True, HIndex(cap),
                             HIndex(exc=Boom("index")), HIndex(1.5), HIndex(cap, action=ctx.reentrant_action())])
        ev = ctx.pick([ev, ev, ctx.any_obj()])
    ctx.sink.reset()
    old = sys.stdout
    replaced = rng.random() < 0.1
    if replaced:
        sys.stdout = Stdout(rng.choice([lambda: None, lambda: (_ for _ in ()).throw(Boom("flush")),
                                        lambda: (_ for _ in ()).throw(ValueError("closed")), ctx.reentrant_action(),
                                        lambda: L.RawECCs.search(L.Evaluator(1), [gate("h")(0)], 1)]))
    names = ["evaluator", "gates" if generate else "instrs", "max_size"]
    try:
        ok, res, _, plain = call_with(ctx, f"RawECCs.{fn.__name__}()", fn, names, [ev, listed, max_size])
    finally:
        sys.stdout = old
    if not ok:
        return
    raw, counters = res
    ctx.keep(ctx.raws, raw, 10)
    if not hostile and plain and not ctx.threads:
        check_search(ctx, ev, fn, generate, naive, listed, max_size, raw, counters, not replaced)


def check_search(ctx, ev, fn, generate, naive, listed, max_size, raw, counters, lines_are_ours):
    n = ev.nqubits()
    desc = f"{fn.__name__}(Evaluator({n}), {[str(x) for x in listed]}, {max_size})"
    known = not generate or all(builtin_handle(g) is not None for g in listed)
    instrs = (generation_ref(listed, n) if known else None) if generate else listed
    m = len(instrs if instrs is not None else gate_placements(listed, n))
    if counters[1] != counters[0] * m or counters[2] < counters[1] or (naive and counters[2] != counters[1]):
        ctx.finding("search counters", f"{desc}: {counters}")
    if max_size <= 1 and counters[0] != 1:
        ctx.finding("search extended more than the empty circuit", f"{desc}: {counters}")
    eccs = raw.simplify()
    ctx.keep(ctx.eccss, eccs, 10)
    # Progress lines: one per 400 extended circuits, the first for the empty circuit.
    lines = ctx.sink.getvalue().splitlines() if lines_are_ours else []
    want = (counters[0] + 399) // 400 if lines_are_ours else 0
    if len(lines) != want or (lines and lines[0] != "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)"):
        ctx.finding("progress lines", f"{desc}: {len(lines)} lines, want {want}: {lines[:2]}")
    for k, line in enumerate(lines):
        mm = PROGRESS.fullmatch(line)
        if not mm or int(mm.group(1)) != 400 * k or int(mm.group(5)) != 400 * k * m:
            ctx.finding("progress line format", f"{desc}: {line!r}")
            break
    if generate and known:  # generate is search over the documented instruction order
        try:
            raw2, c2 = (L.RawECCs.search_naive if naive else L.RawECCs.search)(ev, instrs, max_size)
            if c2 != counters or raw2.simplify() != eccs:
                ctx.finding("generate differs from search over the placed gates", desc)
        except BaseException as e:
            ctx.finding("search over generate's instructions failed", f"{desc}: {e!r}")
    if not all(is_unitary(g.matrix) for g in (listed if generate else [i.gate for i in instrs])):
        return
    if eccs.check() != []:
        ctx.finding("ECCs.check fails generated classes", desc)
    if n <= 3:
        check_members(ctx, eccs, n, desc)


def check_members(ctx, eccs, n, desc):
    """Every member has the first member's operator up to phase; the first sits on the lowest qubits."""
    for ecc in eccs.to_list()[:60]:
        circuits = ecc.circuits()
        used = sorted({q for i in circuits[0] for q in i.qargs})
        if used != list(range(len(used))):
            ctx.finding("first member not relabelled onto the lowest qubits", f"{desc}: {ecc}")
        first = unitary(circuits[0], n)
        ctx.stats["numpy checks"] += 1
        if not all(same_up_to_phase(first, unitary(c, n), ATOL) for c in circuits[1:]):
            ctx.finding("ECC member differs from the first", f"{desc}: {ecc}")


def new(ctx):
    ev = ctx.pick([ctx.ev(), ctx.ev(), L.Evaluator(ctx.rng.choice([1, 5, 6, 8])), ctx.any_obj()])
    ok, raw, _, plain = call_with(ctx, "RawECCs.__new__()", L.RawECCs, ["evaluator"], [ev])
    if not ok:
        return
    ctx.keep(ctx.raws, raw, 10)
    if plain:
        eccs = raw.simplify()
        if len(eccs) != 1 or eccs.nqubits != ev.nqubits() or eccs.to_list()[0].circuits() != [[]]:
            ctx.finding("new RawECCs is not the empty circuit's class", repr(ev))


def simplify(ctx):
    raw = ctx.pick(ctx.raws)
    _, ok, eccs = nullary(ctx, "RawECCs", raw, {"simplify": lambda res: res == raw.simplify()})
    if ok:
        ctx.keep(ctx.eccss, eccs, 10)


# ---------------------------------------------------------------- map queries

def find_equivalents(ctx, raw, ev, call):
    instrs = hostile_instrs(ctx, ctx.rng.choice([1, 2, 3]))
    ok, res, _ = call(raw.find_equivalents, ev, instrs)
    if ok and res is not None and not ctx.threads:
        n = ev.nqubits()
        ops = [unitary(c, n) for c in res.circuits() if simulable(c, n)]
        if any(not same_up_to_phase(ops[0], u, ATOL) for u in ops[1:]):
            ctx.finding("find_equivalents: members differ", repr(instrs))


def compute_next_key(ctx, raw, ev, call):
    rng = ctx.rng
    key = ev.initial_key() if isinstance(ev, L.Evaluator) and rng.random() < 0.6 else hostile_int(ctx)
    call(raw.compute_next_key, ev, key, ctx.instr_on(rng.choice([1, 2, 3])) if rng.random() < 0.9 else ctx.any_obj())


def switch_evaluator(ctx, raw, ev, call):
    ok, res, _ = call(raw.switch_evaluator, ev)
    if ok:
        ctx.keep(ctx.raws, res, 20)
        if ctx.rng.random() < 0.3 and raw in ctx.raws:
            ctx.raws.remove(raw)  # the switched map must outlive its source
            gc.collect()


def check_identity_subset(ctx, raw, ev, call):
    call(raw.check_identity_subset, ctx.pick(ctx.raws) if ctx.rng.random() < 0.9 else ctx.any_obj(), ev)


# (operation, its parameters)
MAP_QUERIES = [(find_equivalents, ["evaluator", "instrs"]), (compute_next_key, ["evaluator", "current_key", "instr"]),
               (switch_evaluator, ["new_evaluator"]), (check_identity_subset, ["ecc1", "evaluator"])]


def map_query(ctx):
    raw, ev = ctx.pick(ctx.raws), ctx.pick([ctx.ev(), ctx.ev(), ctx.ev(), ctx.any_obj()])
    query, params = ctx.pick(MAP_QUERIES)
    query(ctx, raw, ev, Call(ctx, f"RawECCs.{query.__name__}()", params, receiver=raw))


OPS = [(5, search), (1, new), (1, simplify), (4, map_query)]

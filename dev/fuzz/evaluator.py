"""Evaluator: construction, evaluate on valid and hostile instruction lists
(result shape, repeatability), initial_key, equality."""
import larkspan as L

from .calls import call_with, compare, nullary, same_values
from .context import Ctx, on
from .hostile import hostile_int, seq_of
from .state_vec import snapshot

PROBES = {"Evaluator": lambda ev: ev.nqubits()}
FATAL = [r"Evaluator supports at most 8 qubits, got \d+$",
         r"Non-deterministic front permutation detected during evaluation$"]
SAMPLES = [(10, Ctx.ev)]
REENTRANT = on(Ctx.ev, lambda ev: (ev.evaluate([]), ev.initial_key(), ev == ev))


def new(ctx):
    rng = ctx.rng
    n = hostile_int(ctx) if rng.random() < 0.4 else rng.choice([0, 1, 2, 2, 3, 3, 4, 5, 6, 8, 9])
    ok, ev, _, _ = call_with(ctx, "Evaluator.__new__()", L.Evaluator, ["nqubits"], [n])
    if ok:
        if type(n) is int and ev.nqubits() != n:
            ctx.finding("Evaluator.nqubits", f"{n} -> {ev.nqubits()}")
        ctx.keep(ctx.evs, ev, 8)


def runnable_circuit(ctx, n):
    """Instructions of built-in (mostly) and registered gates, now and then on a qubit beyond n."""
    rng, circ = ctx.rng, []
    for _ in range(rng.randrange(6)):
        g = rng.choice(ctx.gates[:23] if rng.random() < 0.8 else ctx.gates)
        if 0 < g.nqargs <= min(n, 2):
            circ.append(L.Instr(g, rng.sample(range(n + (rng.random() < 0.05)), g.nqargs)))
    return circ


def evaluate(ctx):
    rng, ev = ctx.rng, ctx.ev()
    n = ev.nqubits()
    if rng.random() < 0.7:
        circ = runnable_circuit(ctx, n)
    else:
        circ = seq_of(ctx, lambda: ctx.instr() if rng.random() < 0.8 else ctx.any_obj())
    ok, res, _, plain = call_with(ctx, "Evaluator.evaluate()", ev.evaluate, ["instrs"], [circ], receiver=ev)
    if not ok:
        return
    st, front, back, fwd = res
    if not (type(front) is tuple and type(back) is tuple and len(front) == n == len(back)
            and sorted(front) == list(range(n)) == sorted(back) and st.len() == 1 << n == fwd.len()):
        ctx.finding("evaluate result shape", f"{res!r:.300}")
    if plain and isinstance(circ, list) and rng.random() < 0.3:
        again = ev.evaluate(circ)
        if again[1:3] != res[1:3] or not same_values(snapshot(again[0]), snapshot(st)):
            ctx.finding("evaluate not repeatable", str([str(i) for i in circ]))


def members(ctx):
    ev = ctx.ev()

    def initial_key(res):  # the empty circuit's state fingerprint
        return 0 <= res < 2**64 and res == ev.evaluate([])[0].hash_value()
    nullary(ctx, "Evaluator", ev, {"nqubits": None, "initial_key": initial_key})


def equality(ctx):
    ev = ctx.ev()
    compare(ctx, "Evaluator", ev, ctx.pick([ev, ctx.ev(), ctx.any_obj()]), ["==", "!=", "<", "hash"])


OPS = [(0.8, new), (4.8, evaluate), (1.2, members), (1.2, equality)]

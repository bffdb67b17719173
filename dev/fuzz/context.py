"""The fuzzing context: pools of live objects of every class, the random
picks over them, the re-entrant actions hostile arguments run, and the
findings. Class modules contribute to it through their module attributes:

  SAMPLES   [(weight, fn(ctx))]   objects of the class for any_obj()
  REENTRANT [fn(ctx)]             a zero-argument action to run while a conversion runs (see on())
  FATAL     [regex]               fatal error messages the class may raise
  PROBES    {class name: fn(o)}   an access that must succeed after every call
  SNAPSHOTS {class name: fn(o)}   the state a failed mutating call must leave
  check_result(ctx, value, desc)  a check of every successful call's result
"""
import collections
import functools
import gc
import re
import sys
import threading
import time

import numpy as np

import larkspan as L
from reference import BUILTIN_NAMES

from .calls import BORROW_MESSAGES

JUNK = [None, object(), 1.5, 3, "s", b"b", [], (), {}, {1: 2}, set(), L.Gate, L.StateVec, np.eye(2), np.float64(1.0),
        np.int64(3), range(3), Ellipsis, 1j]


class Ctx:
    # What threads may still report: with several threads changing the pools,
    # a value read before a call need not be the value the call saw, so the
    # reference checks of results are off and only robustness is judged.
    ROBUSTNESS = ("unexpected", "unknown fatal", "fatal error", "nested RuntimeError", "access left taken",
                  "TypeError without", "OverflowError wrapped")

    def __init__(self, rng, modules, trace=False, threads=False):
        self.rng, self.trace, self.threads = rng, trace, threads
        self.stats, self.fatal_msgs, self.nested = collections.Counter(), collections.Counter(), collections.Counter()
        self.findings = []
        self.lock = threading.Lock()
        self.samples = [s for m in modules for s in getattr(m, "SAMPLES", [])]
        self.reentrant = [r for m in modules for r in getattr(m, "REENTRANT", [])]
        self.known_fatal = [re.compile(p) for m in modules for p in getattr(m, "FATAL", [])]
        self.probes = {k: v for m in modules for k, v in getattr(m, "PROBES", {}).items()}
        self.snapshots = {k: v for m in modules for k, v in getattr(m, "SNAPSHOTS", {}).items()}
        self.result_checks = [m.check_result for m in modules if hasattr(m, "check_result")]
        self.sink = self.folder = None  # the worker's progress-line sink and file folder
        H, CX = L.Gate.from_name("h"), L.Gate.from_name("cx")
        self.gates = [L.Gate.from_name(n) for n in BUILTIN_NAMES]
        self.user_gates = []  # registered unitary 1- and 2-qubit gates
        self.instrs = [H(0), CX(1, 0)]
        self.args = [L.Argument("q", 0), L.Argument("c", 1)]
        self.instructions = [L.Instruction(H, [self.args[0]], [self.args[1]])]
        self.svs = [L.StateVec([1.0], [0.0]), L.StateVec.random(2)]
        self.evs = [L.Evaluator(1), L.Evaluator(2), L.Evaluator(3)]
        self.circs = [L.Circ([]), L.Circ([H(0), CX(0, 1)]), L.Circ([H(0)], (1, 0))]
        self.idents = [L.IdentityCirc(L.Circ([H(0), H(0)]))]
        self.raws = [L.RawECCs(L.Evaluator(1))]
        self.eccss = [self.raws[0].simplify()]
        self.provers = self.built_provers = None  # made on first use (see prover.prover)
        self.proofs = [L.Proof([])]
        self.unchecked = set()  # hashes of IdentityCirc values that may be no identity

    def fork(self, rng):
        """The same pools, findings and counters, with another random stream (one per thread)."""
        other = Ctx.__new__(Ctx)
        other.__dict__.update(self.__dict__)
        other.rng = rng
        return other

    def finding(self, what, desc):
        if self.threads and not what.startswith(self.ROBUSTNESS):
            return
        msg = f"{what}: {desc}"[:2000]
        with self.lock:
            self.findings.append(msg)
        print("FINDING", msg, file=sys.stderr, flush=True)

    # ------------------------------------------------------------ pools

    def pick(self, lst):
        return self.rng.choice(lst)

    def keep(self, pool, obj, limit=40):
        pool.append(obj)
        del pool[:-limit]

    def pooled(self, pool, make, chance=0.2, limit=40):
        """A pool object; now and then first a new one from make() joins the
        pool (unless making it fails)."""
        if self.rng.random() < chance:
            try:
                self.keep(pool, make(), limit)
            except BaseException:
                pass
        return self.pick(pool)

    def gate(self):
        return self.pick(self.gates)

    def sv(self):
        return self.pick(self.svs)

    def ev(self):
        return self.pick(self.evs)

    def instr(self):
        """An instruction of any gate on qubits below 6."""
        def make():
            g = self.gate()
            return L.Instr(g, self.rng.sample(range(6), g.nqargs))
        return self.pooled(self.instrs, make, limit=60)

    def argument(self):
        return self.pooled(self.args, lambda: L.Argument(self.pick(["q", "c", "anc", "é"]), self.rng.randrange(10)))

    def instruction(self):
        def arguments(most):
            return [self.argument() for _ in range(self.rng.randrange(most + 1))]
        return self.pooled(self.instructions, lambda: L.Instruction(self.gate(), arguments(2), arguments(1)))

    def std_gate(self):
        """A built-in or user gate of one or two qubits."""
        pool = [L.Gate.from_name(n) for n in ("h", "x", "s", "t", "cx", "cz", "swap")] + self.user_gates[-6:]
        return self.pick(pool)

    def instr_on(self, n):
        g = self.std_gate()
        if n < g.nqargs:
            g = L.Gate.from_name("h")
        return L.Instr(g, self.rng.sample(range(n), g.nqargs))

    def zero_gate(self):
        return L.Gate("zero_q", [], np.array([[1j]]))

    def distrust(self, ident):
        """Marks an IdentityCirc that may be no identity: unchecked data or a
        lucky acceptance (see circ.lucky_acceptance)."""
        try:
            self.unchecked.add(hash(ident))
        except BaseException:
            pass

    def trusted(self, ident):
        try:
            return hash(ident) not in self.unchecked
        except BaseException:
            return False

    def any_obj(self):
        """An object of any class of the module, or of none."""
        return self.rng.choices(self.samples, [w for w, _ in self.samples])[0][1](self)

    # ------------------------------------------------------------ hooks of the class modules

    def snapshot(self, o):
        fn = self.snapshots.get(type(o).__name__)
        try:
            return fn(o) if fn else None
        except BaseException:
            return None

    def probe(self, o, desc):
        fn = self.probes.get(type(o).__name__)
        if fn is None:
            return
        try:
            fn(o)
        except RuntimeError as e:
            self.finding("access left taken", f"{desc}: {e}")
        except BaseException:
            pass

    def reentrant_action(self):
        """A call on some pool object, to be made while a conversion is running."""
        act = self.pick(self.reentrant)(self)
        if self.threads and self.rng.random() < 0.05:
            act = lambda: time.sleep(0)  # noqa: E731

        def run():
            try:
                act()
                self.nested["ok"] += 1
            except RecursionError:
                # Hostile converters that re-enter through further converters
                # meet the interpreter's own recursion limit: expected, not a fault.
                self.nested["RecursionError"] += 1
            except RuntimeError as e:
                if str(e) not in BORROW_MESSAGES:
                    self.finding("nested RuntimeError", repr(e))
                self.nested["borrow-conflict"] += 1
            except Exception as e:
                self.nested[type(e).__name__] += 1
            except BaseException as e:
                self.nested["fatal:" + str(e)[:40]] += 1
        return run


def on(pick, *actions):
    """REENTRANT entries: each action(obj) made ready for an object pick(ctx)
    chosen when the hostile argument is made."""
    return [lambda ctx, act=act: functools.partial(act, pick(ctx)) for act in actions]


def refill(pool, value):
    pool[:] = [value]


SAMPLES = [(20, lambda ctx: ctx.pick(JUNK + [iter([1])]))]
# Empty the pools that the operation running the conversion may be reading.
REENTRANT = [lambda ctx: gc.collect,
             lambda ctx: functools.partial(refill, ctx.svs, L.StateVec([1.0], [0.0])),
             lambda ctx: functools.partial(refill, ctx.args, L.Argument("q", 0)),
             lambda ctx: functools.partial(refill, ctx.circs, L.Circ([]))]

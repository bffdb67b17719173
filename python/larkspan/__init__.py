"""Equivalent-circuit classes of small quantum circuits, and a prover of circuit identities.

larkspan enumerates every circuit over a gate set up to a size, groups the
circuits that are equal up to global phase and qubit relabelling into
classes (ECCs), saves them, and builds from them a rule-based prover that
decides whether a circuit identity follows by rewriting:

    from larkspan import Evaluator, Gate, IdentityProver, RawECCs
    gates = [Gate.named(g) for g in ("h", "s", "cx")]
    raw, counters = RawECCs.generate(Evaluator.from_seed(2, 7), gates, 3)
    eccs = raw.simplify()
    prover = IdentityProver.build_from_eccs(eccs)

The thirteen classes come from the native module. Beside them:

- `FatalError`: what a broken precondition inside a native operation raises;
  a `BaseException`, so catch it by name.
- `quiet()` and `redirect_output(target)`: silence or redirect the progress
  lines and bars that native operations write while they work.
- `optimize(circuit, eccs, ...)`: a circuit made smaller with the rules of
  equivalent-circuit classes (more in `larkspan.optimizer`).
- `__version__`: the package version.

Submodules: `larkspan.qiskit` (Qiskit interop), `larkspan.distributed` (the
search on a Ray cluster), `larkspan.optimizer` (the optimiser, its checker and
OpenQASM helpers), `larkspan.cli` (the `larkspan` command line).
"""

import os as _os
from types import ModuleType as _ModuleType

from ._output import quiet, redirect_output

__version__ = "0.1.0"


def _load_native() -> _ModuleType:
    # OpenMP's worker threads busy-wait between parallel steps by default.
    # The prover runs thousands of short steps with sequential work between
    # them, and on a machine with other busy processes the spinning workers
    # take the cores that work needs (two threads ran 2.5 times slower than
    # one). Sleeping workers cost a wake-up of microseconds per step. The
    # runtime reads the setting once, when the native module loads it; a
    # user's own OMP_WAIT_POLICY or GOMP_SPINCOUNT is left as it is, and the
    # process environment is restored afterwards.
    chosen = "OMP_WAIT_POLICY" not in _os.environ and "GOMP_SPINCOUNT" not in _os.environ
    if chosen:
        _os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    try:
        from . import larkspan as native
    finally:
        if chosen:
            _os.environ.pop("OMP_WAIT_POLICY", None)
    return native


_native = _load_native()
del _load_native
from .larkspan import *  # noqa: E402,F401,F403
from .larkspan import Gate as _Gate, Instr as _Instr  # noqa: E402


def _fatal_error_class() -> "type[BaseException]":
    # The native module holds its thirteen classes and nothing else, so its
    # fatal-error class is reached through one fatal error: an instruction
    # with the wrong number of qubits for its gate.
    try:
        _Instr(_Gate.named("h"), [0, 1])
    except BaseException as e:  # noqa: BLE001 - the class itself is what we are after
        if not isinstance(e, Exception) and type(e).__bases__ == (BaseException,):
            return type(e)
        raise
    raise ImportError("larkspan: the native module did not report its fatal-error class")


TYPE_CHECKING = False  # what typing.TYPE_CHECKING is, without importing typing at start-up
if TYPE_CHECKING:
    class FatalError(BaseException):
        """A native operation of larkspan met a violated precondition or invariant."""
else:
    # A BaseException, not an Exception: a broken invariant is not to be
    # passed over by a broad `except Exception`; catch it by name.
    FatalError = _fatal_error_class()
del _fatal_error_class, TYPE_CHECKING

from .optimizer import optimize  # noqa: E402

# Spelled out for type checkers, which cannot read the native list; the
# package's own names follow the native module's thirteen classes.
__all__ = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator",
           "Circ", "IdentityCirc", "IdentityProver", "Proof", "FatalError", "quiet", "redirect_output",
           "optimize"]
assert __all__[:13] == _native.__all__

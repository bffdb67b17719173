# larkspan: equivalent-circuit classes of small quantum circuits.
#
# The package re-exports the native module's thirteen classes; the command
# line lives in `larkspan.cli` and is imported only when it runs. The package
# shares the native module's docstring so that help(larkspan) describes it.

import os as _os


def _load_native():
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

# The optimiser is Python over the native core; `__all__` keeps to the classes.
from .optimizer import optimize  # noqa: E402,F401

# Spelled out for type checkers, which cannot read the native list.
__all__ = ["Argument", "Instruction", "Gate", "Instr", "StateVec", "ECC", "ECCs", "RawECCs", "Evaluator",
           "Circ", "IdentityCirc", "IdentityProver", "Proof"]
assert __all__ == _native.__all__
__doc__ = _native.__doc__

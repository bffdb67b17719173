#!/usr/bin/env python3
"""Randomized robustness fuzzer for the circuit and search classes of larkspan.

Calls every member of Circ, IdentityCirc, RawECCs, ECC, ECCs, IdentityProver
and Proof (also their files, hostile paths and mutated file contents) with
random and hostile arguments (wrong types, huge and negative integers, sequences
that lie about their length or raise, objects that re-enter the receiver or
empty the container being read, malformed and deeply nested from_python
data, unknown gate names, gates of 0 and 3 qubits, user-registered gates,
evaluators of 1 to 8 qubits, searches of size 0 and 1, a sys.stdout whose
flush raises or searches again) and checks that

  * every outcome is a result or a Python exception, never a crash (workers
    run in subprocesses; a dead worker is reported with its seed so that
    `--worker SEED --trace` names the call that killed it);
  * exceptions are of the expected kinds and fatal errors carry known
    messages; no call leaks references to its arguments or leaves an access
    counter taken;
  * whatever a file reader accepts (also from a mutated file) can be used:
    every member called on the loaded collection or prover ends without a
    fatal error, else the reader is at fault; provers saved, loaded and
    saved again give the same bytes;
  * results agree with exact linear algebra (NumPy): permut, rotate,
    inverse, +, remove_swaps, instrs_with_swaps and the canonical forms
    transform the unitary as they should; IdentityCirc accepts identities
    and refuses everything else with the exact message; every member of a
    found class has the first member's unitary up to phase once its swaps
    are written out; generate equals search over the documented
    instruction order; progress lines, counters, text forms, hashes,
    qargs_forward/backward and pythonize agree with Python references.

    python3 dev/fuzz_circuits.py                   # 2 workers, 90 s in total
    python3 dev/fuzz_circuits.py --seconds 300 --workers 2 --threads
    python3 dev/fuzz_circuits.py --worker 123 --iterations 5000 --trace

The operations live in dev/fuzz/, one module per class; the hostile values
and the call checks are those of dev/fuzz_api.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fuzz.driver import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main("circuits", __doc__, __file__))

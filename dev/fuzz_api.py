#!/usr/bin/env python3
"""Randomized robustness fuzzer for the value classes of larkspan.

Calls every member of Gate, Instr, Argument, Instruction, StateVec and
Evaluator with random and hostile arguments (wrong types, huge and negative
integers, lying or raising sequences, NaN/inf, deep parameter expressions,
objects that re-enter the receiver while being converted, the same object
passed twice) and checks that

  * every outcome is a result or a Python exception, never a crash
    (workers run in subprocesses; a dead worker is re-run with tracing to
    name the call that killed it);
  * exceptions are of the documented kinds, TypeErrors carry the member's or
    the parameter's name, fatal errors carry a known message (an unknown one
    means an unplanned native path such as a std::length_error);
  * no call leaves an access counter taken, no failed call changes its
    receiver, and no call leaks references to its arguments;
  * results agree with pure-Python references: Instr mask/relabel methods,
    the SipHash-1-3 based hashes, StateVec text/hash/check/normalisation and
    gate application (against NumPy), and Gate.params_f of random
    expressions generated from the grammar with known values.

    python3 dev/fuzz_api.py                       # 2 workers, 90 s in total
    python3 dev/fuzz_api.py --seconds 300 --workers 2 --threads
    python3 dev/fuzz_api.py --worker 123 --iterations 5000 --trace

Run it against a sanitizer build by pointing PYTHONPATH at that build's
package and preloading the sanitizer runtimes (see dev/fuzz_asan.sh). The
operations live in dev/fuzz/, one module per class.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fuzz.driver import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main("api", __doc__, __file__))

"""Randomized robustness fuzzers of larkspan.

driver.py runs worker subprocesses and sums up; calls.py judges one call
and holds the drivers most operations are made of (a call with its
arguments passed in any way, members without arguments against a table of
references, comparisons, property writes, text forms and hashes);
hostile.py makes the hostile arguments; context.py keeps the pools of live
objects; one module per class (gate, instr, argument, instruction,
state_vec, evaluator, circ, identity_circ with from_python, search for
RawECCs, eccs, files for the ECCs files, prover) holds that class's
operations in a weighted table, OPS, and its references; misuse.py abuses
any class. The NumPy and hash references shared with the tests come from
tests/reference.py.
"""
import os
import sys

_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests")
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)

"""Parallel work in a forked child against the same work in its parent.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_fork.py [--rounds N]

The parent starts its thread team first (a parallel search), so that a child
made by fork() has to run its teams through a relay thread. Parent and child
then take turns, round after round, measuring the same two workloads: parallel
work-pool calls (the subcircuit splits of a six-gate identity, 57 selections)
and a parallel search (three qubits, h t cx, size 5). Figures are the best
round of each.
"""
import argparse
import os
import sys
import time

import larkspan as L

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from _timing import rate  # noqa: E402
from reference import in_child, ins  # noqa: E402

GATES = [L.Gate.from_name(n) for n in ("h", "t", "cx")]
EV = L.Evaluator(3)


IDENTITY = L.IdentityCirc(L.Circ([ins("h", 0), ins("cx", 0, 1), ins("t", 1), ins("tdg", 1),
                                  ins("cx", 0, 1), ins("h", 0)]))


def search_seconds():
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the progress lines
    try:
        start = time.perf_counter()
        L.RawECCs.generate(EV, GATES, 5)
        return time.perf_counter() - start
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def measure():
    return {"pool calls/s": rate(lambda _: IDENTITY._subcircuit_splits(), [None] * 50),
            "search s": search_seconds()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    search_seconds()  # the parent's team exists from here on
    best = {"parent": {}, "child": {}}
    for _ in range(args.rounds):
        for who, figures in (("parent", measure()), ("child", in_child(measure))):
            for k, v in figures.items():
                keep = max if k.endswith("/s") else min
                best[who][k] = keep(best[who].get(k, v), v)
    for who, figures in best.items():
        print(f"{who:7s}" + "".join(f"  {k}: {v:10.4g}" for k, v in figures.items()))


if __name__ == "__main__":
    main()

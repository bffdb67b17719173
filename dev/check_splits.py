#!/usr/bin/env python3
"""Searches a workload for split classes: equivalent circuits whose keys differ.

Keys are random (each evaluator draws its own states), so a split shows in two
ways, and this check looks for both without exact linear algebra:

1. Class counts: the workload is generated several times, each with a fresh
   evaluator; a key that splits a class under some evaluators makes the counts
   differ between runs.
2. Keys under other evaluators: every class of the first run is re-keyed
   under further independent evaluators (--evaluators). Its first member's
   key must be shared by no other class (two classes with one key are a
   split: the first evaluator kept apart what another files together), and
   every other member must get that key too. Each finding is re-tested under --recheck
   further evaluators: one that recurs is systematic; one that does not is a
   single value landing on a boundary of the 2^-24 grid, a one-in-10^8 event
   per amplitude that quantised keys cannot avoid.

    PYTHONPATH=build-dev/pkg python3 dev/check_splits.py -n 3 -g h,cx,t,tdg,x -s 8
    PYTHONPATH=build-dev/pkg python3 dev/check_splits.py -n 3 -g h,x,s,t,cx -s 7

Exits with status 1 when it finds a systematic split or counts that differ.
"""
import argparse
import os
import sys
import time

import larkspan as L


def generate(n, gates, size):
    """One search with a fresh evaluator; the progress lines go to /dev/null."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        raw, counters = L.RawECCs.generate(L.Evaluator(n), gates, size)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    return raw.simplify(), counters


def key(ev, circ):
    return ev.evaluate(circ)[0].hash_value()


def disagreeing(ev, circuits):
    """Indices of the members whose key under `ev` differs from the first member's."""
    first = key(ev, circuits[0])
    return [i for i in range(1, len(circuits)) if key(ev, circuits[i]) != first]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("-n", "--qubits", type=int, default=3)
    p.add_argument("-g", "--gates", default="h,cx,t,tdg,x")
    p.add_argument("-s", "--max-size", type=int, default=6)
    p.add_argument("--runs", type=int, default=2, help="generations to compare (default 2)")
    p.add_argument("--evaluators", type=int, default=2,
                   help="evaluators the classes of the first run are re-keyed under (default 2)")
    p.add_argument("--recheck", type=int, default=20,
                   help="further evaluators for each disagreement (default 20)")
    a = p.parse_args()
    gates = [L.Gate.from_name(name) for name in a.gates.split(",")]
    print(f"{a.qubits} qubits, gates {a.gates}, size {a.max_size}", flush=True)

    counts = []
    first = None
    for r in range(a.runs):
        t0 = time.perf_counter()
        eccs, counters = generate(a.qubits, gates, a.max_size)
        counts.append(len(eccs))
        print(f"run {r + 1}: {len(eccs)} classes, {counters[1]} circuits evaluated, "
              f"{time.perf_counter() - t0:.1f} s", flush=True)
        if first is None:
            first = eccs
        del eccs
    same_counts = len(set(counts)) == 1
    print(f"class counts {'agree' if same_counts else 'DIFFER'}: {counts}")

    t0 = time.perf_counter()
    # A split shows under some evaluators only: re-key under several.
    evs = [L.Evaluator(a.qubits) for _ in range(a.evaluators)]
    first_of = [{} for _ in evs]  # per evaluator: key -> index of the first class with it
    merged, unstable = set(), []
    classes = members = 0
    eccs = first.to_list()
    for idx, ecc in enumerate(eccs):
        circuits = ecc.circuits()
        classes += 1
        members += len(circuits)
        for ev, seen in zip(evs, first_of):
            k = key(ev, circuits[0])
            other = seen.setdefault(k, idx)
            if other != idx:
                merged.add((other, idx))
            bad = [i for i in range(1, len(circuits)) if key(ev, circuits[i]) != k]
            if bad:
                unstable.append((circuits, bad))
                break
    del first_of
    print(f"{classes} classes, {members} members re-keyed under {a.evaluators} further evaluator(s), "
          f"{time.perf_counter() - t0:.1f} s", flush=True)

    def recurrence(pairs_of_circuits, want_equal):
        """Of --recheck fresh evaluators, how many reproduce the finding for some pair."""
        hits = 0
        for _ in range(a.recheck):
            e = L.Evaluator(a.qubits)
            if any((key(e, x) == key(e, y)) == want_equal for x, y in pairs_of_circuits):
                hits += 1
        return hits

    def show(circ):
        return " ".join(str(i) for i in circ)

    failures = 0
    # Two classes of the first run whose first members share a key under an
    # evaluator of the re-keying: a split, if yet other evaluators merge them again.
    for i, j in sorted(merged):
        ci, cj = eccs[i].circuits()[0], eccs[j].circuits()[0]
        hits = recurrence([(ci, cj)], True)
        kind = "SPLIT" if hits else "one-off merge"
        failures += bool(hits)
        print(f"{kind}: classes {i} and {j} share a key again under {hits} of {a.recheck} evaluators: "
              f"{show(ci)} | {show(cj)}")
    # Members of one class that an evaluator of the re-keying keys apart.
    for circuits, bad in unstable:
        hits = recurrence([(circuits[0], circuits[b]) for b in bad], False)
        kind = "UNSTABLE CLASS" if hits else "one-off disagreement (grid boundary)"
        failures += bool(hits)
        print(f"{kind}: members keyed apart again under {hits} of {a.recheck} evaluators: "
              f"{show(circuits[0])} | {show(circuits[bad[0]])}")
    print(f"class pairs merged by the re-keying: {len(merged)}, classes whose members it keys apart: "
          f"{len(unstable)}; recurring under further evaluators: {failures}")
    return 0 if same_counts and not failures else 1


if __name__ == "__main__":
    sys.exit(main())

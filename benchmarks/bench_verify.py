"""Exact verification of whole collections (ECCs.verify_exact): members
proven per second on one and on two threads, against the time of the search
that made the collection.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_verify.py [--repeat N] [--quick]

Each measurement runs in a fresh process whose OpenMP thread count is set
through OMP_NUM_THREADS. The search's progress lines go to /dev/null. The
search time covers generate and simplify (the collection verify_exact takes);
both times are the best of --repeat runs. The load average is printed with
the figures: wall times on a shared machine are noisy.
"""
import argparse
import json
import os
import time

from _timing import child_figures

# (qubits, gates, max_size): the goal workloads (3 qubits h,x,s,t,cx size 6 in
# under a second on two cores; a 4-qubit collection of about 100,000 members),
# then other fields: ω_16, ω_24 and ω_480 with several primes, then symbolic
# gates proven for every angle: the Nam-style set of bench_generate --params
# and the other rotation families.
WORKLOADS = [
    (3, ("h", "x", "s", "t", "cx"), 6),
    (2, ("h", "cx", "t", "tdg", "x"), 8),
    (4, ("h", "t", "cx"), 6),
    (2, ("h", "t1/2", "cx"), 6),
    (2, ("h", "rz(pi/3)", "cx"), 6),
    (1, ("h", "rz(pi/3)", "rz(pi/5)", "rz(pi/16)"), 6),
    (3, ("h", "x", "cx", "rz(p0)", "rz(p1)", "rz(2*p0)", "rz(p0+p1)", "rz(2*p1)"), 5),
    (2, ("h", "cx", "rx(p0)", "ry(p1)", "crz(p0)", "rzz(p0+p1)"), 4),
]


def child(n, names, size, repeat):
    """Runs one workload; prints JSON on the original stdout."""
    out = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    from larkspan import Evaluator, Gate, RawECCs

    gates = [Gate.from_name(g) for g in names]
    search = verify = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        eccs = RawECCs.generate(Evaluator(n), gates, size)[0].simplify()
        dt = time.perf_counter() - t0
        search = dt if search is None else min(search, dt)
    for _ in range(repeat):
        t0 = time.perf_counter()
        bad = eccs.verify_exact()
        dt = time.perf_counter() - t0
        verify = dt if verify is None else min(verify, dt)
    assert bad == [], bad[:3]
    members = sum(len(e.circuits()) for e in eccs.to_list())
    os.write(out, (json.dumps({"search": search, "verify": verify, "classes": len(eccs),
                               "members": members}) + "\n").encode())


def measure(n, names, size, threads, repeat):
    return child_figures(__file__, n, names, size, threads, repeat)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true", help="only the three goal workloads")
    p.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child:
        n, names, size, repeat = a.child
        child(int(n), names.split(","), int(size), int(repeat))
        return
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    header = (f"{'qubits':>6} {'gates':<26} {'size':>4} {'classes':>8} {'members':>8} "
              f"{'search 2 thr s':>14} {'verify 1 thr s':>14} {'members/s':>10} "
              f"{'verify 2 thr s':>14} {'members/s':>10} {'verify/search':>13}")
    print(header)
    print("-" * len(header))
    for n, names, size in WORKLOADS[:3] if a.quick else WORKLOADS:
        one = measure(n, names, size, 1, a.repeat)
        two = measure(n, names, size, 2, a.repeat)
        print(f"{n:>6} {','.join(names):<26} {size:>4} {two['classes']:>8} {two['members']:>8} "
              f"{two['search']:>14.3f} {one['verify']:>14.3f} {one['members'] / one['verify']:>10.0f} "
              f"{two['verify']:>14.3f} {two['members'] / two['verify']:>10.0f} "
              f"{two['verify'] / two['search']:>13.3f}", flush=True)
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()

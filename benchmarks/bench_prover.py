"""Throughput of the identity prover: IdentityProver.build_from_eccs on one
thread and on two, export_proof on a handful of identities, and the save and
load times of each prover file.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_prover.py [--repeat N] [--quick]

Each measurement runs in a fresh process whose OpenMP thread count is set
through OMP_NUM_THREADS (read once when the runtime loads); the one- and
two-thread runs of a workload alternate, and each figure is the best of
--repeat runs, so that load from other processes hits both alike. The
collections come from seeded evaluators, so every run builds the same
prover. Progress bars and lines go to /dev/null.

"identities" counts the class identities the build adds (one per member
beyond the first, duplicates removed); identities/s is that count over the
build time. The figure for two threads is only meaningful when the machine
has a second core to give: the system load average is printed first, and
"CPU/wall 2T" is the build's processor time over its wall time on two
threads (near 2 when both threads ran all along, near 1 when the process got
one core's worth; then x2T says nothing about the code).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# (qubits, gates, max_size)
WORKLOADS = [
    (1, ("h", "s", "t"), 4),
    (2, ("h", "t", "cx"), 3),
    (2, ("h", "s", "cx"), 4),
    (3, ("h", "t", "cx"), 4),
]
SEED = 7
EXPORTS = 5  # identities whose proofs are exported
LIMITS = (3, 1_000_000)


def child(n, names, size):
    """One build, export and save/load in this process; prints JSON on the original stdout."""
    out = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    from larkspan import Evaluator, Gate, IdentityProver, RawECCs

    raw, _ = RawECCs.generate(Evaluator.from_seed(n, SEED), [Gate.from_name(g) for g in names], size)
    eccs = raw.simplify()
    identities = sorted({identity for identity, _, _ in eccs.to_identity_circuits()})
    t0, c0 = time.perf_counter(), time.process_time()
    with open(os.devnull, "w") as quiet:
        err, sys.stderr = sys.stderr, quiet  # the progress bars
        saved = os.dup(2)
        os.dup2(null, 2)
        try:
            prover = IdentityProver.build_from_eccs(eccs)
        finally:
            os.dup2(saved, 2)
            sys.stderr = err
    build, cpu = time.perf_counter() - t0, time.process_time() - c0

    # The longest identities that are derived rather than assumed: the proofs worth exporting.
    assumed = set(prover.get_assumed())
    goals = [i for i in reversed(identities) if i not in assumed][:EXPORTS]
    t0 = time.perf_counter()
    entries = sum(len(prover.export_proof(g, *LIMITS).raw) for g in goals)
    export = time.perf_counter() - t0

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "prover.pc")
        t0 = time.perf_counter()
        prover.dump_postcard(path)
        save = time.perf_counter() - t0
        size_bytes = os.path.getsize(path)
        t0 = time.perf_counter()
        loaded = IdentityProver.from_postcard(path)
        load = time.perf_counter() - t0
    assert loaded.get_assumed() == prover.get_assumed()
    os.write(out, (json.dumps({
        "eccs": len(eccs), "identities": len(identities), "assumed": len(assumed), "build": build, "cpu": cpu,
        "goals": len(goals), "entries": entries, "export": export, "save": save, "load": load,
        "bytes": size_bytes}) + "\n").encode())


def measure(n, names, size, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = [sys.executable, __file__, "--child", str(n), ",".join(names), str(size)]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def best(runs, key):
    return min(r[key] for r in runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=3, help="runs per thread count (best is kept)")
    ap.add_argument("--quick", action="store_true", help="the three smaller workloads only")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        n, names, size = args.child
        child(int(n), names.split(","), int(size))
        return
    load1, load5, _ = os.getloadavg()
    print(f"load average {load1:.1f} (1 min), {load5:.1f} (5 min) on {os.cpu_count()} CPUs; "
          f"best of {args.repeat}, one- and two-thread runs interleaved")
    head = (f"{'workload':<22} {'ECCs':>5} {'ids':>5} {'asm':>4} {'build 1T':>9} {'build 2T':>9} "
            f"{'ids/s 1T':>9} {'ids/s 2T':>9} {'x2T':>5} {'CPU/wall 2T':>11} {'export 1T':>10} {'export 2T':>10} "
            f"{'save':>7} {'load':>7} {'file':>8}")
    print(head)
    print("-" * len(head))
    for n, names, size in WORKLOADS[:3] if args.quick else WORKLOADS:
        runs = {1: [], 2: []}
        for _ in range(args.repeat):
            for threads in (1, 2):
                runs[threads].append(measure(n, names, size, threads))
        r1, r2 = runs[1][0], runs[2][0]
        b1, b2 = best(runs[1], "build"), best(runs[2], "build")
        fastest2 = min(runs[2], key=lambda r: r["build"])
        util = fastest2["cpu"] / fastest2["build"]
        e1, e2 = best(runs[1], "export"), best(runs[2], "export")
        save = min(best(runs[1], "save"), best(runs[2], "save"))
        load = min(best(runs[1], "load"), best(runs[2], "load"))
        label = f"{n}q {','.join(names)} s{size}"
        goals = f"{r1['goals']} proofs, {r1['entries']} entries"
        print(f"{label:<22} {r1['eccs']:>5} {r1['identities']:>5} {r1['assumed']:>4} {b1:>8.3f}s {b2:>8.3f}s "
              f"{r1['identities'] / b1:>9.0f} {r2['identities'] / b2:>9.0f} {b1 / b2:>5.2f} {util:>11.2f} "
              f"{e1 * 1e3:>8.1f}ms {e2 * 1e3:>8.1f}ms {save * 1e3:>5.1f}ms {load * 1e3:>5.1f}ms "
              f"{r1['bytes'] / 1024:>6.1f}KB   ({goals})")
        assert r1["assumed"] == r2["assumed"], "the thread count changed the prover"


if __name__ == "__main__":
    main()

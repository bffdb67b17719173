"""Throughput of the identity prover: IdentityProver.build_from_eccs on one
thread and on two, export_proof on a handful of identities, and the save and
load times of each prover file.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_prover.py [--repeat N] [--quick] [--large]
                                                            [--against OTHER_PKG]

--against runs every measurement with a second build as well (a package
folder such as another worktree's build-dev/pkg), interleaved with this one,
and checks that both write byte-identical prover files: a before/after
comparison on the same loaded machine. Where the machine is loaded, compare
instruction counts instead (valgrind --tool=callgrind on one build).

Each measurement runs in a fresh process whose OpenMP thread count is set
through OMP_NUM_THREADS (read once when the runtime loads); the one- and
two-thread runs of a workload alternate, and each figure is the best of
--repeat runs, so that load from other processes hits both alike. The
collections come from seeded evaluators, so every run builds the same
prover. Progress bars and lines go to /dev/null.

"identities" counts the class identities the build adds (one per member
beyond the first, duplicates removed); identities/s is that count over the
build time; "proved" is the size of the prover's proved set (the
identities and every state their searches visited). The figure for two threads is only meaningful when the machine
has a second core to give: the system load average is printed first, and
"CPU/wall 2T" is the build's processor time over its wall time on two
threads (near 2 when both threads ran all along, near 1 when the process got
one core's worth; then x2T says nothing about the code).
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

# (qubits, gates, max_size)
WORKLOADS = [
    (1, ("h", "s", "t"), 5),
    (1, ("h", "s", "t"), 7),
    (1, ("h", "s", "t"), 9),
    (1, ("h", "s", "t"), 10),
    (2, ("h", "s", "cz"), 4),
    (2, ("h", "s", "cz"), 5),
    (2, ("h", "s", "cz", "t"), 4),
    (2, ("h", "t", "cx"), 3),
    (2, ("h", "s", "cx"), 4),
    (3, ("h", "t", "cx"), 4),
]
# Minutes each on a quiet machine before this build's speed-ups: --large only.
LARGE = [
    (2, ("h", "s", "cz"), 6),
    (2, ("h", "s", "cz", "t"), 5),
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
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        t0 = time.perf_counter()
        loaded = IdentityProver.from_postcard(path)
        load = time.perf_counter() - t0
    assert loaded.get_assumed() == prover.get_assumed()
    os.write(out, (json.dumps({
        "eccs": len(eccs), "identities": len(identities), "assumed": len(assumed), "build": build, "cpu": cpu,
        "proved": prover._counts()[1], "sha256": digest,
        "goals": len(goals), "entries": entries, "export": export, "save": save, "load": load,
        "bytes": size_bytes}) + "\n").encode())


def measure(n, names, size, threads, package=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if package:
        env["PYTHONPATH"] = package
    cmd = [sys.executable, __file__, "--child", str(n), ",".join(names), str(size)]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        if package is None:
            raise RuntimeError(f"{cmd} failed:\n{res.stderr}")
        return None  # the other build cannot do this workload (e.g. an older length limit)
    return json.loads(res.stdout.strip().splitlines()[-1])


def best(runs, key):
    return min(r[key] for r in runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=3, help="runs per thread count (best is kept)")
    ap.add_argument("--quick", action="store_true", help="the three smaller workloads only")
    ap.add_argument("--large", action="store_true", help="also the workloads that take minutes")
    ap.add_argument("--against", metavar="PKG", help="another build's package folder to compare with")
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        n, names, size = args.child
        child(int(n), names.split(","), int(size))
        return
    load1, load5, _ = os.getloadavg()
    print(f"load average {load1:.1f} (1 min), {load5:.1f} (5 min) on {os.cpu_count()} CPUs; "
          f"best of {args.repeat}, one- and two-thread runs interleaved"
          + (f"; 'before' is {args.against}" if args.against else ""))
    head = (f"{'workload':<22} {'ECCs':>5} {'ids':>6} {'asm':>4} {'proved':>8} {'build 1T':>9} {'build 2T':>9} "
            f"{'CPU 1T':>8} {'ids/s 2T':>9} {'CPU/wall 2T':>11} {'export':>9} {'save':>7} {'load':>7} {'file':>9}")
    if args.against:
        head += f" {'before 1T':>10} {'before 2T':>10} {'before CPU':>10} {'CPU x':>6} same"
    print(head)
    print("-" * len(head))
    workloads = WORKLOADS[:3] if args.quick else WORKLOADS + (LARGE if args.large else [])
    for n, names, size in workloads:
        builds = [None] + ([args.against] if args.against else [])
        runs = {(b, t): [] for b in builds for t in (1, 2)}
        for _ in range(args.repeat):
            for b in builds:
                for threads in (1, 2):
                    runs[b, threads].append(measure(n, names, size, threads, b))
        r1, r2 = runs[None, 1], runs[None, 2]
        b1, b2 = best(r1, "build"), best(r2, "build")
        fastest2 = min(r2, key=lambda r: r["build"])
        util = fastest2["cpu"] / fastest2["build"]
        export = min(best(r1, "export"), best(r2, "export"))
        save = min(best(r1, "save"), best(r2, "save"))
        load = min(best(r1, "load"), best(r2, "load"))
        first = r1[0]
        label = f"{n}q {','.join(names)} s{size}"
        line = (f"{label:<22} {first['eccs']:>5} {first['identities']:>6} {first['assumed']:>4} {first['proved']:>8} "
                f"{b1:>8.2f}s {b2:>8.2f}s {best(r1, 'cpu'):>7.2f}s {first['identities'] / b2:>9.0f} {util:>11.2f} "
                f"{export * 1e3:>7.1f}ms {save * 1e3:>5.1f}ms {load * 1e3:>5.1f}ms {first['bytes'] / 1024:>7.1f}KB")
        digests = {r["sha256"] for r in r1 + r2}
        assert len(digests) == 1, "the thread count or the run changed the prover file"
        if args.against and None in runs[args.against, 1] + runs[args.against, 2]:
            line += f" {'fails':>10}"
        elif args.against:
            o1, o2 = runs[args.against, 1], runs[args.against, 2]
            same = digests == {r["sha256"] for r in o1 + o2}
            line += (f" {best(o1, 'build'):>9.2f}s {best(o2, 'build'):>9.2f}s {best(o1, 'cpu'):>9.2f}s "
                     f"{best(o1, 'cpu') / best(r1, 'cpu'):>6.2f} {'yes' if same else 'NO'}")
        print(line, flush=True)


if __name__ == "__main__":
    main()

"""Throughput of the identity prover: IdentityProver.build_from_eccs on one
thread and on two, export_proof on a handful of identities, and the save and
load times of each prover file.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_prover.py [--repeat N] [--quick] [--large]
                                                            [--against OTHER_PKG]
     PYTHONPATH=build-dev/pkg python3 benchmarks/bench_prover.py --relations SIZE [SIZE ...]
                                                            [--provers DIR] [--timeout S]

--against runs every measurement with a second build as well (a package
folder such as another worktree's build-dev/pkg), interleaved with this one,
and checks that both make the same prover files: a before/after comparison
on the same loaded machine. Builds that predate the files' fixed order list
the proved set and the rules in hash order, so each file is compared as this
build writes it again after reading it (same content, same bytes). Where
the machine is loaded, compare instruction counts instead (valgrind
--tool=callgrind on one build) or the CPU seconds ("CPU x" is the other
build's one-thread CPU time over this one's).

Each measurement runs in a fresh process whose OpenMP thread count is set
through OMP_NUM_THREADS (read once when the runtime loads); the one- and
two-thread runs of a workload alternate, and each figure is the best of
--repeat runs, so that load from other processes hits both alike. The
collections come from seeded evaluators, so every run builds the same
prover. Progress bars and lines go to /dev/null.

"identities" counts the class identities the build adds (one per member
beyond the first, duplicates removed); identities/s is that count over the
build time; "states" is the size of the prover's proved set: the identities
and every state their searches visited. The figure for two threads is only
meaningful when the machine has a second core to give: the system load average is printed first, and
"CPU/wall 2T" is the build's processor time over its wall time on two
threads (near 2 when both threads ran all along, near 1 when the process got
one core's worth; then x2T says nothing about the code).

--relations builds provers from the 2-qubit h,s,cz,t and h,s,cx,t classes of
each SIZE (or reads them from --provers DIR, where they are also saved) and
asks, with the default limits (-a 3) and larger ones (-a 5), which of the
two-qubit Clifford+T relations below derive, each within --timeout seconds:
commuting T0 with CZ, CS^2 = CZ (CS = T0 T1 CX T1^-1 CX), CX T1 CX commuting
with T1, and T0 commuting with the CZ-conjugated X rotation CZ H1 T1 H1 CZ.
Over h,s,cz,t a CX is written H1 CZ H1; over h,s,cx,t a CZ is H1 CX H1.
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
    (2, ("h", "s", "cz"), 6),
    (2, ("h", "s", "cz", "t"), 4),
    (2, ("h", "s", "cz", "t"), 5),
    (2, ("h", "t", "cx"), 3),
    (2, ("h", "s", "cx"), 4),
    (3, ("h", "t", "cx"), 4),
]
# A minute or more each: --large only.
LARGE = [
    (2, ("h", "s", "cz", "t"), 6),
    (2, ("h", "s", "cz", "t"), 7),
]
SEED = 7
EXPORTS = 5  # identities whose proofs are exported
LIMITS = (3, 1_000_000)


def child(n, names, size, keep=None):
    """One build, export and save/load in this process; prints JSON on the original stdout.
    keep: where to leave a copy of the prover file."""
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
            data = f.read()
        digest = hashlib.sha256(data).hexdigest()
        if keep:
            with open(keep, "wb") as f:
                f.write(data)
        t0 = time.perf_counter()
        loaded = IdentityProver.from_postcard(path)
        load = time.perf_counter() - t0
    assert loaded.get_assumed() == prover.get_assumed()
    os.write(out, (json.dumps({
        "eccs": len(eccs), "identities": len(identities), "assumed": len(assumed), "build": build, "cpu": cpu,
        "proved": prover._counts()[1], "sha256": digest,
        "goals": len(goals), "entries": entries, "export": export, "save": save, "load": load,
        "bytes": size_bytes}) + "\n").encode())


def measure(n, names, size, threads, package=None, keep=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if package:
        env["PYTHONPATH"] = package
    cmd = [sys.executable, __file__, "--child", str(n), ",".join(names), str(size)] + ([keep] if keep else [])
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        if package is None:
            raise RuntimeError(f"{cmd} failed:\n{res.stderr}")
        return None  # the other build cannot do this workload (e.g. an older length limit)
    return json.loads(res.stdout.strip().splitlines()[-1])


def normalised_digest(path):
    """The digest of the prover file as this build writes it after reading it."""
    from larkspan import IdentityProver

    with tempfile.TemporaryDirectory() as folder:
        again = os.path.join(folder, "again.pc")
        IdentityProver.from_postcard(path).dump_postcard(again)
        with open(again, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()


def best(runs, key):
    return min(r[key] for r in runs)


RELATION_LIMITS = ((3, 50_000_000), (5, 50_000_000))


def relation_circuits(two):
    """(name, [(gate, qubits...)]) of circuits equal to the identity, over a gate
    set whose two-qubit gate is `two` ("cz" or "cx")."""
    def cx(a, b):
        return [("cx", a, b)] if two == "cx" else [("h", b), ("cz", a, b), ("h", b)]

    def cz(a, b):
        return [("cz", a, b)] if two == "cz" else [("h", b), ("cx", a, b), ("h", b)]

    cs = [("t", 0), ("t", 1)] + cx(0, 1) + [("tdg", 1)] + cx(0, 1)
    return [
        ("T0 CZ = CZ T0", [("t", 0)] + cz(0, 1) + [("tdg", 0)] + cz(0, 1)),
        ("CS^2 = CZ", cs + cs + cz(0, 1)),
        ("CX T1 CX commutes with T1",
         cx(0, 1) + [("t", 1)] + cx(0, 1) + [("t", 1)] + cx(0, 1) + [("tdg", 1)] + cx(0, 1) + [("tdg", 1)]),
        ("T0 commutes with CZ H1 T1 H1 CZ",
         [("t", 0)] + cz(0, 1) + [("h", 1), ("t", 1), ("h", 1)] + cz(0, 1)
         + [("tdg", 0)] + cz(0, 1) + [("h", 1), ("tdg", 1), ("h", 1)] + cz(0, 1)),
    ]


class Timeout(Exception):
    pass


def relations(sizes, folder, timeout):
    """Prints which relations derive from provers of the given sizes."""
    import signal

    from larkspan import Circ, Evaluator, Gate, IdentityProver, Instr, RawECCs

    def on_alarm(signum, frame):
        raise Timeout

    signal.signal(signal.SIGALRM, on_alarm)
    load1, load5, _ = os.getloadavg()
    print(f"load average {load1:.1f} (1 min), {load5:.1f} (5 min) on {os.cpu_count()} CPUs, "
          f"{os.environ.get('OMP_NUM_THREADS', 'all')} threads; each question within {timeout:.0f}s")
    head = (f"{'gate set':<12} {'size':>4} {'states':>8} {'asm':>4} {'build':>8} {'relation':<34} {'len':>3} "
            + " ".join(f"{f'-a {a}':>20}" for a, _ in RELATION_LIMITS))
    print(head)
    print("-" * len(head))
    for size in sizes:
        for two in ("cz", "cx"):
            names = ("h", "s", two, "t")
            label = ",".join(names)
            path = os.path.join(folder, f"2q-{'-'.join(names)}-s{size}.pc") if folder else None
            if path and os.path.exists(path):
                prover, build = IdentityProver.from_postcard(path), "(file)"
            else:
                null = os.open(os.devnull, os.O_WRONLY)
                saved_out, saved_err, err = os.dup(1), os.dup(2), sys.stderr
                os.dup2(null, 1)  # the search's progress lines
                os.dup2(null, 2)  # the build's progress bars
                try:
                    raw, _ = RawECCs.generate(Evaluator.from_seed(2, SEED), [Gate.from_name(g) for g in names], size)
                    eccs = raw.simplify()
                    t0 = time.perf_counter()
                    with open(os.devnull, "w") as quiet:
                        sys.stderr = quiet
                        prover = IdentityProver.build_from_eccs(eccs)
                finally:
                    os.dup2(saved_out, 1)
                    os.dup2(saved_err, 2)
                    sys.stderr = err
                    os.close(null)
                build = f"{time.perf_counter() - t0:.1f}s"
                if path:
                    prover.dump_postcard(path)
            counts = prover._counts()
            for name, gates in relation_circuits(two):
                circ = Circ([Instr(Gate.from_name(g), list(q)) for g, *q in gates])
                identity = circ.rotate_representative()
                cells = []
                for additional, count in RELATION_LIMITS:
                    t0 = time.perf_counter()
                    signal.alarm(int(timeout))
                    try:
                        answer = "proved" if prover.prove_identity(identity, additional, count) is None \
                            else "not derivable"
                    except Timeout:
                        answer = "timed out"
                    finally:
                        signal.alarm(0)
                    cells.append(f"{answer} {time.perf_counter() - t0:.1f}s")
                print(f"{label:<12} {size:>4} {counts[1]:>8} {counts[0]:>4} {build:>8} {name:<34} {len(circ):>3} "
                      + " ".join(f"{c:>20}" for c in cells), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=3, help="runs per thread count (best is kept)")
    ap.add_argument("--quick", action="store_true", help="the three smaller workloads only")
    ap.add_argument("--large", action="store_true", help="also the workloads that take minutes")
    ap.add_argument("--against", metavar="PKG", help="another build's package folder to compare with")
    ap.add_argument("--relations", type=int, nargs="+", metavar="SIZE",
                    help="the relation table for provers from 2-qubit Clifford+T classes of these sizes")
    ap.add_argument("--provers", metavar="DIR", help="--relations: where prover files are read from and saved")
    ap.add_argument("--timeout", type=float, default=600, help="--relations: seconds per question")
    ap.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        n, names, size, *keep = args.child
        child(int(n), names.split(","), int(size), *keep)
        return
    if args.relations:
        relations(args.relations, args.provers, args.timeout)
        return
    load1, load5, _ = os.getloadavg()
    print(f"load average {load1:.1f} (1 min), {load5:.1f} (5 min) on {os.cpu_count()} CPUs; "
          f"best of {args.repeat}, one- and two-thread runs interleaved"
          + (f"; 'before' is {args.against}" if args.against else ""))
    head = (f"{'workload':<22} {'ECCs':>5} {'ids':>6} {'asm':>4} {'states':>8} {'build 1T':>9} {'build 2T':>9} "
            f"{'CPU 1T':>8} {'ids/s 2T':>9} {'CPU/wall 2T':>11} {'export':>9} {'save':>7} {'load':>7} {'file':>9}")
    if args.against:
        head += f" {'before 1T':>10} {'before 2T':>10} {'before CPU':>10} {'CPU x':>6} same"
    print(head)
    print("-" * len(head))
    workloads = WORKLOADS[:3] if args.quick else WORKLOADS + (LARGE if args.large else [])
    for n, names, size in workloads:
        builds = [None] + ([args.against] if args.against else [])
        runs = {(b, t): [] for b in builds for t in (1, 2)}
        kept = {}
        with tempfile.TemporaryDirectory() as folder:
            for rep in range(args.repeat):
                for b in builds:
                    for threads in (1, 2):
                        keep = None
                        if rep == 0 and threads == 1:
                            keep = kept[b] = os.path.join(folder, f"{len(kept)}.pc")
                        runs[b, threads].append(measure(n, names, size, threads, b, keep))
            same = len({normalised_digest(path) for path in kept.values() if os.path.exists(path)}) == 1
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
            line += (f" {best(o1, 'build'):>9.2f}s {best(o2, 'build'):>9.2f}s {best(o1, 'cpu'):>9.2f}s "
                     f"{best(o1, 'cpu') / best(r1, 'cpu'):>6.2f} {'yes' if same else 'NO'}")
        print(line, flush=True)


if __name__ == "__main__":
    main()

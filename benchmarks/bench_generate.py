"""Throughput of RawECCs.generate: classes found, circuits evaluated, wall
time and circuits evaluated per second, on one thread and on all cores.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_generate.py [--repeat N] [--quick]
     PYTHONPATH=build-dev/pkg python3 benchmarks/bench_generate.py --scale [--sizes 4,5,6,7]
     PYTHONPATH=build-dev/pkg python3 benchmarks/bench_generate.py --params [--quick]
     PYTHONPATH=build-dev/pkg python3 benchmarks/bench_generate.py --compare OTHER_BUILD/pkg
         [--callgrind] [--cli-size 7] [--repeat N]

--compare measures this build ("after") and another ("before", e.g. an older
commit built with BUILD_DIR=/tmp/before dev/build.sh) back to back in one run:
per workload the classes, CPU nanoseconds per evaluated circuit of the
search on one thread, the search's wall time on one and on two threads and
the time of simplify_and_clear, with the load average at each timing (wall
times on a shared machine are noisy; CPU time is steadier). --callgrind adds
the instructions per evaluated circuit of the search on one thread under
valgrind's callgrind (deterministic), --cli-size N the CPU of a whole
command-line `generate -n 3 -g h,x,s,t,cx -s N -o out.pc` run (best of
--repeat, the builds taking turns) and whether both builds wrote the same file.

--params runs the Nam-style sets (h, x, cx and rz over two input parameters
and their pairwise sums, as `larkspan generate -g h,x,cx,rz --params 2
--sums`) on all cores: per workload the time of generate plus simplify, the
classes and members (all, and those with at least two members, which is what
Quartz counts), the time of the verification (ECCs.check: every member of
every class on a random state, symbolic classes at three further random angle
vectors), the CPU seconds of both (steadier than wall time on a busy
machine), and the wall and CPU time of the exact proof of every class for every
angle (ECCs.verify_exact; "unproven" counts the classes it did not prove).
--quick stops before 3 qubits at size 6.

--phases estimates the speedup on many cores from per-phase instruction
counts (callgrind, deterministic): it runs one seeded generate plus
simplify_and_clear (--qubits, --gates, --phases-size; 3 qubits, h,x,s,t,cx,
size 6) on PHASES_THREADS (4) threads under callgrind, one profile per thread
(on two threads the search files on one thread while the other evaluates,
which does not spread further; from three threads on it files in shards,
the run measured here), and splits
the instructions into the phases that every thread shares (the named
functions of PARALLEL_PHASES, summed over the threads, those of simplify
and sort only from the class count at which they use the work pool: P) and the rest, which
one thread runs while the others wait (serial: the instructions of generate
and simplify_and_clear on the calling thread outside those phases: S). Time
spent waiting (spin_until, libgomp) counts in neither. It also counts the
same run on one thread (T1: one thread files without shards, which costs a
little less). The estimate on p cores is T1 / (S + P / p) (Amdahl; it
assumes the parallel phases split evenly and cost the same per instruction
on every core, and takes S and P from the four-thread run: on more threads
the chunks are larger, so S only shrinks).

--scale follows one gate set (--qubits, --gates; 3 qubits, h,x,s,t,cx) up the
sizes and reports, per size, circuits per second on one and on two threads,
also per CPU second (what the machine gave the process: steadier than wall
time on a busy machine), the classes and the map's memory per class: the
resident set with the map alive minus the resident set before the search,
divided by the classes.

Each measurement runs in a fresh process whose OpenMP thread count is set
through OMP_NUM_THREADS (read once when the runtime loads). The search's
progress lines are sent to /dev/null. Times are the best of --repeat runs and
cover generate only (not simplify); classes are counted with simplify.
"""
import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

from _timing import child_figures

# (qubits, gates, max_size); the first five are the reference workloads. Most
# of them take a few milliseconds, less than a search needs before it starts
# its helper threads (some 8000 queued evaluations), so they stay on one
# thread; the larger ones show the parallel speedup.
WORKLOADS = [
    (1, ("h", "s", "t"), 6),
    (2, ("h", "s", "t", "cx"), 4),
    (3, ("h", "t", "cx"), 4),
    (3, ("h", "x", "s", "t", "cx"), 4),
    (4, ("h", "cx"), 4),
    (2, ("h", "s", "t", "cx"), 6),
    (3, ("h", "t", "cx"), 5),
    (3, ("h", "x", "s", "t", "cx"), 5),
    (4, ("h", "t", "cx"), 5),
    (2, ("h", "s", "t", "cx"), 7),
    (3, ("h", "x", "s", "t", "cx"), 6),
]


def child(n, names, size, repeat):
    """Runs one workload `repeat` times in this process; prints JSON on the original stdout."""
    out = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    from larkspan import Evaluator, Gate, RawECCs

    gates = [Gate.from_name(g) for g in names]
    best = None
    for _ in range(repeat):
        ev = Evaluator(n)
        t0 = time.perf_counter()
        raw, counters = RawECCs.generate(ev, gates, size)
        dt = time.perf_counter() - t0
        if best is None or dt < best[0]:
            best = (dt, counters, len(raw.simplify()))
    dt, counters, classes = best
    os.write(out, (json.dumps({"seconds": dt, "evaluated": counters[1], "classes": classes}) + "\n").encode())


PARAM_WORKLOADS = [(3, 3), (4, 3), (3, 4), (4, 4), (3, 5), (3, 6)]


def params_child(n, size):
    """One seeded Nam-style run; prints JSON on the original stdout."""
    out = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    from larkspan import Evaluator, RawECCs
    from larkspan.cli.common import parse_gates

    gates = parse_gates("h,x,cx,rz", 2, True)
    t0, c0 = time.perf_counter(), time.process_time()
    raw, counters = RawECCs.generate(Evaluator.from_seed(n, 1), gates, size)
    eccs = raw.simplify_and_clear()
    generate, generate_cpu = time.perf_counter() - t0, time.process_time() - c0
    multi = eccs.filter_single()
    t0, c0 = time.perf_counter(), time.process_time()
    failing = len(eccs.check())
    verify, verify_cpu = time.perf_counter() - t0, time.process_time() - c0
    t0, c0 = time.perf_counter(), time.process_time()
    unproven = len(eccs.verify_exact())
    exact, exact_cpu = time.perf_counter() - t0, time.process_time() - c0
    members = sum(len(e.circuits()) for e in multi.to_list())
    os.write(out, (json.dumps({"generate": generate, "verify": verify, "cpu": generate_cpu + verify_cpu,
                               "exact": exact, "exact_cpu": exact_cpu, "unproven": unproven,
                               "evaluated": counters[1],
                               "classes": len(eccs), "multi": len(multi), "multi_members": members,
                               "failing": failing}) + "\n").encode())


def params_bench(quick):
    load = os.getloadavg()
    print(f"Nam-style sets: h,x,cx,rz over p0, p1, p0+p0, p0+p1, p1+p1 (adjoints added), evaluator seed 1, "
          f"{os.cpu_count()} cores, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    header = (f"{'qubits':>6} {'size':>4} {'evaluated':>10} {'classes':>8} {'>=2 cls':>8} {'members':>8} "
              f"{'generate s':>10} {'verify s':>9} {'total s':>8} {'CPU s':>7} {'failing':>7} "
              f"{'exact s':>8} {'exact CPU':>9} {'unproven':>8}")
    print(header)
    print("-" * len(header))
    for n, size in PARAM_WORKLOADS[:-1] if quick else PARAM_WORKLOADS:
        cmd = [sys.executable, __file__, "--params-child", str(n), str(size)]
        r = json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines()[-1])
        print(f"{n:>6} {size:>4} {r['evaluated']:>10} {r['classes']:>8} {r['multi']:>8} {r['multi_members']:>8} "
              f"{r['generate']:>10.3f} {r['verify']:>9.3f} {r['generate'] + r['verify']:>8.3f} {r['cpu']:>7.3f} "
              f"{r['failing']:>7} {r['exact']:>8.3f} {r['exact_cpu']:>9.3f} {r['unproven']:>8}", flush=True)


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def scale_child(n, names, size):
    """One seeded search; prints JSON (times, counts, resident bytes of the map) on the original stdout."""
    out = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    from larkspan import Evaluator, Gate, RawECCs

    gates = [Gate.from_name(g) for g in names]
    ev = Evaluator.from_seed(n, 1)
    before = _rss()
    t0, c0 = time.perf_counter(), time.process_time()
    raw, counters = RawECCs.generate(ev, gates, size)
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    map_bytes = _rss() - before
    classes = len(raw.simplify_and_clear())
    os.write(out, (json.dumps({"seconds": wall, "cpu": cpu, "evaluated": counters[1], "classes": classes,
                               "map_bytes": map_bytes}) + "\n").encode())


def scale(n, names, sizes):
    header = (f"{'size':>4} {'classes':>10} {'evaluated':>11} {'1 thr circ/s':>12} {'per CPU s':>10} "
              f"{'2 thr circ/s':>12} {'per CPU s':>10} {'map MB':>8} {'B/class':>8}")
    print(f"{n} qubits, gates {','.join(names)}, evaluator seed 1")
    print(header)
    print("-" * len(header))
    for size in sizes:
        runs = {}
        for threads in (1, 2):
            env = dict(os.environ, OMP_NUM_THREADS=str(threads))
            cmd = [sys.executable, __file__, "--scale-child", str(n), ",".join(names), str(size)]
            res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
            runs[threads] = json.loads(res.stdout.strip().splitlines()[-1])
        one, two = runs[1], runs[2]
        print(f"{size:>4} {one['classes']:>10} {one['evaluated']:>11} "
              f"{one['evaluated'] / one['seconds']:>12.0f} {one['evaluated'] / one['cpu']:>10.0f} "
              f"{two['evaluated'] / two['seconds']:>12.0f} {two['evaluated'] / two['cpu']:>10.0f} "
              f"{one['map_bytes'] / 1e6:>8.1f} {one['map_bytes'] / one['classes']:>8.1f}", flush=True)


# --compare: the workloads timed before and after (the reference workloads,
# then larger ones, above 0.1 s on one thread, for the two-thread speedup),
# and those also counted under callgrind (deterministic instruction counts;
# about 50x slower).
COMPARE_WORKLOADS = [
    (2, ("h", "s", "t", "cx"), 6),
    (3, ("h", "t", "cx"), 5),
    (3, ("h", "x", "s", "t", "cx"), 5),
    (4, ("h", "t", "cx"), 5),
    (3, ("h", "x", "s", "t", "cx"), 6),
    (2, ("h", "s", "t", "cx"), 9),
    (3, ("h", "t", "cx"), 7),
    (4, ("h", "t", "cx"), 6),
]
CALLGRIND_WORKLOADS = [(3, ("h", "x", "s", "t", "cx"), 4), (3, ("h", "x", "s", "t", "cx"), 5)]


# The functions whose work all threads share (search, then simplify and
# sort), each with the classes from which it runs on the work pool (below
# that it runs on one thread and counts as serial); everything else in
# generate and simplify_and_clear runs on one thread.
PARALLEL_PHASES = [
    ("evaluate blocks", "::evaluate_block(", 0),
    ("file shards", "::file_shard(", 0),
    ("count blocks", "::count_blocks(", 0),
    ("write blocks", "::write_blocks(", 0),
    ("join shards", "::join_piece(", 0),
    ("release shards", "::release_shard(", 0),
    ("simplify classes", "::simplify_into(", 8192),
    ("sort keys", "::make_key(", 65536),
    ("sort runs", "::sort_run<", 65536),
    ("merge runs", "::merge_piece<", 65536),
    ("gather classes", "::gather_into_keys(", 65536),
    ("move classes back", "::move_back_from_keys(", 65536),
]
SERIAL_ROOTS = ["larkspan::RawECCs::generate(", "larkspan::RawECCs::simplify_and_clear("]
# Threads of the --phases run: enough that the search files in shards.
PHASES_THREADS = 4
WAITING = ["::spin_until<"]


def _annotate(path, inclusive):
    """{function: instructions} of one callgrind profile."""
    import re
    cmd = ["callgrind_annotate", "--threshold=100", f"--inclusive={'yes' if inclusive else 'no'}", path]
    text = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$", line)
        if m:
            costs[m.group(2)] = costs.get(m.group(2), 0) + int(m.group(1).replace(",", ""))
    return costs


def _sum(costs, pattern):
    return sum(v for k, v in costs.items() if pattern in k)


def phases(n, names, size):
    """The per-phase instruction counts of a sharded run and the speedup estimate."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        env = dict(os.environ, OMP_NUM_THREADS=str(PHASES_THREADS))
        cmd = ["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}",
               sys.executable, __file__, "--compare-child", str(n), ",".join(names), str(size)]
        res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
        figures = json.loads(res.stdout.strip().splitlines()[-1])
        evaluated, classes = figures["evaluated"], figures["classes"]
        files = sorted(f for f in os.listdir(d) if f.startswith("cg.out-"))
        profiles = [(_annotate(os.path.join(d, f), True), _annotate(os.path.join(d, f), False)) for f in files]
    shared = [(label, pat) for label, pat, least in PARALLEL_PHASES if classes >= least]
    par = {label: sum(_sum(inc, pat) for inc, _ in profiles) for label, pat in shared}
    waiting = sum(_sum(inc, pat) for inc, _ in profiles for pat in WAITING)
    waiting += sum(v for _, exc in profiles for k, v in exc.items() if "libgomp" in k)
    main_inc, main_exc = profiles[0]
    main_total = sum(_sum(main_inc, root) for root in SERIAL_ROOTS)
    main_par = sum(_sum(main_inc, pat) for _, pat in shared)
    main_wait = sum(_sum(main_inc, pat) for pat in WAITING) + sum(
        v for k, v in main_exc.items() if "libgomp" in k)
    serial = main_total - main_par - main_wait
    parallel = sum(par.values())
    total = serial + parallel
    one = _callgrind_total(n, names, size)
    print(f"{n} qubits, gates {','.join(names)}, size {size}, evaluator seed 7: instructions of generate + "
          f"simplify_and_clear on {PHASES_THREADS} threads (callgrind, filing in shards), "
          f"{evaluated} circuits evaluated")
    for label, _ in shared:
        print(f"  parallel {label:<17} {par[label]:>15,} ({par[label] / total:6.2%})")
    for label, _, _ in PARALLEL_PHASES:
        if label not in par:
            print(f"  ({label}: on one thread at this size, counted as serial)")
    print(f"  parallel, in all          {parallel:>15,} ({parallel / total:6.2%})")
    print(f"  serial (the rest)         {serial:>15,} ({serial / total:6.2%})")
    print(f"  waiting (not counted)     {waiting:>15,}")
    print(f"  one-thread run (T1)       {one:>15,} (the sharded filing costs {total / one - 1:.1%} more)")
    print("estimated speedup on p cores over the one-thread run = T1 / (S + P / p)")
    print("  (and over this run's own work on one core, T / (S + P / p), T = S + P):")
    for p in (8, 32):
        print(f"  {p:>2} cores: {one / (serial + parallel / p):5.1f}x ({total / (serial + parallel / p):5.1f}x)")


def _callgrind_total(n, names, size):
    """Instructions of generate + simplify_and_clear on one thread (callgrind)."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        env = dict(os.environ, OMP_NUM_THREADS="1")
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
               "--toggle-collect=larkspan::RawECCs::generate(*",
               "--toggle-collect=larkspan::RawECCs::simplify_and_clear(*", sys.executable, __file__,
               "--compare-child", str(n), ",".join(names), str(size)]
        subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    raise RuntimeError("callgrind wrote no total")


def compare_child(n, names, size):
    """One seeded generate and simplify_and_clear; JSON with wall and CPU times of each phase."""
    out = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    from larkspan import Evaluator, Gate, RawECCs

    gates = [Gate.from_name(g) for g in names]
    ev = Evaluator.from_seed(n, 7)
    t0, c0 = time.perf_counter(), time.process_time()
    raw, counters = RawECCs.generate(ev, gates, size)
    t1, c1 = time.perf_counter(), time.process_time()
    eccs = raw.simplify_and_clear()
    t2, c2 = time.perf_counter(), time.process_time()
    os.write(out, (json.dumps({"search": t1 - t0, "search_cpu": c1 - c0, "simplify": t2 - t1,
                               "simplify_cpu": c2 - c1, "evaluated": counters[1], "classes": len(eccs)})
                   + "\n").encode())


def _run_child(pkg, args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), PYTHONPATH=pkg)
    res = subprocess.run([sys.executable, __file__, *args], env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def _load():
    return "{:.1f}".format(os.getloadavg()[0])


def _callgrind(pkg, n, names, size):
    """Instructions of RawECCs::generate (search only) on one thread, per evaluated circuit."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=pkg)
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--collect-atstart=no",
               "--toggle-collect=larkspan::RawECCs::generate(*", sys.executable, __file__, "--compare-child",
               str(n), ",".join(names), str(size)]
        res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
        evaluated = json.loads(res.stdout.strip().splitlines()[-1])["evaluated"]
        total = None
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        return total / evaluated


def _cli_cpu(pkg, size):
    """CPU seconds (user + system) of a whole `generate -n 3 -g h,x,s,t,cx -s SIZE` run on one thread."""
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=pkg)
        # The default format (compact binary): its bytes are the same for every build.
        cmd = [sys.executable, "-m", "larkspan", "generate", "-n", "3", "-g", "h,x,s,t,cx", "-s", str(size),
               "--seed", "7", "-q", "-o", os.path.join(d, "out.pc")]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        subprocess.run(cmd, env=env, capture_output=True, check=True)
        wall = time.perf_counter() - t0
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        with open(os.path.join(d, "out.pc"), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:12]
        return cpu, wall, digest


def compare(before, after, callgrind, cli_size, repeat):
    """Before and after in one run: each figure measured for both packages back to back."""
    builds = (("before", before), ("after", after))
    print(f"{os.cpu_count()} cores; before = {before}, after = {after}; evaluator seed 7; "
          f"load average (1 min) given with each timing")
    if callgrind:
        print("\ninstructions per evaluated circuit (callgrind, 1 thread, search only)")
        for n, names, size in CALLGRIND_WORKLOADS:
            figures = [_callgrind(pkg, n, names, size) for _, pkg in builds]
            print(f"  {n}q {','.join(names)} size {size}: before {figures[0]:,.0f}, after {figures[1]:,.0f} "
                  f"({figures[1] / figures[0]:.0%})", flush=True)
    header = (f"{'workload':<24} {'build':<6} {'classes':>7} {'evaluated':>9} {'CPU ns/circ':>11} "
              f"{'1 thr s':>8} {'2 thr s':>8} {'x':>5} {'simplify s':>10} {'load':>5}")
    print("\n" + header)
    print("-" * len(header))
    for n, names, size in COMPARE_WORKLOADS:
        args = ["--compare-child", str(n), ",".join(names), str(size)]
        for label, pkg in builds:
            one = min((_run_child(pkg, args, 1) for _ in range(repeat)), key=lambda r: r["search"])
            load = _load()
            two = min((_run_child(pkg, args, 2) for _ in range(repeat)), key=lambda r: r["search"])
            name = f"{n}q {','.join(names)} s{size}"
            print(f"{name:<24} {label:<6} {one['classes']:>7} {one['evaluated']:>9} "
                  f"{1e9 * one['search_cpu'] / one['evaluated']:>11.0f} {one['search']:>8.3f} {two['search']:>8.3f} "
                  f"{one['search'] / two['search']:>5.2f} {one['simplify']:>10.3f} {load:>5}", flush=True)
    if cli_size:
        print(f"\nwhole `generate -n 3 -g h,x,s,t,cx -s {cli_size} --seed 7 -o out.pc`, 1 thread, best of "
              f"{repeat} (the builds taking turns, so that both see the same load)")
        tries = {label: [] for label, _ in builds}
        for _ in range(repeat):
            for label, pkg in builds:
                tries[label].append((*_cli_cpu(pkg, cli_size), _load()))
        runs = {}
        for label, _ in builds:
            runs[label] = min(tries[label], key=lambda r: r[0])
            cpu, wall, digest, load = runs[label]
            print(f"  {label:<6} CPU {cpu:.2f} s, wall {wall:.2f} s, load {load}, output sha256 {digest}",
                  flush=True)
        print(f"  after/before CPU: {runs['after'][0] / runs['before'][0]:.0%}; outputs "
              f"{'identical' if runs['after'][2] == runs['before'][2] else 'DIFFER'}")


def measure(n, names, size, threads, repeat):
    return child_figures(__file__, n, names, size, threads, repeat)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--quick", action="store_true", help="only the five reference workloads")
    p.add_argument("--scale", action="store_true", help="one gate set up the sizes, with memory per class")
    p.add_argument("--qubits", type=int, default=3, help="--scale, --phases: qubit count (3)")
    p.add_argument("--gates", default="h,x,s,t,cx", help="--scale, --phases: gate names (h,x,s,t,cx)")
    p.add_argument("--sizes", default="4,5,6,7", help="--scale: comma-separated sizes (4,5,6,7)")
    p.add_argument("--params", action="store_true", help="the Nam-style symbolic sets, with verification")
    p.add_argument("--compare", metavar="BEFORE_PKG",
                   help="before/after in one run: BEFORE_PKG is the package directory of the other build "
                        "(e.g. a build of an older commit: BUILD_DIR=/tmp/before dev/build.sh, then "
                        "/tmp/before/pkg); 'after' is the package on PYTHONPATH")
    p.add_argument("--callgrind", action="store_true", help="--compare: also instructions per circuit")
    p.add_argument("--cli-size", type=int, default=0,
                   help="--compare: also the CPU of a whole command-line generate of this size (e.g. 7)")
    p.add_argument("--phases", action="store_true",
                   help="per-phase instructions of a sharded run and the speedup estimate on 8 and 32 cores")
    p.add_argument("--phases-size", type=int, default=6, help="--phases: the size (6)")
    p.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    p.add_argument("--compare-child", nargs=3, help=argparse.SUPPRESS)
    p.add_argument("--params-child", nargs=2, help=argparse.SUPPRESS)
    p.add_argument("--scale-child", nargs=3, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.child:
        n, names, size, repeat = a.child
        child(int(n), names.split(","), int(size), int(repeat))
        return
    if a.compare_child:
        n, names, size = a.compare_child
        compare_child(int(n), names.split(","), int(size))
        return
    if a.compare:
        import larkspan
        after = os.path.dirname(os.path.dirname(os.path.abspath(larkspan.__file__)))
        compare(os.path.abspath(a.compare), after, a.callgrind, a.cli_size, a.repeat)
        return
    if a.phases:
        phases(a.qubits, a.gates.split(","), a.phases_size)
        return
    if a.params_child:
        params_child(*map(int, a.params_child))
        return
    if a.params:
        params_bench(a.quick)
        return
    if a.scale_child:
        n, names, size = a.scale_child
        scale_child(int(n), names.split(","), int(size))
        return
    if a.scale:
        scale(a.qubits, a.gates.split(","), [int(s) for s in a.sizes.split(",")])
        return
    cores = os.cpu_count() or 1
    header = (f"{'qubits':>6} {'gates':<14} {'size':>4} {'classes':>8} {'evaluated':>10} "
              f"{'1 thread s':>10} {'circ/s':>10} {f'{cores} threads s':>11} {'circ/s':>10} {'speedup':>7}")
    print(header)
    print("-" * len(header))
    for n, names, size in WORKLOADS[:5] if a.quick else WORKLOADS:
        one = measure(n, names, size, 1, a.repeat)
        all_ = measure(n, names, size, cores, a.repeat)
        rate1 = one["evaluated"] / one["seconds"]
        rate_all = all_["evaluated"] / all_["seconds"]
        print(f"{n:>6} {','.join(names):<14} {size:>4} {one['classes']:>8} {one['evaluated']:>10} "
              f"{one['seconds']:>10.4f} {rate1:>10.0f} {all_['seconds']:>11.4f} {rate_all:>10.0f} "
              f"{one['seconds'] / all_['seconds']:>6.2f}x", flush=True)


if __name__ == "__main__":
    main()

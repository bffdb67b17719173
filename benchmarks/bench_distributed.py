"""The sharded search on a local Ray instance against the one-process search.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_distributed.py [--sizes 5,6] [--shards 1,2,4]
                                                                       [--qubits 3] [--gates h,x,s,t,cx]

Starts one local Ray instance with 2 CPUs (its start-up time is printed
apart and not counted). For every size: the one-process search (generate and
simplify) in fresh processes on 1 and 2 OpenMP threads, saving its file; then
the sharded search with every shard count, which must save the identical
file. Reports wall times and their ratio to the 2-thread run, per level the
frontier, the bytes moved (frontier rows to the tasks and to every shard,
records from the tasks to the shards, openers back to the driver) and the
level time, and the peak resident memory of the driver (cumulative over the
runs of this process) and of each shard. The same seed everywhere.

Machine load changes wall times a lot; the sharded runs and the one-process
runs of one size follow one another, and the script says the machine's load.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

SEED = 20261212


def one_process(nqubits, gates, size, threads, path):
    """generate + simplify + save in a fresh process on `threads` threads: seconds."""
    code = f"""
import os, sys, time, json
out = os.dup(1); os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
from larkspan import Evaluator, Gate, RawECCs
gates = [Gate.from_name(g) for g in {list(gates)!r}]
t0 = time.perf_counter()
raw, counters = RawECCs.generate(Evaluator.from_seed({nqubits}, {SEED}), gates, {size})
t1 = time.perf_counter()
eccs = raw.simplify_and_clear()
t2 = time.perf_counter()
eccs.dump_postcard({path!r})
os.write(out, json.dumps([t1 - t0, t2 - t0, len(eccs), counters[1]]).encode())
"""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def mib(n):
    return f"{n / 2**20:.1f} MiB"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, default=3)
    ap.add_argument("--gates", default="h,x,s,t,cx")
    ap.add_argument("--sizes", default="5,6")
    ap.add_argument("--shards", default="1,2,4")
    args = ap.parse_args()
    gates = args.gates.split(",")
    import ray

    from larkspan import distributed

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores (times are noisy when it is high)")
    t0 = time.perf_counter()
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    print(f"local Ray instance started in {time.perf_counter() - t0:.1f} s (not counted below)")
    with tempfile.TemporaryDirectory() as tmp:
        for size in map(int, args.sizes.split(",")):
            ref = os.path.join(tmp, f"one-{size}.pc")
            s1, s1_all, classes, evaluated = one_process(args.qubits, gates, size, 1, ref)
            s2, s2_all, _, _ = one_process(args.qubits, gates, size, 2, ref)
            print(f"\n{args.qubits} qubits, {args.gates}, size {size}: {classes} classes, {evaluated} evaluated")
            print(f"  one process: 1 thread {s1:.2f} s search, {s1_all:.2f} s with simplify; "
                  f"2 threads {s2:.2f} s, {s2_all:.2f} s")
            with open(ref, "rb") as f:
                expected = f.read()
            for shards in map(int, args.shards.split(",")):
                out = os.path.join(tmp, f"ray-{size}-{shards}.pc")
                report = distributed.SearchReport()
                t = time.perf_counter()
                distributed.generate(args.qubits, gates, size, SEED, shards=shards, output=out, report=report)
                dt = time.perf_counter() - t
                with open(out, "rb") as f:
                    same = f.read() == expected
                print(f"  ray, {shards} shard(s): {dt:.2f} s = {dt / s2_all:.2f}x the 2-thread run; "
                      f"file {'identical' if same else 'DIFFERENT'}; driver peak {mib(report.driver_peak_rss)}, "
                      f"shards peak {', '.join(mib(r) for r in report.shard_peak_rss)}; "
                      f"result {mib(report.bytes_result)}")
                levels = sum(lv["seconds"] for lv in report.levels)
                print(f"    shards start {report.seconds_start:.2f} s, levels {levels:.2f} s, "
                      f"simplify + fetch + merge {report.seconds_result:.2f} s")
                for lv in report.levels:
                    moved = lv["bytes_rows"] + lv["bytes_records"] + lv["bytes_opened"]
                    print(f"    level {lv['size']}: {lv['frontier']:>7} circuits, rows {lv['bytes_rows']:>9} B, "
                          f"records {lv['bytes_records']:>10} B, openers {lv['bytes_opened']:>8} B, "
                          f"moved {mib(moved)}, {lv['seconds']:.2f} s, {lv['classes']} classes")
                if not same:
                    sys.exit("the sharded search saved a different file")
    ray.shutdown()


if __name__ == "__main__":
    main()

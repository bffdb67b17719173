"""Shared timing helpers of the benchmark scripts."""
import json
import os
import subprocess
import sys
import time


def rate(fn, items, min_time=0.5):
    """Calls fn on every item, round after round, for at least min_time
    seconds; returns calls per second."""
    calls, start = 0, time.perf_counter()
    while True:
        for it in items:
            fn(it)
        calls += len(items)
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return calls / elapsed


def child_figures(script, n, names, size, threads, repeat):
    """Runs `script --child n names size repeat` on `threads` threads and
    returns the JSON figures it prints last: every measurement in a fresh
    process, so that one workload's memory and caches do not touch the next."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = [sys.executable, script, "--child", str(n), ",".join(names), str(size), str(repeat)]
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])

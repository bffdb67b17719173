"""Start-up cost of the command line: the CPU time of a tiny run,
`larkspan generate -n 2 -g h,cx -s 3 -q`, against a bare interpreter
(`python3 -c pass`), both started the same way (the console script's own
import line, `from larkspan.cli import main`).

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_startup.py [--runs N]

Each figure is the median over --runs runs of the child's user+system CPU
time (from wait4), which other processes on a busy machine disturb much less
than wall time; the two commands alternate so that load hits both alike.
The difference is what the command line costs before and around its work.
Compiled modules are cached (in a temporary folder), as after `pip install`.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

TINY = ["generate", "-n", "2", "-g", "h,cx", "-s", "3", "-q"]


def cpu_ms(argv, env):
    """User+system CPU milliseconds of one run of argv (output discarded)."""
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{argv} failed with status {child.returncode}")
    return (usage.ru_utime + usage.ru_stime) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=30)
    args = ap.parse_args()
    bare = [sys.executable, "-c", "pass"]
    tiny = [sys.executable, "-c", f"import sys; from larkspan.cli import main; sys.exit(main({TINY!r}))"]
    with tempfile.TemporaryDirectory() as cache:
        # Compiled modules are cached, as pip's install compiles them; not beside
        # the sources, which may be a development tree.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        env["PYTHONPYCACHEPREFIX"] = cache
        cpu_ms(tiny, env)  # warm the page cache and the bytecode cache
        bare_ms, tiny_ms = [], []
        for _ in range(args.runs):
            bare_ms.append(cpu_ms(bare, env))
            tiny_ms.append(cpu_ms(tiny, env))
    b, t = statistics.median(bare_ms), statistics.median(tiny_ms)
    print(f"load average {os.getloadavg()[0]:.2f}, {args.runs} runs each, median CPU time (user+system)")
    print(f"bare interpreter:         {b:6.1f} ms")
    print(f"larkspan {' '.join(TINY)}: {t:6.1f} ms")
    print(f"difference:               {t - b:6.1f} ms")


if __name__ == "__main__":
    main()

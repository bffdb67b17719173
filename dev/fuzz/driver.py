"""The fuzzers' driver: worker subprocesses (a dead worker is a crash,
reported with the seed that re-runs it), the weighted operation loop of one
worker, and the summary. The exit status is 1 on any crash or finding."""
import argparse
import collections
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import warnings

from reference import cpython_siphash13, python_hash, siphash13

from . import (argument, circ, context, eccs, evaluator, files, from_python, gate, identity_circ, instr, instruction,
               misuse, prover, search, state_vec)
from .context import Ctx

# Every class module feeds the pools, hostile arguments, probes and known
# messages of both suites; a suite chooses the operations it runs.
MODULES = [context, gate, instr, argument, instruction, state_vec, evaluator, circ, identity_circ, from_python,
           search, eccs, prover]
SUITES = {
    "api": [gate.OPS, instr.OPS, argument.OPS, instruction.OPS, state_vec.OPS, evaluator.OPS,
            [(4, misuse.value_classes)]],
    "circuits": [circ.OPS, identity_circ.OPS, from_python.OPS, search.OPS, eccs.OPS, files.OPS, prover.OPS,
                 [(2, misuse.circuit_classes)]],
}
THREADS = 3


def run_op(ctx, op):
    """Runs one operation; whatever escapes it is recorded as a finding."""
    try:
        op(ctx)
    except RecursionError:
        pass
    except Exception as e:
        # A failure in the fuzzer's own checks of a result (for example
        # a result that breaks the reference code) is a finding too.
        ctx.finding(f"check failed in {op.__module__}.{op.__name__}", "".join(traceback.format_exception(e))[-1500:])
    except BaseException as e:
        if type(e).__name__ != "FatalError":
            raise
        ctx.finding(f"fatal error escaped in {op.__module__}.{op.__name__}", repr(e))


class Sink:
    """Native progress lines go to file descriptor 1: it is sent to a temporary
    file, truncated before each search and read after it; the worker's RESULT
    line goes to the real one."""

    def __enter__(self):
        sys.__stdout__.flush()
        self.real = os.dup(1)
        fd, self.path = tempfile.mkstemp(prefix="larkspan_fuzz_")
        os.dup2(fd, 1)
        os.close(fd)
        return self

    def __exit__(self, *exc):
        sys.stdout = sys.__stdout__  # a search's thread may have left its replacement behind
        sys.stdout.flush()
        os.dup2(self.real, 1)
        os.close(self.real)
        os.unlink(self.path)

    def reset(self):
        sys.__stdout__.flush()
        os.ftruncate(1, 0)
        os.lseek(1, 0, os.SEEK_SET)

    def getvalue(self):
        with open(self.path) as f:
            return f.read()


def worker(suite, seed, iterations, seconds, trace, threads):
    warnings.simplefilter("ignore")
    ctx = Ctx(random.Random(seed), MODULES, trace, threads)
    weights, ops = zip(*[entry for table in SUITES[suite] for entry in table])
    deadline = time.time() + seconds
    t0 = time.time()

    def loop(local):
        for _ in range(iterations):
            run_op(local, local.rng.choices(ops, weights)[0])
            if time.time() > deadline:
                break

    with Sink() as ctx.sink, tempfile.TemporaryDirectory(prefix="larkspan_fuzz_") as ctx.folder:
        if threads:
            sys.setswitchinterval(1e-5)
            ts = [threading.Thread(target=loop, args=(ctx.fork(random.Random(seed * 31 + t)),))
                  for t in range(THREADS)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            for o in ctx.svs + ctx.args + ctx.instructions + ctx.evs + ctx.instrs + ctx.circs + ctx.idents:
                ctx.probe(o, "after threads")
        else:
            loop(ctx)
    rss_kb = int(open("/proc/self/status").read().split("VmRSS:")[1].split()[0])
    outcomes = collections.Counter()
    for k, v in ctx.stats.items():
        if ":" in k:
            outcomes[k.rsplit(":", 1)[1]] += v
    out = {"seed": seed, "seconds": round(time.time() - t0, 1), "calls": ctx.stats["calls"],
           "numpy": ctx.stats["numpy checks"], "lucky": ctx.stats["lucky identity acceptances"],
           "findings": ctx.findings, "nested": dict(ctx.nested), "rss_mb": rss_kb // 1024,
           "outcomes": dict(outcomes), "members": sorted({k.rsplit(":", 1)[0] for k in ctx.stats if ":" in k}),
           "fatal": dict(ctx.fatal_msgs.most_common(40))}
    print("RESULT " + json.dumps(out), flush=True)


# ---------------------------------------------------------------- the driver

def self_test():
    """The SipHash reference against CPython's own."""
    data = [bytes(range(n)) for n in range(1, 20)]
    assert [python_hash(siphash13(d)) for d in data] == cpython_siphash13(data), "SipHash reference broken"


def parse_arguments(doc):
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=90, help="total wall time budget")
    ap.add_argument("--workers", type=int, default=2, help="subprocesses at a time")
    ap.add_argument("--chunk", type=float, default=15, help="seconds per worker process")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--threads", action="store_true",
                    help=f"run every third worker process with {THREADS} Python threads sharing the objects")
    ap.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--thread-mode", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--iterations", type=int, default=10**9)
    ap.add_argument("--trace", action="store_true", help="print every call before making it (with --worker)")
    return ap.parse_args()


def read_all(f):
    f.seek(0)
    with f:
        return f.read()


def drive(a, script):
    """Runs worker subprocesses of `script` until the time budget is spent
    and prints the summary; returns the exit status."""
    self_test()
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(2**31)
    deadline = time.time() + a.seconds
    running, results, crashes = [], [], []
    k = 0
    while time.time() < deadline or running:
        while len(running) < a.workers and time.time() < deadline:
            extra = ["--thread-mode"] if a.threads and k % 3 == 2 else []
            budget = max(1.0, min(a.chunk, deadline - time.time()))
            cmd = [sys.executable, "-X", "faulthandler", script, "--worker", str(seed + k), "--seconds", str(budget)]
            # Output goes to files: a worker with many findings would fill a pipe and stall.
            files = tempfile.TemporaryFile("w+"), tempfile.TemporaryFile("w+")
            p = subprocess.Popen(cmd + extra, stdout=files[0], stderr=files[1], text=True)
            running.append((p, seed + k, extra, time.time(), files))
            k += 1
        time.sleep(0.2)
        for item in list(running):
            p, s, extra, started, files = item
            if p.poll() is None:
                if time.time() - started > a.chunk * 4 + 60:
                    p.kill()
                continue
            running.remove(item)
            out, err = map(read_all, files)
            line = next((ln for ln in out.splitlines() if ln.startswith("RESULT ")), None)
            if p.returncode != 0 or line is None:
                crashes.append({"seed": s, "extra": extra})
                print(f"CRASH seed={s} {' '.join(extra)} rc={p.returncode}\n{err[-4000:]}", flush=True)
                continue
            r = json.loads(line[7:])
            results.append(r)
            for f in r["findings"]:
                print(f"[seed {s}] {f}", flush=True)
    summary(a, script, results, crashes, seed)
    return 1 if crashes or any(r["findings"] for r in results) else 0


def summary(a, script, results, crashes, seed):
    total = collections.defaultdict(collections.Counter)
    for r in results:
        for key in ("outcomes", "fatal", "nested"):
            total[key].update(r[key])
    calls = sum(r["calls"] for r in results)
    members = set().union(*(r["members"] for r in results)) if results else set()
    print(f"\nworker processes: {len(results)} finished, {len(crashes)} crashed; first seed {seed}")
    print(f"member calls: {calls} ({calls / max(1e-9, a.seconds):.0f}/s wall) over {len(members)} members, "
          f"NumPy cross-checks: {sum(r['numpy'] for r in results)} (non-identities let through by the randomized "
          f"check: {sum(r['lucky'] for r in results)}), max RSS of a worker: "
          f"{max((r['rss_mb'] for r in results), default=0)} MiB")
    print("outcomes:", dict(total["outcomes"].most_common()))
    print("re-entrant calls made during conversions:", dict(total["nested"].most_common(12)))
    print("fatal errors by message:")
    for m, c in total["fatal"].most_common(30):
        print(f"  {c:7d}  {m!r}")
    kinds = sorted({f.split(":")[0] for r in results for f in r["findings"]})
    print(f"findings: {sum(len(r['findings']) for r in results)} {kinds}")
    for c in crashes:
        print(f"re-run to locate: {sys.executable} {script} --worker {c['seed']} --seconds {a.chunk} --trace "
              + " ".join(c["extra"]))


def main(suite, doc, script):
    a = parse_arguments(doc)
    if a.worker is not None:
        worker(suite, a.worker, a.iterations, a.seconds, a.trace, a.thread_mode)
        return 0
    return drive(a, os.path.abspath(script))

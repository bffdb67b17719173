"""Speed of the collection files: writing and reading the compact binary
format, writing and reading Quartz JSON, against Python's own json.dumps
and json.loads of the same document as the baselines a user could write.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_files.py [--quick] [--rounds N] [--dir DIR]

The collection is that of 3 qubits, gates h,x,s,t,cx, size 6 (about 300,000
classes; --quick: size 5). Each figure is the best of --rounds rounds, and
the native writer and the baseline alternate within every round, so that
load from other processes hits both alike. Native writes include syncing the
file to disk and renaming it over the target (the atomic replacement); the
plain json.dumps baseline only builds the string, the second baseline also
writes and syncs it. Wall time suffers from other processes on a busy
machine; the CPU time of this process (the work is single-threaded) much
less, so both are shown.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time


def timed(fn):
    """(wall seconds, CPU seconds of this process) of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def generate(size):
    from larkspan import Evaluator, Gate, RawECCs

    gates = [Gate.from_name(g) for g in ("h", "x", "s", "t", "cx")]
    sys.stdout.flush()
    saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)  # the search's progress lines
    try:
        raw, _ = RawECCs.generate(Evaluator(3), gates, size)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)
    return raw.simplify()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="size 5 instead of 6")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dir", default=None, help="folder for the files (default: a fresh temporary one)")
    args = ap.parse_args()

    from larkspan import ECCs

    size = 5 if args.quick else 6
    start = time.perf_counter()
    eccs = generate(size)
    nclasses, nmulti = len(eccs), len(eccs.filter_single())
    print(f"collection: 3 qubits, h,x,s,t,cx, size {size}: {nclasses} classes, {nmulti} with >= 2 members "
          f"(generated in {time.perf_counter() - start:.1f} s)")

    folder = args.dir or tempfile.mkdtemp(prefix="bench_files-")
    pc, js, base = (os.path.join(folder, name) for name in ("eccs.pc", "eccs.json", "baseline.json"))
    try:
        eccs.dump_postcard(pc)
        eccs.dump_quartz(js)
        doc = json.loads(open(js, encoding="utf-8").read())  # the equivalent Python structure

        def dumps():
            return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)

        def dumps_and_write():
            text = dumps()
            with open(base, "w", encoding="utf-8") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())

        assert dumps() == open(js, encoding="utf-8").read(), "the baseline must produce the same document"

        work = {
            "pc_w": lambda: eccs.dump_postcard(pc),
            "js_w": lambda: eccs.dump_quartz(js),
            "dumps": dumps,
            "dumps_w": dumps_and_write,
            "pc_r": lambda: ECCs.from_postcard(pc),
            "js_r": lambda: json.loads(open(js, encoding="utf-8").read()),
            "js_rn": lambda: ECCs.from_quartz(js),
        }
        wall = {k: float("inf") for k in work}
        cpu = dict(wall)
        for _ in range(args.rounds):
            for k, fn in work.items():
                w, c = timed(fn)
                wall[k], cpu[k] = min(wall[k], w), min(cpu[k], c)
        assert ECCs.from_postcard(pc) == eccs

        pc_mb, js_mb = os.path.getsize(pc) / 1e6, os.path.getsize(js) / 1e6
        rows = [
            ("compact binary write", pc_mb, "pc_w", nclasses),
            ("compact binary read", pc_mb, "pc_r", nclasses),
            ("Quartz JSON write (native)", js_mb, "js_w", nmulti),
            ("json.dumps (baseline, no file)", js_mb, "dumps", nmulti),
            ("json.dumps + write + fsync", js_mb, "dumps_w", nmulti),
            ("json.loads of the Quartz file", js_mb, "js_r", nmulti),
            ("Quartz JSON read (from_quartz)", js_mb, "js_rn", nmulti),
        ]
        print(f"{'':32} {'MB':>7} {'wall s':>8} {'MB/s':>8} {'classes/s':>11} {'CPU s':>8} {'CPU MB/s':>9}")
        for name, mb, key, n in rows:
            w, c = wall[key], cpu[key]
            print(f"{name:32} {mb:7.2f} {w:8.3f} {mb / w:8.1f} {n / w:11.0f} {c:8.3f} {mb / c:9.1f}")
        print(f"native Quartz JSON writer vs json.dumps: {wall['dumps'] / wall['js_w']:.1f}x faster in wall time "
              f"({wall['dumps_w'] / wall['js_w']:.1f}x against json.dumps with the file write), "
              f"{cpu['dumps'] / cpu['js_w']:.1f}x in CPU time")
        print(f"ECCs.from_quartz vs json.loads (which builds no collection): "
              f"{wall['js_r'] / wall['js_rn']:.1f}x in wall time, {cpu['js_r'] / cpu['js_rn']:.1f}x in CPU time")
        print("(classes/s counts all classes for the compact binary file, the written classes "
              "with >= 2 members for Quartz JSON)")
    finally:
        if args.dir is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Peak memory and CPU time of `larkspan convert IN OUT.qasm`, for one or
more builds of the package, on a collection generated once.

Run: python3 benchmarks/bench_convert.py [--pkg DIR ...] [-n 3] [-g h,x,s,t,cx] [-s 5] [--dir DIR]
e.g. python3 benchmarks/bench_convert.py --pkg build-dev/pkg --pkg ../other/build-dev/pkg -s 7 --dir /tmp

Each --pkg is a folder holding the `larkspan` package (build-dev/pkg of a
checkout; default: this checkout's). The collection is generated with the
first one (`larkspan generate --seed 1`), then every build converts it in a
fresh child process, whose peak resident memory and CPU time (user + system)
come from the operating system (wait4's resource usage), as /usr/bin/time -v
reports them. For scale, the same is shown for a child that only loads the
collection (`ECCs.from_postcard`): what any command holding the collection
needs. The OpenQASM files of all builds are compared byte for byte. -n 3 -s 7
gives about 1.9 million classes (minutes per conversion); the default -s 5 a
few thousand. The load average is printed with the figures, wall times being
noisy on a busy machine.
"""
import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LOAD_ONLY = "import sys; from larkspan import ECCs; e = ECCs.from_postcard(sys.argv[1]); print(len(e))"


def run(pkg, args):
    """(peak RSS in MB, CPU seconds, wall seconds) of `python3 args...` with
    `pkg` first on the module path; fails if the child fails."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (pkg, os.environ.get("PYTHONPATH")) if p))
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]  # no bar: standard error is no terminal
    start = time.perf_counter()
    pid = os.posix_spawn(sys.executable, [sys.executable, *args], env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"failed ({os.waitstatus_to_exitcode(status)}): {' '.join(args)} with {pkg}")
    return usage.ru_maxrss / 1024, usage.ru_utime + usage.ru_stime, wall


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pkg", action="append", default=None,
                    help="a folder holding the larkspan package (repeatable; default build-dev/pkg)")
    ap.add_argument("-n", type=int, default=3, help="qubits (default 3)")
    ap.add_argument("-g", default="h,x,s,t,cx", help="gates (default h,x,s,t,cx)")
    ap.add_argument("-s", type=int, default=5, help="largest circuit size (default 5)")
    ap.add_argument("--dir", default=None, help="folder for the files (default: a fresh temporary one)")
    args = ap.parse_args()
    pkgs = [os.path.abspath(p) for p in (args.pkg or [os.path.join(HERE, "..", "build-dev", "pkg")])]

    folder = args.dir or tempfile.mkdtemp(prefix="bench_convert-")
    src = os.path.join(folder, "eccs.pc")
    try:
        _, cpu, _ = run(pkgs[0], ["-m", "larkspan", "generate", "-q", "--seed", "1", "-n", str(args.n),
                                  "-g", args.g, "-s", str(args.s), "-o", src])
        print(f"collection: {args.n} qubits, {args.g}, size {args.s}: {os.path.getsize(src) / 1e6:.1f} MB "
              f"compact binary (generated in {cpu:.1f} s CPU)")
        print(f"{'build':40} {'step':12} {'peak MB':>8} {'CPU s':>8} {'wall s':>8}  load average")
        digests = {}
        for pkg in pkgs:
            shown = pkg if len(pkg) <= 40 else "..." + pkg[-37:]
            rss, cpu, wall = run(pkg, ["-c", LOAD_ONLY, src])
            print(f"{shown:40} {'load only':12} {rss:8.0f} {cpu:8.2f} {wall:8.2f}  {os.getloadavg()}")
            out = os.path.join(folder, f"out{len(digests)}.qasm")
            rss, cpu, wall = run(pkg, ["-m", "larkspan", "convert", src, out])
            print(f"{shown:40} {'convert qasm':12} {rss:8.0f} {cpu:8.2f} {wall:8.2f}  {os.getloadavg()}")
            digests[pkg] = (digest(out), os.path.getsize(out))
            os.remove(out)
        same = len(set(digests.values())) == 1
        size = next(iter(digests.values()))[1] / 1e6
        print(f"OpenQASM output: {size:.1f} MB, " +
              ("identical byte for byte across builds" if same else f"DIFFERS: {digests}"))
    finally:
        if args.dir is None:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            if os.path.exists(src):
                os.remove(src)


if __name__ == "__main__":
    main()

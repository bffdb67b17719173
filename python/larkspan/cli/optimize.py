"""`larkspan optimize`: make an OpenQASM 2 circuit smaller with the rules of
equivalent-circuit classes."""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Any

from .common import QISKIT_MISSING, FileError, UsageError, parse_gates, positive, qubit_count, seed_arg, \
    stdout_silenced
from .files import check_writable, load

COSTS = ("gates", "t", "cx")
T_GATES = ("t", "tdg")


def add_parser(commands: Any) -> None:
    p = commands.add_parser(
        "optimize", help="optimise an OpenQASM 2 circuit with the rules of equivalent-circuit classes",
        description="Rewrite the circuit of IN.qasm with the classes' rules (every member may be replaced by "
        "a member of no higher cost): greedily first, then by a randomised local search within the time "
        "budget, on all cores. The result equals the input up to a global phase. Classes come from saved "
        "collections (-e, may repeat) or are built on the fly (--gates, --qubits, --max-size). Needs Qiskit "
        "for OpenQASM (pip install \"larkspan[qiskit]\").")
    p.add_argument("input", metavar="IN.qasm", help="the OpenQASM 2 circuit to optimise")
    p.add_argument("-e", "--eccs", metavar="ECCS_FILE", action="append", default=[],
                   help="a compact binary collection saved by generate -o (may repeat)")
    p.add_argument("-o", "--output", metavar="OUT.qasm", required=True,
                   help="the optimised circuit (OpenQASM 2, replaced only once complete)")
    p.add_argument("--cost", choices=COSTS, default="gates",
                   help="what to minimise: gates (gate count, the default), t (T and T-dagger gates, then "
                   "gate count) or cx (two-qubit gates, then gate count)")
    p.add_argument("--time", type=_seconds, default=10.0, metavar="SECONDS",
                   help="time budget in seconds (default 10); 0 writes the circuit unchanged")
    p.add_argument("--seed", type=seed_arg, default=None, metavar="N",
                   help="seed of the search's random choices; with the same thread count and --rounds the "
                   "same seed gives the same circuit")
    p.add_argument("--threads", type=positive, default=None, metavar="N",
                   help="search chains run in parallel (default: one per core)")
    p.add_argument("--rounds", type=positive, default=None, metavar="N",
                   help="stop the search after N rounds at the latest (for reproducible runs)")
    p.add_argument("--verify", action="store_true",
                   help="check the output against the input before writing it: exactly up to 8 qubits, "
                   "whole unitaries up to 12, random states beyond")
    p.add_argument("--gates", default=None, metavar="G1,G2,...",
                   help="build the classes on the fly over these gates (adjoints added), e.g. h,x,cx,t,tdg")
    p.add_argument("--qubits", type=qubit_count, default=3, metavar="N",
                   help="qubits of the classes built with --gates (default 3)")
    p.add_argument("--max-size", type=positive, default=3, metavar="N",
                   help="largest circuit of the classes built with --gates (default 3)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    p.set_defaults(run=run)


def _seconds(text: str) -> float:
    import math

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}") from None
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"expected a finite number of seconds >= 0, got {text!r}")
    return value


def _classes(args: argparse.Namespace) -> list[Any]:
    if args.eccs and args.gates:
        raise UsageError("give either saved classes (-e) or a gate set to build them (--gates), not both")
    if args.eccs:
        return [load(path) for path in args.eccs]
    if not args.gates:
        raise UsageError("no classes: give a collection with -e ECCS_FILE or build one with --gates h,x,cx,t,tdg")
    from .. import Evaluator, RawECCs

    gates = parse_gates(args.gates)
    start = time.perf_counter()
    # The search's own progress lines would mix with the optimiser's. A fixed
    # evaluator seed gives the same classes every run, so --seed repeats runs;
    # every rule is proven before use, whatever the fingerprints.
    with stdout_silenced(True):
        raw, _ = RawECCs.generate(Evaluator.from_seed(args.qubits, 7), gates, args.max_size)
    eccs = raw.simplify()
    if not args.quiet:
        print(f"built {len(eccs)} classes over {', '.join(str(g) for g in gates)} on {args.qubits} qubits up to "
              f"{args.max_size} gates in {time.perf_counter() - start:.2f} s", file=sys.stderr)
    return [eccs]


def _counts(qc: Any) -> tuple[int, int]:
    ops = qc.count_ops()
    return int(qc.size() - ops.get("barrier", 0)), int(sum(ops.get(g, 0) for g in T_GATES))


class _Line:
    """The live progress line on a terminal, redrawn at most five times a second."""

    def __init__(self, active: bool) -> None:
        self.active = active and sys.stderr.isatty()
        self.last = 0.0
        self.shown = False

    def __call__(self, rounds: int, best: tuple[int, int], rewrites: int, seconds: float) -> None:
        now = time.monotonic()
        if not self.active or now - self.last < 0.2:
            return
        self.last = now
        rate = rewrites / seconds if seconds > 0 else 0.0
        primary = f" ({best[0]} counted)" if best[0] else ""
        sys.stderr.write(f"\r  best {best[1]} gates{primary}, {rate:,.0f} rewrites/s, {seconds:.1f} s   ")
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


def run(args: argparse.Namespace) -> int:
    from .. import optimizer

    try:
        import qiskit  # noqa: F401
    except ImportError:
        raise RuntimeError(f"reading and writing OpenQASM: {QISKIT_MISSING}") from None
    check_writable(args.output)
    try:
        qc = optimizer.read_qasm(args.input)
    except FileNotFoundError:
        raise FileError(f"cannot read {args.input}: no such file") from None
    except (OSError, ValueError) as e:
        raise FileError(f"cannot read {args.input}: {e}") from None
    eccs = _classes(args)
    line = _Line(not args.quiet)
    try:
        out, stats = optimizer.optimize_with_stats(qc, eccs, cost=args.cost, time_limit=args.time, seed=args.seed,
                                                   threads=args.threads, rounds=args.rounds, progress=line)
    finally:
        line.close()
    before, after = _counts(qc), _counts(out)
    rate = stats.rewrites / stats.seconds if stats.seconds > 0 else 0.0
    print(f"{os.path.basename(args.input)}: {before[0]} gates (T {before[1]}) -> {after[0]} gates (T {after[1]}) "
          f"in {stats.seconds:.2f} s, best after {stats.best_seconds:.2f} s, {stats.rewrites} rewrites "
          f"({rate:,.0f}/s), {stats.rules} rules, seed {stats.seed}")
    if args.verify:
        ok, how = optimizer.verify_how(qc, out)
        if not ok:
            raise FileError(f"verification failed ({how}): the output differs from the input; nothing written")
        print(f"verified: the output equals the input up to a global phase ({how}, {qc.num_qubits} qubits)")
    try:
        optimizer.write_qasm(out, args.output)
    except OSError as e:
        raise FileError(f"cannot write {args.output}: {e}") from None
    print(f"saved {args.output}")
    return 0

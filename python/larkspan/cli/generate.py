"""`larkspan generate`: enumerate a gate set's circuits into classes."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from collections.abc import Callable, Iterator, Sequence

from ..larkspan import ECCs, Gate
from .common import (
    BUILTIN_GATES,
    DEFAULT_GATES,
    DEFAULT_MAX_SIZE,
    DEFAULT_QUBITS,
    FAMILIES,
    MAX_PARAMS,
    MAX_QUBITS,
    UsageError,
    max_size_arg,
    print_error,
    parse_gates,
    positive,
    qubit_count,
    param_count,
    seed_arg,
    stdout_silenced,
)
from .files import (
    SYMBOLIC_QASM,
    add_output_options,
    check_quartz_options,
    check_writable,
    describe_save,
    need_qiskit,
    output_format,
    refuse_quartz_less,
    save,
)

TYPE_CHECKING = False  # typing.TYPE_CHECKING without importing typing at start-up
if TYPE_CHECKING:
    from typing import Any

    from ..distributed import SearchReport


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    gen = commands.add_parser(
        "generate",
        help="generate the equivalent-circuit classes of a gate set",
        description="Enumerate all circuits over a gate set (adjoints are added) up to a maximum size "
        "and group them into classes of circuits equal up to global phase and qubit relabelling.",
    )
    gen.add_argument("-n", "--qubits", type=qubit_count, default=DEFAULT_QUBITS, metavar="N",
                     help=f"number of qubits, 1 to {MAX_QUBITS} (default {DEFAULT_QUBITS})")
    gen.add_argument("-g", "--gates", default=DEFAULT_GATES, metavar="LIST",
                     help=f"comma-separated gate names (default {DEFAULT_GATES}, without cx on one qubit); known: "
                     + ", ".join(BUILTIN_GATES) + "; families over input parameters: "
                     + ", ".join(f + "(p0+p1)" for f in FAMILIES) + " (a bare family name needs --params)")
    gen.add_argument("--params", type=param_count, default=None, metavar="N",
                     help=f"input parameters p0..p(N-1), 1 to {MAX_PARAMS}: a family name without an angle "
                     "(rz, rx, ry, p, cp, crz, rzz) stands for the family over each of them, and the classes "
                     "hold for every angle")
    gen.add_argument("--sums", action="store_true",
                     help="with --params: bare family names also take every pairwise sum of the inputs "
                     "(p0+p0, p0+p1, ...), as Quartz's Nam sets")
    gen.add_argument("-s", "--max-size", type=max_size_arg, default=DEFAULT_MAX_SIZE, metavar="N",
                     help=f"largest circuit size to extend to (default {DEFAULT_MAX_SIZE})")
    gen.add_argument("--naive", action="store_true",
                     help="use the naive search (no permutation-canonical keys)")
    gen.add_argument("--show", action="store_true", help="print every class with more than one member")
    gen.add_argument("--seed", type=seed_arg, default=None, metavar="N",
                     help="seed of the evaluator's random states, 0 to 2**64-1: the same seed gives the same "
                     "classes, members and files (default: drawn from the operating system and printed)")
    noise = gen.add_mutually_exclusive_group()
    noise.add_argument("-q", "--quiet", action="store_true", help="no progress output at all")
    noise.add_argument("-v", "--verbose", action="store_true",
                       help="print the search's progress lines instead of the progress bars")
    gen.add_argument("-o", "--output", metavar="FILE",
                     help="save the classes to FILE (replaced only once complete)")
    gen.add_argument("--verify", action="store_true",
                     help="prove every class before saving (exactly for built-in gates, exactly for every "
                     "angle for symbolic gates, with rigorous error bounds for gates registered from matrices); a refuted class prints, saves nothing and "
                     "ends with exit status 1")
    add_output_options(gen, "FILE")
    gen.add_argument("--ray", nargs="?", const="", default=None, metavar="ADDRESS",
                     help="run the search on a Ray cluster at ADDRESS (as ray.init takes it; without ADDRESS a "
                          "local Ray instance); needs pip install \"larkspan[ray]\"; same result as without")
    gen.add_argument("--shards", type=positive, default=None, metavar="N",
                     help="with --ray: the number of shards (Ray actors) the classes are spread over (default 1)")
    gen.set_defaults(run=run)


@contextlib.contextmanager
def _progress_bars() -> Iterator[Callable[[int, int], object]]:
    """Live bars drawn by a helper process (see _progress.py) from the status
    lines the search writes into a pipe; the search's own lines are silenced.
    Yields the function that reports the final counts of evaluated circuits
    and classes."""
    import subprocess

    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "_progress.py")
    read_end, write_end = os.pipe()
    try:
        child = subprocess.Popen([sys.executable, "-P", script], stdin=read_end, stdout=subprocess.DEVNULL)
    except OSError:  # no bars then
        os.close(read_end)
        os.close(write_end)
        with stdout_silenced(True):
            yield lambda evaluated, classes: None
        return
    os.close(read_end)
    os.environ["LARKSPAN_STATUS_FD"] = str(write_end)
    try:
        with stdout_silenced(True):
            yield lambda evaluated, classes: os.write(write_end, f"done {evaluated} {classes}\n".encode())
    finally:
        del os.environ["LARKSPAN_STATUS_FD"]
        os.close(write_end)
        child.wait()


# Searches that may enumerate fewer circuits end before a bar could be drawn
# (the bars' process alone takes longer to start): no bars for them.
BARS_MIN_CIRCUITS = 20_000


def _may_take_a_while(gates: Sequence[Gate], nqubits: int, max_size: int) -> bool:
    """Whether the search may enumerate BARS_MIN_CIRCUITS circuits: a bound
    with every gate and its adjoint on every placement and no class merged."""
    placements = 2 * sum(nqubits if g.nqargs == 1 else nqubits * (nqubits - 1) for g in gates)
    total, level = 0, 1
    for _ in range(min(max_size, 64)):
        level *= placements
        total += level
        if total >= BARS_MIN_CIRCUITS:
            return True
    return False


@contextlib.contextmanager
def _search_output(args: argparse.Namespace, gates: Sequence[Gate]) -> Iterator[Callable[[int, int], object]]:
    """Where the search's progress goes: its own lines (--verbose), bars on a
    terminal, otherwise nowhere, so that redirected output stays short.
    Yields the function to call with the final counts of evaluated circuits
    and classes."""
    if args.verbose:
        yield lambda evaluated, classes: None
    elif not args.quiet and sys.stderr.isatty() and _may_take_a_while(gates, args.qubits, args.max_size):
        with _progress_bars() as finished:
            yield finished
    else:
        with stdout_silenced(True):
            yield lambda evaluated, classes: None


def _check_output_options(args: argparse.Namespace) -> None:
    if args.output is None and (args.format is not None or args.only_multi):
        raise UsageError("--format and --only-multi need -o/--output FILE")
    if args.shards is not None and args.ray is None:
        raise UsageError("--shards needs --ray")
    if args.sums and args.params is None:
        raise UsageError("--sums needs --params")
    if args.output is None and (args.quartz_swaps or args.quartz_names_as_is):
        raise UsageError("--quartz-swaps and --quartz-names-as-is need -o/--output FILE")


def run(args: argparse.Namespace) -> int:
    from .. import Evaluator, RawECCs

    _check_output_options(args)
    gates = parse_gates(args.gates, args.params, args.sums)
    if args.gates == DEFAULT_GATES:
        # The demo set on one qubit: the gates that fit, not an error about a gate nobody asked for.
        gates = [gate for gate in gates if gate.nqargs <= args.qubits]
    for gate in gates:
        # Such a gate has no placement at all: it would vanish from the search unnoticed.
        if gate.nqargs > args.qubits:
            raise UsageError(f"gate {str(gate)!r} acts on {gate.nqargs} qubits, more than the "
                             f"{args.qubits} given with --qubits")
    if args.output is not None:
        if output_format(args.output, args.format) == "qasm" and any(g.symbolic is not None for g in gates):
            raise UsageError(SYMBOLIC_QASM)
        need_qiskit(output_format(args.output, args.format))
        check_quartz_options(args, output_format(args.output, args.format))
        if output_format(args.output, args.format) == "json":
            refuse_quartz_less(args, gates)
        check_writable(args.output)
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(8), "little")
    start = time.perf_counter()
    if args.ray is not None:
        if args.output is not None and not args.show and not args.only_multi and not args.verify \
                and output_format(args.output, args.format) == "postcard":
            # The shards' classes go straight into the file: this process never holds them all.
            return _generate_on_ray_to_file(args, gates, seed, start)
        held, report = _generate_on_ray(args, gates, seed)
        assert held is not None  # no output file: the classes come back
        eccs, counters = held, report.counters
    else:
        evaluator = Evaluator.from_seed(args.qubits, seed)
        run = RawECCs.generate_naive if args.naive else RawECCs.generate
        with _search_output(args, gates) as finished:
            raw, counters = run(evaluator, gates, args.max_size)
            finished(counters[1], len(raw))
        # Classes take over the map's memory bucket by bucket instead of doubling it.
        eccs = raw.simplify_and_clear()
        del raw
    seconds = time.perf_counter() - start
    # Only --show and --only-multi need the classes themselves; a count copies nothing.
    multi = eccs.filter_single() if args.show or args.only_multi else None
    if multi is not None and args.show:
        for ecc in multi:
            print(ecc)
    print(f"{len(eccs)} classes, {eccs._multi_len()} with >= 2 members, "
          f"{counters[1]} circuits evaluated, {seconds:.2f} s, seed {seed}")
    if args.verify and not _verified(eccs):
        return 1
    if args.output is not None:
        fmt = output_format(args.output, args.format)
        saved = multi if multi is not None and args.only_multi else eccs
        # Swap gates only where the gate set has them, unless asked for.
        swaps = args.quartz_swaps or any(str(g) == "swap" for g in gates)
        counts = save(saved, args.output, fmt, swaps=swaps, names_as_is=args.quartz_names_as_is)
        print(describe_save(saved, args.output, fmt, counts))
    return 0


def _verified(eccs: ECCs) -> bool:
    """Proves every class; prints the verdict line (and any refuted class)."""
    from .check import print_verdicts, summary

    start = time.perf_counter()
    report = eccs.verify_report()
    print_verdicts(report)
    print(f"verified in {time.perf_counter() - start:.2f} s: {summary(report, len(eccs))}")
    if report["refuted"]:
        index, member, _ = report["refuted"][0]
        print_error(f"{len(report['refuted'])} classes refuted by the exact check (the first: class {index}, "
                    f"member {member}); nothing saved")
        return False
    return True


def _generate_on_ray(args: argparse.Namespace, gates: Sequence[Gate], seed: int,
                     output: str | None = None) -> tuple[ECCs | None, SearchReport]:
    """The sharded search on Ray: (classes or None with `output`, report).
    Progress is one line per size level with --verbose, a live bar per level
    on a terminal (this process waits on Ray while the search runs, so it
    draws them itself), none otherwise."""
    from .. import distributed

    distributed.import_ray()  # one clear error line without Ray, before anything starts
    report = distributed.SearchReport()
    progress = (lambda line: print(line, flush=True)) if args.verbose else None
    bars = _LevelBars() if not args.verbose and not args.quiet and sys.stderr.isatty() else None
    try:
        eccs = distributed.generate(args.qubits, gates, args.max_size, seed, shards=args.shards or 1,
                                    address=args.ray or None, naive=args.naive, output=output,
                                    progress=progress, report=report, level_progress=bars)
    finally:
        if bars is not None:
            bars.close()
    return eccs, report


class _LevelBars:
    """One tqdm bar per size level of the sharded search, as the search on
    this machine shows them: circuits evaluated, classes at the level's end."""

    def __init__(self) -> None:
        self.bar: Any = None
        self.size = 0

    def __call__(self, size: int, done: int, total: int, classes: int | None) -> None:
        from tqdm import tqdm

        if size != self.size:
            self.close()
            self.size = size
            self.bar = tqdm(desc=f"size {size}", total=total, unit=" circuits", unit_scale=True, file=sys.stderr,
                            smoothing=0.1)
        self.bar.update(done - self.bar.n)
        if classes is not None:
            self.bar.set_postfix_str(f"{classes} classes")
            self.close()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _generate_on_ray_to_file(args: argparse.Namespace, gates: Sequence[Gate], seed: int, start: float) -> int:
    _, report = _generate_on_ray(args, gates, seed, output=args.output)
    seconds = time.perf_counter() - start
    print(f"{report.classes} classes, {report.multi_classes} with >= 2 members, "
          f"{report.counters[1]} circuits evaluated, {seconds:.2f} s, seed {seed}")
    print(f"saved {report.classes} classes to {args.output} (compact binary, "
          f"{os.path.getsize(args.output)} bytes)")
    return 0


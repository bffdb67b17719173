"""Command line of larkspan.

    larkspan generate [--qubits N] [--gates h,cx,t] [--max-size N] [--seed N] [--naive] [--show]
                      [--quiet | --verbose]

Enumerates every circuit over the gate set (adjoints added) up to the given
size, files them into equivalent-circuit classes, and ends with a one-line
summary that names the seed of the run's evaluator: the same seed repeats
the run exactly. On a terminal the search shows one live bar per size level
on standard error; --verbose prints the search's own progress lines instead,
and with the output redirected only the summary is printed.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import subprocess
import sys
import time

PROG = "larkspan"

# Display names of the built-in gates, for the help text and error messages.
BUILTIN_GATES = (
    "i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap",
    "t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)",
)

DEFAULT_QUBITS = 3
DEFAULT_GATES = "h,x,s,t,cx"
DEFAULT_MAX_SIZE = 6
MAX_QUBITS = 8  # the widest permutation, and with it the widest evaluator


class UsageError(Exception):
    """A bad command line: reported as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    # One clear line instead of argparse's usage block.
    def error(self, message):
        raise UsageError(message)


def _non_negative(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {value}")
    return value


def _max_size(text: str) -> int:
    value = _non_negative(text)
    if value >= 2 ** 64:
        raise argparse.ArgumentTypeError(f"the maximum size must be below 2**64, got {value}")
    return value


def _seed(text: str) -> int:
    value = _non_negative(text)
    if value >= 2 ** 64:
        raise argparse.ArgumentTypeError(f"the seed must be below 2**64, got {value}")
    return value


def _qubit_count(text: str) -> int:
    value = _non_negative(text)
    if not 1 <= value <= MAX_QUBITS:
        raise argparse.ArgumentTypeError(f"the qubit count must be between 1 and {MAX_QUBITS}, got {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Equivalent-circuit classes of small quantum circuits.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    gen = commands.add_parser(
        "generate",
        help="generate the equivalent-circuit classes of a gate set",
        description="Enumerate all circuits over a gate set (adjoints are added) up to a maximum size "
        "and group them into classes of circuits equal up to global phase and qubit relabelling.",
    )
    gen.add_argument("-n", "--qubits", type=_qubit_count, default=DEFAULT_QUBITS, metavar="N",
                     help=f"number of qubits, 1 to {MAX_QUBITS} (default {DEFAULT_QUBITS})")
    gen.add_argument("-g", "--gates", default=DEFAULT_GATES, metavar="LIST",
                     help=f"comma-separated gate names (default {DEFAULT_GATES}, without cx on one qubit); known: "
                     + ", ".join(BUILTIN_GATES))
    gen.add_argument("-s", "--max-size", type=_max_size, default=DEFAULT_MAX_SIZE, metavar="N",
                     help=f"largest circuit size to extend to (default {DEFAULT_MAX_SIZE})")
    gen.add_argument("--naive", action="store_true",
                     help="use the naive search (no permutation-canonical keys)")
    gen.add_argument("--show", action="store_true", help="print every class with more than one member")
    gen.add_argument("--seed", type=_seed, default=None, metavar="N",
                     help="seed of the evaluator's random states, 0 to 2**64-1: the same seed gives the same "
                     "classes, members and files (default: drawn from the operating system and printed)")
    noise = gen.add_mutually_exclusive_group()
    noise.add_argument("-q", "--quiet", action="store_true", help="no progress output at all")
    noise.add_argument("-v", "--verbose", action="store_true",
                       help="print the search's progress lines instead of the progress bars")
    return parser


def parse_gates(text: str):
    from . import Gate

    names = [part.strip() for part in text.split(",")]
    if not any(names):
        raise UsageError("no gates given (example: --gates h,cx,t)")
    gates = []
    for name in names:
        if not name:
            raise UsageError(f"empty gate name in {text!r}")
        gate = Gate.from_name(name)
        if gate is None:
            raise UsageError(f"unknown gate {name!r} (known gates: {', '.join(BUILTIN_GATES)})")
        if gate.nqargs not in (1, 2):
            raise UsageError(f"gate {name!r} acts on {gate.nqargs} qubits; only 1- and 2-qubit gates are supported")
        gates.append(gate)
    return gates


@contextlib.contextmanager
def _stdout_silenced(active: bool):
    """Sends file descriptor 1 (where the native progress lines go) to /dev/null."""
    if not active:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


@contextlib.contextmanager
def _progress_bars():
    """Live bars drawn by a helper process (see _progress.py) from the status
    lines the search writes into a pipe; the search's own lines are silenced.
    Yields a function that reports the final count of evaluated circuits."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_progress.py")
    read_end, write_end = os.pipe()
    try:
        child = subprocess.Popen([sys.executable, "-P", script], stdin=read_end, stdout=subprocess.DEVNULL)
    except OSError:  # no bars then
        os.close(read_end)
        os.close(write_end)
        with _stdout_silenced(True):
            yield lambda evaluated: None
        return
    os.close(read_end)
    os.environ["LARKSPAN_STATUS_FD"] = str(write_end)
    try:
        with _stdout_silenced(True):
            yield lambda evaluated: os.write(write_end, f"done {evaluated}\n".encode())
    finally:
        del os.environ["LARKSPAN_STATUS_FD"]
        os.close(write_end)
        child.wait()


@contextlib.contextmanager
def _search_output(args):
    """Where the search's progress goes: its own lines (--verbose), bars on a
    terminal, otherwise nowhere, so that redirected output stays short.
    Yields a function to call with the final count of evaluated circuits."""
    if args.verbose:
        yield lambda evaluated: None
    elif not args.quiet and sys.stderr.isatty():
        with _progress_bars() as finished:
            yield finished
    else:
        with _stdout_silenced(True):
            yield lambda evaluated: None


def generate(args) -> int:
    from . import Evaluator, RawECCs

    gates = parse_gates(args.gates)
    if args.gates == DEFAULT_GATES:
        # The demo set on one qubit: the gates that fit, not an error about a gate nobody asked for.
        gates = [gate for gate in gates if gate.nqargs <= args.qubits]
    for gate in gates:
        # Such a gate has no placement at all: it would vanish from the search unnoticed.
        if gate.nqargs > args.qubits:
            raise UsageError(f"gate {str(gate)!r} acts on {gate.nqargs} qubits, more than the "
                             f"{args.qubits} given with --qubits")
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(8), "little")
    start = time.perf_counter()
    evaluator = Evaluator.from_seed(args.qubits, seed)
    run = RawECCs.generate_naive if args.naive else RawECCs.generate
    with _search_output(args) as finished:
        raw, counters = run(evaluator, gates, args.max_size)
        finished(counters[1])
    # Classes take over the map's memory bucket by bucket instead of doubling it.
    eccs = raw.simplify_and_clear()
    del raw
    seconds = time.perf_counter() - start
    multi = eccs.filter_single()
    if args.show:
        for ecc in multi.to_list():
            print(ecc)
    print(f"{len(eccs)} classes, {len(multi)} with >= 2 members, "
          f"{counters[1]} circuits evaluated, {seconds:.2f} s, seed {seed}")
    return 0


def main(argv=None) -> int:
    try:
        args = build_parser().parse_args(argv)
        return generate(args)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); silence the final flush too.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        return 1
    except (SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # noqa: BLE001 - native fatal errors derive from BaseException
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

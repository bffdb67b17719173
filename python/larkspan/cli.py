"""Command line of larkspan.

    larkspan generate [--qubits N] [--gates h,cx,t] [--max-size N] [--seed N] [--naive] [--show]
                      [--quiet | --verbose] [-o FILE [--format json|postcard] [--only-multi]]
                      [--ray [ADDRESS] [--shards N]]
    larkspan info FILE [--show K]
    larkspan check FILE
    larkspan convert IN OUT [--format json|postcard|qasm] [--only-multi]
    larkspan prover ECCS_FILE -o PROVER_FILE [--quiet]
    larkspan prove PROVER_FILE IDENTITY [--proof] [--additional-size N] [--count-limit N] [--quiet]

`generate` enumerates every circuit over the gate set (adjoints added) up to
the given size, files them into equivalent-circuit classes, ends with a
one-line summary that names the seed of the run's evaluator (the same seed
repeats the run exactly) and, with -o, saves the collection. With --ray the
search runs on a Ray cluster (a local Ray instance without ADDRESS), its
classes spread over --shards actors, with the same result as the run on
this machine. On a terminal
the search shows one live bar per size level on standard error; --verbose
prints the search's own progress lines instead, and with the output
redirected only the summary is printed. Collections are saved in the compact
binary format (read back by `info`, `check`, `convert` and
`ECCs.from_postcard`) or, for FILE ending in .json, exported as Quartz ECC
JSON, or, for FILE ending in .qasm, written as OpenQASM 2 programs through
Qiskit (the extra larkspan[qiskit]). `prover` builds the rule-based identity
prover from a saved collection and saves it; `prove` asks a saved prover whether an identity, written as
instructions in their display form ("h(0) cx(0, 1) ..."), is derivable. Each
subcommand has its own parser builder and runner below.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import re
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
FORMATS = ("postcard", "json", "qasm")
QISKIT_MISSING = 'this needs Qiskit: pip install "larkspan[qiskit]"'


class UsageError(Exception):
    """A bad command line: reported as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    # One clear line instead of argparse's usage block.
    def error(self, message):
        raise UsageError(message)


_DECIMAL = re.compile(r"\s*[-+]?[0-9]+\s*")


def _non_negative(text: str) -> int:
    try:
        # Plain ASCII digits only: int() would also take other scripts' digits and underscores.
        if not _DECIMAL.fullmatch(text):
            raise ValueError(text)
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a non-negative integer, got {value}")
    return value


def _positive(text: str) -> int:
    value = _non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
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
    _add_generate(commands)
    _add_info(commands)
    _add_check(commands)
    _add_convert(commands)
    _add_prover(commands)
    _add_prove(commands)
    return parser


def _add_output_options(p, what: str) -> None:
    p.add_argument("--format", choices=FORMATS, default=None,
                   help=f"format of {what}: postcard (compact binary, the default), json (Quartz ECC "
                   "JSON, the default for names ending in .json) or qasm (OpenQASM 2 through Qiskit, one "
                   "program per member, the default for names ending in .qasm)")
    p.add_argument("--only-multi", action="store_true",
                   help="keep only the classes with at least two members")


def _add_generate(commands) -> None:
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
    gen.add_argument("-o", "--output", metavar="FILE",
                     help="save the classes to FILE (replaced only once complete)")
    _add_output_options(gen, "FILE")
    gen.add_argument("--ray", nargs="?", const="", default=None, metavar="ADDRESS",
                     help="run the search on a Ray cluster at ADDRESS (as ray.init takes it; without ADDRESS a "
                          "local Ray instance); needs pip install \"larkspan[ray]\"; same result as without")
    gen.add_argument("--shards", type=_positive, default=None, metavar="N",
                     help="with --ray: the number of shards (Ray actors) the classes are spread over (default 1)")
    gen.set_defaults(run=generate)


def _add_info(commands) -> None:
    info_parser = commands.add_parser(
        "info", help="summarise a saved collection",
        description="Print the qubit count, the numbers of classes and members, the largest class and "
        "the class counts by the length of their first member, for a file saved by generate -o. With "
        "--show K, also draw the first K classes with more than one member: member by member, side by "
        "side, as Qiskit text drawings when Qiskit is installed, as instruction lines otherwise.")
    info_parser.add_argument("file", metavar="FILE", help="a compact binary collection file")
    info_parser.add_argument("--show", type=_non_negative, default=0, metavar="K",
                             help="draw the first K classes with more than one member")
    info_parser.set_defaults(run=info)


def _add_check(commands) -> None:
    check_parser = commands.add_parser(
        "check", help="re-check a saved collection on a fresh random state",
        description="Run every circuit of every class on one fresh random state and print the classes "
        "whose circuits disagree; the exit status is 1 if there are any.")
    check_parser.add_argument("file", metavar="FILE", help="a compact binary collection file")
    check_parser.set_defaults(run=check)


def _add_convert(commands) -> None:
    conv = commands.add_parser(
        "convert", help="convert a saved collection to Quartz JSON or OpenQASM 2 (or rewrite it)",
        description="Read a compact binary collection and write it as Quartz ECC JSON (OUT ending in "
        ".json, or --format json), as OpenQASM 2 (OUT ending in .qasm, or --format qasm: one program "
        "per member, a comment line per class; needs Qiskit) or again in the compact binary format. "
        "Neither Quartz JSON nor OpenQASM can be converted back: they write permutations as swap gates, "
        "and Quartz JSON leaves out single-member classes.")
    conv.add_argument("input", metavar="IN", help="a compact binary collection file")
    conv.add_argument("output", metavar="OUT", help="the file to write")
    _add_output_options(conv, "OUT")
    conv.set_defaults(run=convert)


# The limits the prover's build uses for every identity it adds.
DEFAULT_ADDITIONAL_SIZE = 3
DEFAULT_COUNT_LIMIT = 50_000_000
MAX_PROVABLE = 20  # identities this long have no subcircuit selections


def _word(text: str) -> int:
    value = _non_negative(text)
    if value >= 2 ** 64:
        raise argparse.ArgumentTypeError(f"expected a value below 2**64, got {value}")
    return value


def _add_prover(commands) -> None:
    p = commands.add_parser(
        "prover", help="build the identity prover of a saved collection",
        description="Turn every class of a collection saved by generate -o into rewriting rules and "
        "identities, derive each identity from the smaller ones or keep it as an assumption, and save "
        "the prover for `larkspan prove`. Progress goes to standard error.")
    p.add_argument("eccs_file", metavar="ECCS_FILE", help="a compact binary collection file")
    p.add_argument("-o", "--output", metavar="PROVER_FILE", required=True,
                   help="the prover file to write (replaced only once complete)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress lines and bars")
    p.set_defaults(run=prover)


def _add_prove(commands) -> None:
    p = commands.add_parser(
        "prove", help="ask a saved prover whether an identity is derivable",
        description="Decide whether IDENTITY follows from the prover's assumptions by rewriting, within "
        "the size and count limits. IDENTITY is a circuit equal to the identity, written as instructions "
        "in their display form, for example \"h(0) h(0)\" or \"cx(0, 1) h(1) cx(0, 1) h(1)\", optionally "
        "followed by a trailing qubit permutation such as \"(1 0)\". Exit status 0 when derivable, 1 when "
        "not derivable within the limits.")
    p.add_argument("prover_file", metavar="PROVER_FILE", help="a prover file written by `larkspan prover`")
    p.add_argument("identity", metavar="IDENTITY", help="the identity circuit, e.g. \"h(0) h(0)\"")
    p.add_argument("--proof", action="store_true", help="print the proof DAG of a derivable identity")
    p.add_argument("-a", "--additional-size", type=_word, default=DEFAULT_ADDITIONAL_SIZE, metavar="N",
                   help="instructions by which rewritten identities may exceed the identity "
                   f"(default {DEFAULT_ADDITIONAL_SIZE})")
    p.add_argument("-c", "--count-limit", type=_word, default=DEFAULT_COUNT_LIMIT, metavar="N",
                   help=f"largest number of states a search may visit (default {DEFAULT_COUNT_LIMIT})")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress lines of the proof search")
    p.set_defaults(run=prove)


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
    import subprocess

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


# Searches that may enumerate fewer circuits end before a bar could be drawn
# (the bars' process alone takes longer to start): no bars for them.
BARS_MIN_CIRCUITS = 20_000


def _may_take_a_while(gates, nqubits: int, max_size: int) -> bool:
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
def _search_output(args, gates):
    """Where the search's progress goes: its own lines (--verbose), bars on a
    terminal, otherwise nowhere, so that redirected output stays short.
    Yields a function to call with the final count of evaluated circuits."""
    if args.verbose:
        yield lambda evaluated: None
    elif not args.quiet and sys.stderr.isatty() and _may_take_a_while(gates, args.qubits, args.max_size):
        with _progress_bars() as finished:
            yield finished
    else:
        with _stdout_silenced(True):
            yield lambda evaluated: None


class FileError(Exception):
    """A file that cannot be read or written: reported as one line, exit status 1."""


def _output_format(path: str, fmt) -> str:
    """The explicit --format, else json for names ending in .json, else postcard."""
    if fmt is not None:
        return fmt
    lower = path.lower()
    if lower.endswith(".json"):
        return "json"
    return "qasm" if lower.endswith(".qasm") else "postcard"


def _check_writable(path: str) -> None:
    """Refuses an output path that cannot be written, before any long work starts."""
    if os.path.isdir(path):
        raise FileError(f"cannot write {path}: it is a directory")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileError(f"cannot write {path}: the directory {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise FileError(f"cannot write {path}: no permission to create files in {folder}")
    if os.path.exists(path) and not os.access(path, os.W_OK):
        raise FileError(f"cannot write {path}: the file is write-protected")


def _qiskit():
    """larkspan.qiskit, or None without Qiskit."""
    try:
        from . import qiskit
    except ImportError:
        return None
    return qiskit


def _need_qiskit(fmt: str) -> None:
    """Refuses OpenQASM output without Qiskit before any work starts."""
    if fmt == "qasm" and _qiskit() is None:
        raise RuntimeError(f"writing OpenQASM: {QISKIT_MISSING}")


def _qasm_text(eccs) -> str:
    """Every member of every class as an OpenQASM 2 program (Qiskit's
    exporter), a comment line before each class."""
    from qiskit import qasm2

    to_qiskit = _qiskit().to_qiskit
    n = eccs.nqubits
    classes = eccs.to_list()
    out = [f"// {len(classes)} classes of circuits on {n} qubits, written by larkspan: every member is an "
           "OpenQASM 2 program of its own, its trailing qubit permutation written as swap gates"]
    for k, ecc in enumerate(classes):
        circuits = ecc.circuits()
        out.append("")
        out.append(f"// class {k}: {len(circuits)} member{'' if len(circuits) == 1 else 's'}")
        out.append("\n\n".join(qasm2.dumps(to_qiskit(c, n)) for c in circuits))
    return "\n".join(out) + "\n"


def _write_atomically(path: str, text: str) -> None:
    """Replaces path only once the new text is completely written."""
    import tempfile

    folder = os.path.dirname(os.path.abspath(path))
    try:
        mode = os.stat(path).st_mode & 0o7777  # a replaced file keeps its permissions
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        mode = 0o666 & ~mask
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".larkspan-", suffix=".tmp")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _save(eccs, path: str, fmt: str) -> None:
    try:
        if fmt == "qasm":
            _write_atomically(path, _qasm_text(eccs))
        elif fmt == "json":
            eccs.dump_quartz(path)
        else:
            eccs.dump_postcard(path)
    except (OSError, ValueError) as e:
        raise FileError(f"cannot write {path}: {e}") from None


QUARTZ_HEADER = b"[[[0],[0]],"


def _is_quartz_json(path: str) -> bool:
    """Whether the file starts as every Quartz JSON document does (reading
    errors are left to the real reader)."""
    try:
        with open(path, "rb") as f:
            return f.read(len(QUARTZ_HEADER)) == QUARTZ_HEADER
    except (OSError, ValueError):
        return False


def _load(path: str):
    from . import ECCs

    if _is_quartz_json(path):
        raise FileError(f"cannot read {path}: Quartz JSON files cannot be read back (they leave out "
                        "single-member classes and write permutations as swap gates); give a compact "
                        "binary file saved by generate -o")
    if path.lower().endswith(".qasm"):
        raise FileError(f"cannot read {path}: OpenQASM files cannot be read back (they write "
                        "permutations as swap gates); give a compact binary file saved by generate -o")
    try:
        return ECCs.from_postcard(path)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001 - also a fatal error: a gate name no gate displays as
        raise FileError(f"cannot read {path}: {e}") from None


def _describe_save(eccs, path: str, fmt: str) -> str:
    size = os.path.getsize(path)
    if fmt == "json":
        # Quartz JSON has no room for single-member classes.
        return (f"saved {len(eccs.filter_single())} classes with >= 2 members to {path} "
                f"(Quartz JSON, {size} bytes)")
    kind = "OpenQASM 2" if fmt == "qasm" else "compact binary"
    return f"saved {len(eccs)} classes to {path} ({kind}, {size} bytes)"


def _check_output_options(args) -> None:
    if args.output is None and (args.format is not None or args.only_multi):
        raise UsageError("--format and --only-multi need -o/--output FILE")
    if args.shards is not None and args.ray is None:
        raise UsageError("--shards needs --ray")


def generate(args) -> int:
    from . import Evaluator, RawECCs

    _check_output_options(args)
    gates = parse_gates(args.gates)
    if args.gates == DEFAULT_GATES:
        # The demo set on one qubit: the gates that fit, not an error about a gate nobody asked for.
        gates = [gate for gate in gates if gate.nqargs <= args.qubits]
    for gate in gates:
        # Such a gate has no placement at all: it would vanish from the search unnoticed.
        if gate.nqargs > args.qubits:
            raise UsageError(f"gate {str(gate)!r} acts on {gate.nqargs} qubits, more than the "
                             f"{args.qubits} given with --qubits")
    if args.output is not None:
        _need_qiskit(_output_format(args.output, args.format))
        _check_writable(args.output)
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(8), "little")
    start = time.perf_counter()
    if args.ray is not None:
        if args.output is not None and not args.show and not args.only_multi \
                and _output_format(args.output, args.format) == "postcard":
            # The shards' classes go straight into the file: this process never holds them all.
            return _generate_on_ray_to_file(args, gates, seed, start)
        eccs, report = _generate_on_ray(args, gates, seed)
        counters = report.counters
    else:
        evaluator = Evaluator.from_seed(args.qubits, seed)
        run = RawECCs.generate_naive if args.naive else RawECCs.generate
        with _search_output(args, gates) as finished:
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
    if args.output is not None:
        fmt = _output_format(args.output, args.format)
        saved = multi if args.only_multi else eccs
        _save(saved, args.output, fmt)
        print(_describe_save(saved, args.output, fmt))
    return 0


def _generate_on_ray(args, gates, seed, output=None):
    """The sharded search on Ray: (classes or None with `output`, report).
    Progress is one line per size level with --verbose, none otherwise."""
    from . import distributed

    distributed.import_ray()  # one clear error line without Ray, before anything starts
    report = distributed.SearchReport()
    progress = (lambda line: print(line, flush=True)) if args.verbose else None
    eccs = distributed.generate(args.qubits, gates, args.max_size, seed, shards=args.shards or 1,
                                address=args.ray or None, naive=args.naive, output=output, progress=progress,
                                report=report)
    return eccs, report


def _generate_on_ray_to_file(args, gates, seed, start) -> int:
    _, report = _generate_on_ray(args, gates, seed, output=args.output)
    seconds = time.perf_counter() - start
    print(f"{report.classes} classes, {report.multi_classes} with >= 2 members, "
          f"{report.counters[1]} circuits evaluated, {seconds:.2f} s, seed {seed}")
    print(f"saved {report.classes} classes to {args.output} (compact binary, "
          f"{os.path.getsize(args.output)} bytes)")
    return 0


def _class_summary(eccs):
    """(members per class, length of the first member per class), in class order."""
    sizes, lengths = [], []
    for ecc in eccs.to_list():
        circuits = ecc.circuits()  # the first member carries no swaps
        sizes.append(len(circuits))
        lengths.append(len(circuits[0]) if circuits else 0)
    return sizes, lengths


def info(args) -> int:
    eccs = _load(args.file)
    sizes, lengths = _class_summary(eccs)
    print(f"file: {args.file}")
    print(f"qubits: {eccs.nqubits}")
    multi = sum(1 for k in sizes if k >= 2)
    print(f"classes: {len(sizes)} ({multi} with >= 2 members)")
    print(f"members: {sum(sizes)}")
    if sizes:
        largest = max(range(len(sizes)), key=lambda i: sizes[i])
        print(f"largest class: {sizes[largest]} members (class {largest}, first member of "
              f"{lengths[largest]} instructions)")
        print("classes by length of their first member:")
        print(f"  {'length':>6}  {'classes':>8}  {'members':>8}")
        by_length: dict[int, tuple[int, int]] = {}
        for k, n in zip(sizes, lengths):
            count, members = by_length.get(n, (0, 0))
            by_length[n] = (count + 1, members + k)
        for n in sorted(by_length):
            count, members = by_length[n]
            print(f"  {n:>6}  {count:>8}  {members:>8}")
    if args.show:
        _show_classes(eccs, args.show)
    return 0


def _show_classes(eccs, limit: int) -> None:
    """The first `limit` classes with more than one member, each member a
    Qiskit text drawing (instruction lines without Qiskit)."""
    import shutil

    qiskit = _qiskit()
    width = shutil.get_terminal_size((100, 24)).columns
    shown = 0
    for k, ecc in enumerate(eccs.to_list()):
        if shown == limit:
            break
        circuits = ecc.circuits()
        if len(circuits) < 2:
            continue
        shown += 1
        print()
        print(f"class {k}: {len(circuits)} members")
        if qiskit is None:
            for c in circuits:
                print("  " + (" ".join(str(i) for i in c) or "(empty)"))
            continue
        drawings = [str(qiskit.to_qiskit(c, eccs.nqubits).draw(output="text", fold=-1)).splitlines()
                    for c in circuits]
        for line in _side_by_side(drawings, width):
            print(line.rstrip())
    if qiskit is None and shown:
        print(f"\n(install Qiskit for circuit drawings: {QISKIT_MISSING.split(': ', 1)[1]})")


def _side_by_side(drawings, width: int):
    """Lines that place the drawings next to each other, an "=" between two
    members on the middle row, in as many rows as the terminal width needs."""
    rows: list[list[tuple[list[str], int]]] = []
    row: list[tuple[list[str], int]] = []
    used = 0
    for d in drawings:
        while d and not d[-1].strip():
            d = d[:-1]
        w = max((len(line) for line in d), default=0)
        if row and used + 5 + w > width:
            rows.append(row)
            row, used = [], 0
        row.append((d, w))
        used += w + (5 if len(row) > 1 else 0)
    if row:
        rows.append(row)
    out = []
    for r, row in enumerate(rows):
        if r:
            out.append("")
        height = max(len(d) for d, _ in row)
        middle = (height - 1) // 2
        for y in range(height):
            cells = [(d[y] if y < len(d) else "").ljust(w) for d, w in row]
            sep = "  =  " if y == middle else "     "
            line = cells[0]
            for cell in cells[1:]:
                line += sep + cell
            if r and y == middle:
                line = "=  " + line  # a continued row still reads as one chain of equalities
            elif r:
                line = "   " + line
            out.append(line)
    return out


def check(args) -> int:
    eccs = _load(args.file)
    failing = eccs.check()
    for ecc in failing:
        print(ecc)
    print(f"{len(eccs)} classes checked on a fresh random state, {len(failing)} failing")
    return 1 if failing else 0


def convert(args) -> int:
    fmt = _output_format(args.output, args.format)
    _need_qiskit(fmt)
    _check_writable(args.output)
    eccs = _load(args.input)
    if args.only_multi:
        eccs = eccs.filter_single()
    _save(eccs, args.output, fmt)
    print(_describe_save(eccs, args.output, fmt))
    return 0


@contextlib.contextmanager
def _stderr_silenced(active: bool):
    """Sends standard error to /dev/null: file descriptor 2 (the native
    lines) and sys.stderr (the progress bars)."""
    if not active:
        yield
        return
    sys.stderr.flush()
    saved, saved_stream = os.dup(2), sys.stderr
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
            sys.stderr = null
            yield
    finally:
        sys.stderr = saved_stream
        os.dup2(saved, 2)
        os.close(saved)


def prover(args) -> int:
    from . import IdentityProver

    _check_writable(args.output)
    eccs = _load(args.eccs_file)
    start = time.perf_counter()
    with _stderr_silenced(args.quiet):
        built = IdentityProver.build_from_eccs(eccs)
    seconds = time.perf_counter() - start
    try:
        built.dump_postcard(args.output)
    except (OSError, ValueError) as e:
        raise FileError(f"cannot write {args.output}: {e}") from None
    assumptions, identities, keys, circuits = built._counts()
    print(f"{keys} rule keys with {circuits} rewrites, {identities} identities, {assumptions} assumptions, "
          f"{seconds:.2f} s")
    print(f"saved the prover to {args.output} ({os.path.getsize(args.output)} bytes)")
    return 0


# One instruction in its display form: a gate name, possibly with its
# parameters in parentheses ("rz(pi/3)"), then the qubits in parentheses.
_INSTRUCTION = re.compile(r"(?P<gate>[^\s(),]+(?:\([^()\s]*\))?)\((?P<qubits>[^()]*)\)")
# A trailing permutation: the positions' images separated by spaces, "(1 0)".
_PERMUTATION = re.compile(r"\((?P<images>[0-9\s]*)\)")


def _index(digits: str) -> int:
    """A qubit index from ASCII digits. One of more than three digits is out
    of range anyway: it reads as MAX_QUBITS, before int() could refuse it."""
    digits = digits.lstrip("0") or "0"
    return int(digits) if len(digits) <= 3 else MAX_QUBITS


def parse_identity(text: str):
    """A Circ from instructions in their display form, optionally followed by
    a permutation; without one the identity permutation of the qubits used."""
    from . import Circ, Gate, Instr

    instrs, perm, pos = [], None, 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos == len(text):
            break
        if perm is not None:
            raise UsageError(f"unexpected {text[pos:]!r} after the permutation in {text!r}")
        m = _INSTRUCTION.match(text, pos)
        if m is None:
            m = _PERMUTATION.match(text, pos)
            if m is None:
                raise UsageError(f"cannot read an instruction at {text[pos:]!r} (expected a form such as "
                                 f"'h(0)' or 'cx(0, 1)')")
            images = m.group("images").split()
            if len(images) > MAX_QUBITS:
                raise UsageError(f"{m.group(0)!r} covers {len(images)} qubits; at most {MAX_QUBITS} are "
                                 "supported")
            perm = tuple(_index(v) for v in images)
            if sorted(perm) != list(range(len(perm))):
                raise UsageError(f"{m.group(0)!r} is not a permutation of 0..{len(perm) - 1}")
        else:
            name = m.group("gate")
            gate = Gate.from_name(name)
            if gate is None:
                raise UsageError(f"unknown gate {name!r} in {m.group(0)!r} (known gates: "
                                 f"{', '.join(BUILTIN_GATES)})")
            parts = [q.strip() for q in m.group("qubits").split(",")]
            if not all(q.isdigit() and q.isascii() for q in parts):
                raise UsageError(f"bad qubit list in {m.group(0)!r} (expected indices such as '(0, 1)')")
            qubits = [_index(q) for q in parts]
            if len(qubits) != gate.nqargs:
                raise UsageError(f"{m.group(0)!r}: gate {name!r} acts on {gate.nqargs} qubit(s), "
                                 f"{len(qubits)} given")
            if any(q >= MAX_QUBITS for q in qubits) or len(set(qubits)) != len(qubits):
                raise UsageError(f"{m.group(0)!r}: qubits must be distinct and below {MAX_QUBITS}")
            instrs.append(Instr(gate, qubits))
        pos = m.end()
    used = max((q + 1 for i in instrs for q in i.qargs), default=0)
    if perm is not None and len(perm) < used:
        raise UsageError(f"the permutation {perm} covers {len(perm)} qubits but the instructions use {used}")
    return Circ(instrs, perm)


def prove(args) -> int:
    from . import IdentityProver

    circ = parse_identity(args.identity)
    try:
        identity = circ.rotate_representative()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:  # noqa: BLE001 - the identity check fails with a fatal error
        raise UsageError(f"{args.identity!r} is not an identity circuit (it differs from the identity "
                         "on a random state)") from None
    if len(identity) >= MAX_PROVABLE:
        # Rewriting cuts pieces out of the identity along selections listed up to this length.
        raise UsageError(f"the identity has {len(identity)} instructions once simplified; the prover rewrites "
                         f"identities of at most {MAX_PROVABLE - 1}")
    try:
        loaded = IdentityProver.from_postcard(args.prover_file)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001 - also a fatal error: an unknown gate name
        raise FileError(f"cannot read {args.prover_file}: {e}") from None
    with _stdout_silenced(args.quiet):
        if args.proof:
            proof = loaded.export_proof(identity, args.additional_size, args.count_limit)
            derivable = proof is not None
        else:
            derivable = loaded.prove_identity(identity, args.additional_size, args.count_limit) is None
    print("derivable" if derivable else "not derivable within the limits")
    if derivable and args.proof:
        print(str(proof), end="")
    return 0 if derivable else 1


def _print_error(e: BaseException) -> None:
    # One line, whatever the message holds: file names and file contents may
    # carry line breaks, and a second line could pass for real output.
    text = str(e).replace("\r", "\\r").replace("\n", "\\n")
    print(f"{PROG}: error: {text}", file=sys.stderr)


def main(argv=None) -> int:
    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
    except UsageError as e:
        _print_error(e)
        return 2
    except FileError as e:
        _print_error(e)
        return 1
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
        _print_error(e)
        return 1


if __name__ == "__main__":
    sys.exit(main())

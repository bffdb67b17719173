"""Reading and writing the collection files the commands take and give:
the compact binary format, Quartz JSON and OpenQASM 2 through Qiskit."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import tempfile
from collections.abc import Callable, Iterator, Sequence
from types import ModuleType

from ..larkspan import ECCs, Gate, Instr

from .common import FORMATS, QISKIT_MISSING, FileError, UsageError

TYPE_CHECKING = False  # typing.TYPE_CHECKING without importing typing at start-up
if TYPE_CHECKING:
    from typing import IO


def add_output_options(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--format", choices=FORMATS, default=None,
                   help=f"format of {what}: postcard (compact binary, the default), json (Quartz ECC "
                   "JSON, the default for names ending in .json) or qasm (OpenQASM 2 through Qiskit, one "
                   "program per member, the default for names ending in .qasm)")
    p.add_argument("--only-multi", action="store_true",
                   help="keep only the classes with at least two members")
    p.add_argument("--quartz-swaps", action="store_true",
                   help="Quartz JSON: write every class once per distinct member permutation, the other members' "
                   "permutations as swap gates (the default only when swap is one of the gates; otherwise each "
                   "such variant keeps the members of its own permutation, so the file holds no swap gate)")
    p.add_argument("--quartz-names-as-is", action="store_true",
                   help="Quartz JSON: write gates Quartz has no form for (cy, cs, csdg, ...) by their display "
                   "names instead of refusing the collection (Quartz's reader takes such a name for h)")


# Built-in gates Quartz has no gate for (its reader would take them for h).
QUARTZ_LESS = ("cy", "cs", "csdg")
NAMES_AS_IS = "--quartz-names-as-is writes their display names anyway"


def check_quartz_options(args: argparse.Namespace, fmt: str) -> None:
    """The Quartz options need Quartz JSON output."""
    if (args.quartz_swaps or args.quartz_names_as_is) and fmt != "json":
        raise UsageError("--quartz-swaps and --quartz-names-as-is apply to Quartz JSON output only "
                         "(OUT ending in .json, or --format json)")


def refuse_quartz_less(args: argparse.Namespace, gates: Sequence[Gate]) -> None:
    """Refuses, before any search, gates that Quartz JSON cannot hold."""
    missing = [str(g) for g in gates if str(g) in QUARTZ_LESS]
    if missing and not args.quartz_names_as_is:
        raise UsageError(f"Quartz has no gate for {', '.join(missing)}; {NAMES_AS_IS}")


def output_format(path: str, fmt: str | None) -> str:
    """The explicit --format, else json for names ending in .json, else postcard."""
    if fmt is not None:
        return fmt
    lower = path.lower()
    if lower.endswith(".json"):
        return "json"
    return "qasm" if lower.endswith(".qasm") else "postcard"


def check_writable(path: str) -> None:
    """Refuses an output path that cannot be written, before any long work starts."""
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        # The file writers take UTF-8 names only; say so now, not after a long search.
        shown = os.fsencode(path).decode("utf-8", "backslashreplace")
        raise FileError(f"cannot write {shown}: the file name is not valid UTF-8, which larkspan's "
                        "writers need") from None
    if os.path.isdir(path):
        raise FileError(f"cannot write {path}: it is a directory")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileError(f"cannot write {path}: the directory {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise FileError(f"cannot write {path}: no permission to create files in {folder}")
    if os.path.exists(path) and not os.access(path, os.W_OK):
        raise FileError(f"cannot write {path}: the file is write-protected")


def qiskit_module() -> ModuleType | None:
    """larkspan.qiskit, or None without Qiskit."""
    try:
        from .. import qiskit
    except ImportError:
        return None
    return qiskit


def need_qiskit(fmt: str) -> None:
    """Refuses OpenQASM output without Qiskit before any work starts."""
    if fmt == "qasm" and qiskit_module() is None:
        raise RuntimeError(f"writing OpenQASM: {QISKIT_MISSING}")


SYMBOLIC_QASM = ("OpenQASM 2 programs cannot hold free parameters: save classes of symbolic gates "
                 "(rz(p0), ...) as compact binary or Quartz JSON")


class _QasmPrograms:
    """OpenQASM 2 programs exactly as Qiskit's exporter writes them, without
    building a Qiskit circuit per member: the exporter writes each distinct
    instruction (gate and qubits) once, as a program of its own, and a
    member's program is the common header and its instructions' lines. An
    instruction that needs more than its own line (a gate defined in the
    header: cs, csdg, gates from matrices) leaves its members to the
    exporter whole. Symbolic gates raise ValueError: a program cannot hold
    free parameters."""

    def __init__(self, nqubits: int) -> None:
        from qiskit import qasm2

        from ..qiskit import to_qiskit

        self.n = nqubits
        self.dumps, self.to_qiskit = qasm2.dumps, to_qiskit
        self.header = self.dumps(self.to_qiskit([], nqubits))
        self.lines: dict[tuple[Gate, bytes], str | None] = {}

    def program(self, circuit: Sequence[Instr]) -> str:
        parts = [self.header]
        for instr in circuit:
            key = (instr.gate, instr.qargs)
            line = self.lines[key] if key in self.lines else self._line(key, instr)
            if line is None:
                return str(self.dumps(self.to_qiskit(circuit, self.n)))
            parts.append(line)
        return "\n".join(parts)

    def _line(self, key: tuple[Gate, bytes], instr: Instr) -> str | None:
        if instr.gate.symbolic is not None:
            raise ValueError(SYMBOLIC_QASM)
        head, _, line = self.dumps(self.to_qiskit([instr], self.n)).rpartition("\n")
        self.lines[key] = line if head == self.header else None
        return self.lines[key]


def _write_qasm(eccs: ECCs, out: IO[str]) -> None:
    """Every member of every class as an OpenQASM 2 program (Qiskit's
    exporter's text), a comment line before each class, written class by
    class with a bar of classes on a terminal. The classes are taken one at a
    time from the collection, so memory stays bounded however many there are."""
    n = eccs.nqubits
    total = len(eccs)
    programs = _QasmPrograms(n)
    out.write(f"// {total} classes of circuits on {n} qubits, written by larkspan: every member is an "
              "OpenQASM 2 program of its own, its trailing qubit permutation written as swap gates\n")
    with progress_bar(total, "classes", "writing OpenQASM") as advance:
        for k, ecc in enumerate(eccs):
            circuits = ecc.circuits()
            out.write(f"\n// class {k}: {len(circuits)} member{'' if len(circuits) == 1 else 's'}\n")
            out.write("\n\n".join(programs.program(c) for c in circuits))
            out.write("\n")
            advance()


@contextlib.contextmanager
def progress_bar(total: int, unit: str, what: str) -> Iterator[Callable[[], None]]:
    """A tqdm bar of `total` items on standard error when it is a terminal;
    yields the function that counts one item. No bar, and no tqdm, otherwise."""
    if not sys.stderr.isatty():
        yield lambda: None
        return
    from tqdm import tqdm

    with tqdm(total=total, desc=what, unit=" " + unit, file=sys.stderr,
              mininterval=0.2) as bar:
        yield lambda: bar.update(1)


def write_atomically(path: str, write: Callable[[IO[str]], None]) -> None:
    """Replaces path with what write(file) writes, through the native
    writers' own rules: atomically, devices and pipes in place, links
    followed, permissions kept, no temporary file left behind."""
    # Staged in an unnamed temporary file (nothing is left if the process is
    # killed), so that a large collection's text never sits in memory whole.
    with tempfile.TemporaryFile("w+", encoding="utf-8") as staged:
        write(staged)
        staged.flush()
        staged.seek(0)
        ECCs._write_text_from(path, staged.fileno())


def save(eccs: ECCs, path: str, fmt: str, swaps: bool | None = None,
         names_as_is: bool = False) -> tuple[int, int] | None:
    """Writes the collection; for Quartz JSON returns (classes, variants)
    written, `swaps` and `names_as_is` as ECCs.export_quartz takes them."""
    try:
        if fmt == "qasm":
            write_atomically(path, lambda f: _write_qasm(eccs, f))
        elif fmt == "json":
            return eccs.export_quartz(path, swaps=swaps, names_as_is=names_as_is)
        else:
            eccs.dump_postcard(path)
    except (OSError, ValueError) as e:
        # The Python keyword, as this command line spells it.
        text = str(e).replace("names_as_is writes their display names anyway", NAMES_AS_IS)
        raise FileError(f"cannot write {path}: {text}") from None
    return None


def _is_quartz_json(path: str) -> bool:
    """Whether the file holds Quartz JSON, by its contents rather than its
    name: the text starts with "[" and "[" (a compact binary file starts with
    its class count). Reading errors are left to the real reader."""
    try:
        with open(path, "rb") as f:
            head = f.read(256).lstrip(b" \t\r\n")
    except (OSError, ValueError):
        return False
    return head[:1] == b"[" and head[1:].lstrip(b" \t\r\n")[:1] == b"["


def load(path: str) -> ECCs:
    """A collection from a compact binary file or a Quartz ECC JSON file."""
    if path.lower().endswith(".qasm"):
        raise FileError(f"cannot read {path}: OpenQASM files cannot be read back (they write "
                        "permutations as swap gates); give a compact binary file saved by generate -o")
    reader = ECCs.from_quartz if _is_quartz_json(path) else ECCs.from_postcard
    try:
        return reader(path)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001 - also a fatal error: a gate name no gate displays as
        raise FileError(f"cannot read {path}: {e}") from None


def describe_save(eccs: ECCs, path: str, fmt: str, quartz_counts: tuple[int, int] | None = None) -> str:
    size = os.path.getsize(path)
    if fmt == "json":
        # Quartz JSON has no room for single-member classes, nor, without swap
        # gates, for members of another permutation than their variant's.
        classes, variants = quartz_counts if quartz_counts else (eccs._multi_len(), None)
        detail = "" if variants is None else f" as {variants} variants"
        return f"saved {classes} classes with >= 2 members{detail} to {path} (Quartz JSON, {size} bytes)"
    kind = "OpenQASM 2" if fmt == "qasm" else "compact binary"
    return f"saved {len(eccs)} classes to {path} ({kind}, {size} bytes)"


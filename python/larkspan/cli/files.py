"""Reading and writing the collection files the commands take and give:
the compact binary format, Quartz JSON and OpenQASM 2 through Qiskit."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Callable, Iterator
from types import ModuleType

from ..larkspan import ECCs

from .common import FORMATS, QISKIT_MISSING, FileError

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


def _write_qasm(eccs: ECCs, out: IO[str]) -> None:
    """Every member of every class as an OpenQASM 2 program (Qiskit's
    exporter), a comment line before each class, written class by class with
    a bar of classes on a terminal: a large collection's text never sits in
    memory whole, and each class is let go once written."""
    from qiskit import qasm2

    from ..qiskit import to_qiskit

    n = eccs.nqubits
    classes = eccs.to_list()
    classes.reverse()  # popped from the end in class order, so each is freed once written
    out.write(f"// {len(classes)} classes of circuits on {n} qubits, written by larkspan: every member is an "
              "OpenQASM 2 program of its own, its trailing qubit permutation written as swap gates\n")
    with progress_bar(len(classes), "classes", "writing OpenQASM") as advance:
        for k in range(len(classes)):
            circuits = classes.pop().circuits()
            if any(i.gate.symbolic is not None for c in circuits for i in c):
                raise ValueError(SYMBOLIC_QASM)
            out.write(f"\n// class {k}: {len(circuits)} member{'' if len(circuits) == 1 else 's'}\n")
            out.write("\n\n".join(qasm2.dumps(to_qiskit(c, n)) for c in circuits))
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
    """Replaces path only once write(file) has completely written the new text."""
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
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def save(eccs: ECCs, path: str, fmt: str) -> None:
    try:
        if fmt == "qasm":
            write_atomically(path, lambda f: _write_qasm(eccs, f))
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


def load(path: str) -> ECCs:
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


def describe_save(eccs: ECCs, path: str, fmt: str) -> str:
    size = os.path.getsize(path)
    if fmt == "json":
        # Quartz JSON has no room for single-member classes.
        return (f"saved {len(eccs.filter_single())} classes with >= 2 members to {path} "
                f"(Quartz JSON, {size} bytes)")
    kind = "OpenQASM 2" if fmt == "qasm" else "compact binary"
    return f"saved {len(eccs)} classes to {path} ({kind}, {size} bytes)"


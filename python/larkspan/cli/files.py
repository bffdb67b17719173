"""Reading and writing the collection files the commands take and give:
the compact binary format, Quartz JSON and OpenQASM 2 through Qiskit."""

from __future__ import annotations

import contextlib
import os

from .common import FORMATS, QISKIT_MISSING, FileError


def add_output_options(p, what: str) -> None:
    p.add_argument("--format", choices=FORMATS, default=None,
                   help=f"format of {what}: postcard (compact binary, the default), json (Quartz ECC "
                   "JSON, the default for names ending in .json) or qasm (OpenQASM 2 through Qiskit, one "
                   "program per member, the default for names ending in .qasm)")
    p.add_argument("--only-multi", action="store_true",
                   help="keep only the classes with at least two members")


def output_format(path: str, fmt) -> str:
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


def qiskit_module():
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


def _qasm_text(eccs) -> str:
    """Every member of every class as an OpenQASM 2 program (Qiskit's
    exporter), a comment line before each class."""
    from qiskit import qasm2

    to_qiskit = qiskit_module().to_qiskit
    n = eccs.nqubits
    classes = eccs.to_list()
    out = [f"// {len(classes)} classes of circuits on {n} qubits, written by larkspan: every member is an "
           "OpenQASM 2 program of its own, its trailing qubit permutation written as swap gates"]
    for k, ecc in enumerate(classes):
        circuits = ecc.circuits()
        if any(i.gate.symbolic is not None for c in circuits for i in c):
            raise ValueError(SYMBOLIC_QASM)
        out.append("")
        out.append(f"// class {k}: {len(circuits)} member{'' if len(circuits) == 1 else 's'}")
        out.append("\n\n".join(qasm2.dumps(to_qiskit(c, n)) for c in circuits))
    return "\n".join(out) + "\n"


def write_atomically(path: str, text: str) -> None:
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


def save(eccs, path: str, fmt: str) -> None:
    try:
        if fmt == "qasm":
            write_atomically(path, _qasm_text(eccs))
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


def load(path: str):
    from .. import ECCs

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


def describe_save(eccs, path: str, fmt: str) -> str:
    size = os.path.getsize(path)
    if fmt == "json":
        # Quartz JSON has no room for single-member classes.
        return (f"saved {len(eccs.filter_single())} classes with >= 2 members to {path} "
                f"(Quartz JSON, {size} bytes)")
    kind = "OpenQASM 2" if fmt == "qasm" else "compact binary"
    return f"saved {len(eccs)} classes to {path} ({kind}, {size} bytes)"


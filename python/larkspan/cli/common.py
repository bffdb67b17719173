"""What every command shares: the usage and file errors, the argument types,
the gate list parser and the redirection of the native output streams."""

from __future__ import annotations

import argparse
import contextlib
import os
import re
import sys
from collections.abc import Iterator

from ..larkspan import Gate

TYPE_CHECKING = False  # typing.TYPE_CHECKING without importing typing at start-up
if TYPE_CHECKING:
    from typing import NoReturn

PROG = "larkspan"

# Display names of the built-in gates, for the help text and error messages.
BUILTIN_GATES = (
    "i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap",
    "t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)",
)

# Parametrised families: with --params a bare family name stands for the
# family over every allowed angle expression; otherwise name an angle, rz(p0).
FAMILIES = ("rz", "p", "rx", "ry", "cp", "crz", "rzz")
MAX_PARAMS = 8  # the input parameters p0 ... p7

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
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


_DECIMAL = re.compile(r"\s*[-+]?[0-9]+\s*")


def non_negative(text: str) -> int:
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


def positive(text: str) -> int:
    value = non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def max_size_arg(text: str) -> int:
    # The search always extends the empty circuit once, so 0 would silently mean 1.
    value = positive(text)
    if value >= 2 ** 64:
        raise argparse.ArgumentTypeError(f"the maximum size must be below 2**64, got {value}")
    return value


def seed_arg(text: str) -> int:
    value = non_negative(text)
    if value >= 2 ** 64:
        raise argparse.ArgumentTypeError(f"the seed must be below 2**64, got {value}")
    return value


def qubit_count(text: str) -> int:
    value = non_negative(text)
    if not 1 <= value <= MAX_QUBITS:
        raise argparse.ArgumentTypeError(f"the qubit count must be between 1 and {MAX_QUBITS}, got {value}")
    return value


def word(text: str) -> int:
    value = non_negative(text)
    if value >= 2 ** 64:
        raise argparse.ArgumentTypeError(f"expected a value below 2**64, got {value}")
    return value



def param_count(text: str) -> int:
    value = non_negative(text)
    if not 1 <= value <= MAX_PARAMS:
        raise argparse.ArgumentTypeError(f"the parameter count must be between 1 and {MAX_PARAMS}, got {value}")
    return value


def angle_expressions(params: int, sums: bool) -> list[str]:
    """The angles a bare family name stands for: the inputs p0 ... p(params-1),
    and with `sums` every pairwise sum p_i + p_j (i <= j), as Quartz's Nam sets."""
    angles = [f"p{k}" for k in range(params)]
    if sums:
        angles += [f"p{i}+p{j}" for i in range(params) for j in range(i, params)]
    return angles


def parse_gates(text: str, params: int | None = None, sums: bool = False) -> list[Gate]:
    """The gates of a comma-separated list. With `params`, a bare family name
    (rz, rx, ...) expands into the family over angle_expressions(params, sums),
    and no gate may use an input beyond them."""
    names = [part.strip() for part in text.split(",")]
    if not any(names):
        raise UsageError("no gates given (example: --gates h,cx,t)")
    gates: list[Gate] = []
    for name in names:
        if not name:
            raise UsageError(f"empty gate name in {text!r}")
        if name in FAMILIES:
            if params is None:
                raise UsageError(f"{name!r} is a parametrised family: give --params N to use it over the input "
                                 f"parameters p0..p(N-1), or name an angle such as {name}(p0)")
            expanded = [Gate.named(f"{name}({angle})") for angle in angle_expressions(params, sums)]
        else:
            gate = Gate.from_name(name)
            if gate is None:
                raise UsageError(f"unknown gate {name!r} (known gates: {', '.join(BUILTIN_GATES)}; families over "
                                 f"input parameters p0..p7: {', '.join(f + '(p0)' for f in FAMILIES)})")
            expanded = [gate]
        for gate in expanded:
            if gate.nqargs not in (1, 2):
                raise UsageError(f"gate {name!r} acts on {gate.nqargs} qubits; "
                                 "only 1- and 2-qubit gates are supported")
            form = gate.symbolic
            if form is not None and params is not None:
                used = max(k for k, c in enumerate(form[1]) if c)
                if used >= params:
                    raise UsageError(f"gate {name!r} uses p{used}, beyond the {params} input parameters "
                                     f"given with --params")
            if gate not in gates:
                gates.append(gate)
    return gates


@contextlib.contextmanager
def stdout_silenced(active: bool) -> Iterator[None]:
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
def stderr_silenced(active: bool) -> Iterator[None]:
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



class FileError(Exception):
    """A file that cannot be read or written: reported as one line, exit status 1."""



def print_error(e: BaseException | str) -> None:
    # One line, whatever the message holds: file names and file contents may
    # carry line breaks, and a second line could pass for real output.
    text = str(e).replace("\r", "\\r").replace("\n", "\\n")
    print(f"{PROG}: error: {text}", file=sys.stderr)


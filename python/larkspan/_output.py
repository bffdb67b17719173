"""Silencing and redirecting what native operations print while they work.

The native code writes its progress and search lines straight to the
process's file descriptors 1 and 2 (not through sys.stdout), and draws its
bars on sys.stderr. Redirecting the two descriptors, with sys.stdout and
sys.stderr made to write to them, therefore catches all of it.
"""

from __future__ import annotations

import contextlib
import io
import os
import sys
import tempfile
from collections.abc import Iterator

TYPE_CHECKING = False  # typing.TYPE_CHECKING without importing typing when the package loads
if TYPE_CHECKING:
    from typing import IO, Any, TypeAlias

    Target: TypeAlias = "str | os.PathLike[str] | IO[Any] | int | None"


def _flush() -> None:
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            with contextlib.suppress(Exception):
                stream.flush()


@contextlib.contextmanager
def _descriptors_to(fd: int, which: tuple[int, ...]) -> Iterator[None]:
    """Points each descriptor of `which` at `fd` for the block, then back;
    sys.stdout and sys.stderr follow them, also where they wrote elsewhere
    (a notebook, a test's capture), so that progress bars drawn on
    sys.stderr go the same way as the native lines."""
    _flush()
    saved = [(target, os.dup(target)) for target in which]
    streams = {1: "stdout", 2: "stderr"}
    replaced: list[tuple[str, Any, IO[str]]] = []
    try:
        for target in which:
            os.dup2(fd, target)
            old = getattr(sys, streams[target])
            new = open(target, "w", closefd=False, encoding=getattr(old, "encoding", None) or "utf-8",
                       errors="backslashreplace", buffering=1)
            replaced.append((streams[target], old, new))
            setattr(sys, streams[target], new)
        yield
    finally:
        _flush()
        for name, old, new in reversed(replaced):
            setattr(sys, name, old)
            new.close()
        for target, copy in saved:
            os.dup2(copy, target)
            os.close(copy)


@contextlib.contextmanager
def redirect_output(target: Target, *, stdout: bool = True, stderr: bool = True) -> Iterator[None]:
    """Sends what is written to standard output and standard error inside the
    block to `target`: the native progress and search lines, the progress
    bars, and Python's own prints alike.

    `target` is a path (the file is appended to, created when missing), an
    open file or a file descriptor (written to directly when it has one;
    otherwise, as for io.StringIO, the text is collected in a temporary file
    and written to it when the block ends), or None to discard the output.
    `stdout=False` or `stderr=False` leaves that stream alone. The streams
    are the process's own, so output of other threads during the block goes
    the same way; blocks nest.
    """
    which = tuple(fd for fd, chosen in ((1, stdout), (2, stderr)) if chosen)
    if target is None:
        with open(os.devnull, "wb") as null, _descriptors_to(null.fileno(), which):
            yield
        return
    if isinstance(target, int):
        with _descriptors_to(target, which):
            yield
        return
    if isinstance(target, (str, os.PathLike)):
        with open(target, "ab") as f, _descriptors_to(f.fileno(), which):
            yield
        return
    try:
        fd = target.fileno()
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is both of the last two
        fd = -1
    if fd >= 0:
        with contextlib.suppress(Exception):
            target.flush()
        with _descriptors_to(fd, which):
            yield
        return
    with tempfile.TemporaryFile() as spool:
        try:
            with _descriptors_to(spool.fileno(), which):
                yield
        finally:
            spool.seek(0)
            data = spool.read()
            # Binary files take the bytes; anything else (io.StringIO, a logger's stream) the text.
            if isinstance(target, (io.RawIOBase, io.BufferedIOBase)):
                target.write(data)
            else:
                target.write(data.decode("utf-8", "replace"))


@contextlib.contextmanager
def quiet(*, stdout: bool = True, stderr: bool = True) -> Iterator[None]:
    """Discards what is written to standard output and standard error inside
    the block (native progress and search lines, progress bars, prints):
    `with larkspan.quiet(): RawECCs.generate(...)`. `stdout=False` or
    `stderr=False` keeps that stream."""
    with redirect_output(None, stdout=stdout, stderr=stderr):
        yield

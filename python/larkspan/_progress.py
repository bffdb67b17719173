"""Live progress bars of `larkspan generate`, one per size level.

The search holds the interpreter while it runs, so the bars are drawn by
this separate process. The command line names the write end of a pipe into
our standard input in the environment variable LARKSPAN_STATUS_FD; the
search then writes one status line there when a size level starts and every
400 circuits it extends:

    <size> <evaluations of this level> <evaluations so far> <classes so far> <monotonic ns>

and the command line ends with `done <evaluations> <classes>`. The bars go
to standard error. Each bar runs on the search's clock (the time stamps of
the lines, CLOCK_MONOTONIC as time.monotonic reads it), so its rate is the
search's even when this process, on a busy machine, reads a burst of lines
at once. Run as a script (not imported from the package), so that it starts
without loading the native module.
"""
from __future__ import annotations

import os
import signal
import sys
import time
from typing import Any


class Bars:
    def __init__(self, tqdm: Any) -> None:
        self.tqdm = tqdm
        self.bar: Any = None
        self.size: int | None = None
        self.start = 0  # evaluations before the open bar's level
        self.now = time.monotonic()  # the search's time of the latest line
        # Follow the terminal's size, unless it reports none (a bare pseudo-terminal):
        # tqdm would then draw nothing at all.
        self.fixed: tuple[int, int] | None
        try:
            shape = os.get_terminal_size(sys.stderr.fileno())
            self.fixed = None if shape.columns > 0 and shape.lines > 0 else (100, 50)
        except OSError:
            self.fixed = (100, 50)

    def clock(self) -> float:
        return self.now

    def line(self, text: str) -> None:
        fields = text.split()
        if not fields or not all(f.isdigit() for f in fields[1:]):
            return
        if fields[0] == "done" and len(fields) == 3:
            self.now = max(self.now, time.monotonic())
            self.finish(int(fields[1]), int(fields[2]))
            return
        if len(fields) != 5 or not fields[0].isdigit():
            return
        size, total, evaluated, classes, stamp = map(int, fields)
        self.now = stamp / 1e9
        if size != self.size:
            self.finish(evaluated, classes)  # the level just ended with these classes
            self.size, self.start = size, evaluated
            self.bar = self.tqdm(desc=f"size {size}", total=total, unit=" circuits", unit_scale=True,
                                 file=sys.stderr, leave=True, smoothing=0.1, dynamic_ncols=self.fixed is None,
                                 ncols=self.fixed and self.fixed[0], nrows=self.fixed and self.fixed[1])
            self.bar._time = self.clock
            self.bar.start_t = self.bar.last_print_t = self.now
        self.bar.set_postfix_str(f"{classes} classes", refresh=False)
        self.bar.update(evaluated - self.start - self.bar.n)

    def finish(self, evaluated: int, classes: int) -> None:
        """Closes the open bar at the counts its level reached."""
        if self.bar is not None:
            self.bar.set_postfix_str(f"{classes} classes", refresh=False)
            self.bar.update(evaluated - self.start - self.bar.n)
            self.bar.close()
            self.bar = None


def main() -> None:
    # Ctrl-C reaches the whole process group: the command line handles it and
    # closes the pipe, which ends this process.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        from tqdm import tqdm
    except ImportError:  # no bars, but keep reading so that the search never blocks on the pipe
        tqdm = None
    bars = Bars(tqdm) if tqdm else None
    for raw in sys.stdin.buffer:
        if bars:
            bars.line(raw.decode("ascii", "replace"))
    if bars and bars.bar is not None:
        bars.bar.close()


if __name__ == "__main__":
    main()

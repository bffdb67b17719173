"""Live progress bars of `larkspan generate`, one per size level.

The search holds the interpreter while it runs, so the bars are drawn by
this separate process. The command line names the write end of a pipe into
our standard input in the environment variable LARKSPAN_STATUS_FD; the
search then writes one status line there when a size level starts and every
400 circuits it extends:

    <size> <evaluations of this level> <evaluations so far> <classes so far>

and the command line ends with `done <evaluations>`. The bars go to standard
error. Run as a script (not imported from the package), so that it starts
without loading the native module.
"""
import os
import signal
import sys


class Bars:
    def __init__(self, tqdm):
        self.tqdm = tqdm
        self.bar = None
        self.size = None
        self.start = 0  # evaluations before the open bar's level
        # Follow the terminal's size, unless it reports none (a bare pseudo-terminal):
        # tqdm would then draw nothing at all.
        try:
            shape = os.get_terminal_size(sys.stderr.fileno())
            self.fixed = None if shape.columns > 0 and shape.lines > 0 else (100, 50)
        except OSError:
            self.fixed = (100, 50)

    def line(self, text):
        fields = text.split()
        if fields[:1] == ["done"] and len(fields) == 2 and fields[1].isdigit():
            self.finish(int(fields[1]))
            return
        if len(fields) != 4 or not all(f.isdigit() for f in fields):
            return
        size, total, evaluated, classes = map(int, fields)
        if size != self.size:
            if self.bar is not None:  # the level just ended with these classes
                self.bar.set_postfix_str(f"{classes} classes", refresh=False)
            self.finish(evaluated)
            self.size, self.start = size, evaluated
            self.bar = self.tqdm(desc=f"size {size}", total=total, unit=" circuits", unit_scale=True,
                                 file=sys.stderr, leave=True, smoothing=0.1, dynamic_ncols=self.fixed is None,
                                 ncols=self.fixed and self.fixed[0], nrows=self.fixed and self.fixed[1])
        self.bar.set_postfix_str(f"{classes} classes", refresh=False)
        self.bar.update(evaluated - self.start - self.bar.n)

    def finish(self, evaluated):
        """Closes the open bar at the count its level reached."""
        if self.bar is not None:
            self.bar.update(evaluated - self.start - self.bar.n)
            self.bar.close()
            self.bar = None


def main():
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

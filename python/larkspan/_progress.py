"""Live progress bars of `larkspan generate`, one per size level.

The search holds the interpreter while it runs and reports by writing its
progress lines to file descriptor 1, so the bars are drawn by this separate
process: the command line points descriptor 1 at a pipe into our standard
input for the length of the search. Each line

    #N Exploring <circuit> (Q queued, C ECCs, E circs, P circs perm)

names the circuit being extended; circuits of n instructions make the level
of size n + 1. A last line `#done E` gives the final count of evaluated
circuits. The bars go to standard error. Run as a script (not imported from
the package), so that it starts without loading the native module.
"""
import os
import re
import signal
import sys

LINE = re.compile(r"#(\d+) Exploring (.*) \((\d+) queued, (\d+) ECCs, (\d+) circs, (\d+) circs perm\)")
# The qubit list that closes every instruction, "(0)" or "(0, 1)"; parameters such as "(pi/4)" never match.
QUBITS = re.compile(r"\(\d+(?:, \d+)*\)")
DONE = re.compile(r"#done (\d+)")


class Bars:
    def __init__(self, tqdm):
        self.tqdm = tqdm
        # Follow the terminal's size, unless it reports none (a bare pseudo-terminal):
        # tqdm would then draw nothing at all.
        try:
            size = os.get_terminal_size(sys.stderr.fileno())
            self.fixed = None if size.columns > 0 and size.lines > 0 else (100, 50)
        except OSError:
            self.fixed = (100, 50)
        self.bar = None
        self.level = None
        self.evaluated = 0  # evaluated circuits counted into closed bars and the open one

    def line(self, text):
        if m := DONE.fullmatch(text):
            self.advance(int(m.group(1)))
            self.close()
            return
        m = LINE.fullmatch(text)
        if not m:
            return
        level = len(QUBITS.findall(m.group(2))) + 1
        evaluated, classes, queued = int(m.group(5)), int(m.group(4)), int(m.group(3))
        if level != self.level:
            self.advance(evaluated)
            self.close()
            self.level = level
            self.bar = self.tqdm(desc=f"size {level}", unit=" circuits", unit_scale=True, file=sys.stderr,
                                 leave=True, smoothing=0.1, dynamic_ncols=self.fixed is None,
                                 ncols=self.fixed and self.fixed[0], nrows=self.fixed and self.fixed[1])
        self.advance(evaluated)
        self.bar.set_postfix_str(f"{classes} classes, {queued} queued", refresh=False)

    def advance(self, evaluated):
        if self.bar is not None and evaluated > self.evaluated:
            self.bar.update(evaluated - self.evaluated)
        self.evaluated = max(self.evaluated, evaluated)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def main():
    # Ctrl-C reaches the whole process group: the command line handles it and
    # closes the pipe, which ends this process.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        from tqdm import tqdm
    except ImportError:  # no bars, but keep reading so the search never blocks on the pipe
        tqdm = None
    bars = Bars(tqdm) if tqdm else None
    for raw in sys.stdin.buffer:
        if bars:
            bars.line(raw.decode("utf-8", "replace").rstrip("\n"))
    if bars:
        bars.close()


if __name__ == "__main__":
    main()

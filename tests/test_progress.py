"""The live bars of `larkspan generate`: the search's status lines and the
bars process that draws them (larkspan/_progress.py)."""
import os

import pytest

from larkspan import Evaluator, Gate, RawECCs, _progress


class FakeBar:
    """Records what a tqdm bar is told; its clock is the one Bars installs."""

    def __init__(self, **kwargs):
        self.total, self.n, self.postfix, self.closed = kwargs["total"], 0, "", False
        self._time = lambda: 0.0
        self.start_t = self.last_print_t = 0.0

    def set_postfix_str(self, text, refresh=True):
        self.postfix = text

    def update(self, k):
        self.n += k

    def close(self):
        self.closed = True
        self.elapsed = self._time() - self.start_t


def test_bars_run_on_the_search_clock_and_end_at_the_final_counts():
    made = []
    bars = _progress.Bars(lambda **kw: made.append(FakeBar(**kw)) or made[-1])
    # A burst read late: the level took 2 s by the search's stamps.
    for line in ("1 12 0 1 1000000000", "1 12 6 4 2000000000", "2 60 12 7 3000000000",
                 "2 60 40 20 4500000000", "done 72 23"):
        bars.line(line)
    first, second = made
    assert (first.n, first.postfix, first.closed, first.elapsed) == (12, "7 classes", True, 2.0)
    assert (second.n, second.postfix, second.closed) == (60, "23 classes", True)


def test_search_writes_stamped_status_lines(monkeypatch):
    read_end, write_end = os.pipe()
    monkeypatch.setenv("LARKSPAN_STATUS_FD", str(write_end))
    try:
        RawECCs.generate(Evaluator.from_seed(2, 3), [Gate.named("h"), Gate.named("cx")], 2)
    finally:
        os.close(write_end)
    with os.fdopen(read_end) as f:
        lines = [line.split() for line in f]
    assert lines and all(len(fields) == 5 and all(x.isdigit() for x in fields) for fields in lines)
    stamps = [int(fields[4]) for fields in lines]
    assert stamps == sorted(stamps)

"""The search of `generate` spread over a Ray cluster, with the result of the
one-process search of the same seed, class for class and member for member.

The search is breadth-first, so it runs level by level (one circuit size at a
time), and within a level it files its candidates (frontier circuit in queue
order, then instruction in list order, then permutation pair in evaluator
order) in a fixed order. A class's content depends only on the circuits filed
under its own key, in that order. So:

  * Ray tasks evaluate chunks of the level's frontier (every worker builds
    the same seeded evaluator) and route each result to the shard that owns
    its key;
  * shards are Ray actors, each holding the classes of its keys; a shard
    files the chunks' records in chunk order, i.e. in candidate order;
  * the driver holds only the current and the next frontier: the circuits
    that opened a class, of all shards, in candidate order.

Circuits travel as rows of 16-bit indices into the instruction list (gate
handles are private to a process). Ray is an optional dependency:
``pip install "larkspan[ray]"``.

Failures: evaluation tasks are deterministic and side-effect free, so Ray may
rerun them when a worker dies (its default for tasks); shards are never
restarted (a restarted shard would have lost its classes). A shard that dies,
or a task that fails for good, ends the search with one DistributedError;
nothing is written then.
"""
from __future__ import annotations

import contextlib
import math
import os
import resource
import tempfile
import time
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Union

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from .larkspan import ECCs, Evaluator, Gate, Instr, RawECCs

__all__ = ["generate", "DistributedError", "RayMissingError", "SearchReport"]

# What a search is, as every worker rebuilds it: (qubits, seed, instructions
# as (gate name, qubit bytes), naive, shards).
_Spec = tuple[int, int, tuple[tuple[str, bytes], ...], bool, int]
# The progress of one level: (size, evaluated, total, classes at its end or None).
LevelProgress = Callable[[int, int, int, Union[int, None]], object]

# Records per (candidate, pair) as the native evaluate_chunk packs them.
RECORD_BYTES = 24


class DistributedError(RuntimeError):
    """A sharded search could not finish: a worker or a shard died, or one
    of them failed."""


class RayMissingError(ImportError):
    """Ray is not installed."""


def import_ray() -> Any:
    try:
        import ray
    except ImportError as e:
        raise RayMissingError(
            'the sharded search needs Ray: pip install "larkspan[ray]"') from e
    return ray


def _peak_rss_bytes() -> int:
    # ru_maxrss is in kilobytes on Linux.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# ---------------------------------------------------------------- worker side

# Per worker process: the evaluator and the instruction list of a search,
# built once and reused by every chunk of that search.
_SEARCHES: dict[_Spec, tuple[Evaluator, list[Instr]]] = {}


def _search_context(spec: _Spec) -> tuple[Evaluator, list[Instr]]:
    ctx = _SEARCHES.get(spec)
    if ctx is None:
        from . import Evaluator, Gate, Instr

        nqubits, seed, instr_specs = spec[0], spec[1], spec[2]
        instrs: list[Instr] = []
        for name, qargs in instr_specs:
            gate = Gate.from_name(name)
            if gate is None:
                raise DistributedError(f"gate {name!r} is not known in a worker process; "
                                       "a sharded search needs built-in gates")
            instrs.append(Instr(gate, list(qargs)))
        ctx = (Evaluator.from_seed(nqubits, seed), instrs)
        _SEARCHES.clear()  # one search at a time per worker is the common case
        _SEARCHES[spec] = ctx
    return ctx


def _evaluate_chunk(spec: _Spec, rows: bytes, count: int, size: int, base: int) -> bytes | tuple[bytes, ...]:
    from . import RawECCs

    evaluator, instrs = _search_context(spec)
    naive, nshards = spec[3], spec[4]
    parts = RawECCs.evaluate_chunk(evaluator, instrs, rows, count, size, base, naive, nshards)
    return tuple(parts) if nshards > 1 else parts[0]


class _Shard:
    """The classes of the keys one shard owns."""

    def __init__(self, spec: _Spec, index: int, max_size: int) -> None:
        from . import RawECCs

        evaluator, self.instrs = _search_context(spec)
        self.map = RawECCs.shard(evaluator, index, spec[4])
        self.max_size = max_size
        self.next_chunk = (0, 0)  # (size, chunk) expected next
        self.records = 0

    def file(self, order: tuple[int, int], rows: bytes, count: int, size: int, base: int,
             records: bytes) -> tuple[bytes, int]:
        # Chunks must be filed in candidate order; Ray runs an actor's calls
        # from one caller in submission order, and this check makes sure.
        if order != self.next_chunk:
            raise DistributedError(f"shard received chunk {order} while expecting {self.next_chunk}")
        self.next_chunk = (order[0], order[1] + 1)
        self.records += len(records) // RECORD_BYTES
        opened = self.map.file_chunk(self.instrs, rows, count, size, base, records, self.max_size)
        return opened, len(records)

    def end_level(self, next_size: int) -> int:
        self.next_chunk = (next_size, 0)
        return len(self.map)

    def result(self) -> bytes:
        """The shard's classes, simplified and sorted, as a compact binary collection."""
        eccs = self.map.simplify_and_clear()
        fd, path = tempfile.mkstemp(prefix=".larkspan-shard-", suffix=".bin")
        os.close(fd)
        try:
            eccs.dump_postcard(path)
            with open(path, "rb") as f:
                return f.read()
        finally:
            os.unlink(path)

    def pid(self) -> int:
        return os.getpid()

    def stats(self) -> dict[str, int]:
        return {"peak_rss": _peak_rss_bytes(), "records": self.records}


# ---------------------------------------------------------------- driver side

def _instr_specs(gates: Sequence[Gate | str], nqubits: int) -> tuple[tuple[str, bytes], ...]:
    from . import Gate, RawECCs

    resolved: list[Gate] = []
    for g in gates:
        gate = Gate.from_name(g) if isinstance(g, str) else g
        if gate is None:
            raise ValueError(f"unknown gate {g!r}")
        if Gate.from_name(str(gate)) != gate:
            raise ValueError(f"gate {str(gate)!r} is not a built-in gate; a sharded search needs built-in gates")
        resolved.append(gate)
    instrs = RawECCs.generation_instrs(resolved, nqubits)
    specs: list[tuple[str, bytes]] = []
    for i in instrs:
        if Gate.from_name(str(i.gate)) != i.gate:
            raise ValueError(f"gate {str(i.gate)!r} is not a built-in gate; a sharded search needs built-in gates")
        specs.append((str(i.gate), bytes(i.qargs)))
    return tuple(specs)


def _chunk_rows(count: int, workers: int) -> int:
    # A few chunks per worker keeps every worker busy without many tiny tasks.
    return max(256, math.ceil(count / (4 * max(1, workers))))


def _load_merged(parts: Sequence[bytes]) -> ECCs:
    from . import ECCs

    loaded: list[ECCs] = []
    for data in parts:
        fd, path = tempfile.mkstemp(prefix=".larkspan-shard-", suffix=".bin")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            loaded.append(ECCs.from_postcard(path))
        finally:
            os.unlink(path)
    return ECCs.merge(loaded)


class SearchReport:
    """What a sharded search did: counters as the one-process search counts
    them ([circuits extended, circuits evaluated, add_entry calls]), bytes
    moved and classes per level, peak memory of driver and shards."""

    def __init__(self) -> None:
        self.counters = [0, 0, 0]
        # dicts: size, frontier, bytes_rows, bytes_records, bytes_opened, classes, seconds
        self.levels: list[dict[str, Union[int, float]]] = []
        self.driver_peak_rss = 0
        self.shard_peak_rss: list[int] = []
        self.shard_pids: list[int] = []  # process ids of the shard actors, known once they run
        self.bytes_result = 0
        self.classes = 0
        self.multi_classes: int | None = None  # known when the search wrote a file
        self.seconds_start = 0.0   # until every shard runs
        self.seconds_result = 0.0  # simplifying, fetching and merging the shards' classes


def generate(nqubits: int, gates: Sequence[Gate | str], max_size: int, seed: int, shards: int = 1,
             address: str | None = None, *, naive: bool = False, output: str | None = None,
             progress: Callable[[str], object] | None = None, report: SearchReport | None = None,
             level_progress: LevelProgress | None = None) -> ECCs | None:
    """Generates the classes of `gates` (adjoints added) on `nqubits` qubits up
    to `max_size` instructions on a Ray cluster: evaluation in Ray tasks over
    chunks of each level's frontier, the classes in `shards` Ray actors. The
    result equals ``RawECCs.generate(Evaluator.from_seed(nqubits, seed), gates,
    max_size)[0].simplify()`` (``generate_naive`` with `naive`).

    `address` is a Ray address (as ``ray.init`` takes it); without one the
    running Ray instance is used, or a local one is started and shut down
    afterwards. With `output`, the collection is saved there instead (compact
    binary file, replaced atomically; merged from the shards class by class,
    so the driver never holds it) and None is returned. `progress`, if given, is
    called with one line per level; `level_progress`, if given, with (size,
    circuits evaluated so far in the level, the level's total, None) while
    a level runs and (size, total, total, classes so far) when it ends. `report`, a SearchReport, receives the
    counters and figures.

    Raises DistributedError when a worker or a shard dies or fails, and
    RayMissingError without Ray."""
    ray = import_ray()
    from . import Evaluator

    if not isinstance(shards, int) or shards < 1:
        raise ValueError(f"shards must be a positive integer, got {shards!r}")
    if not isinstance(max_size, int) or max_size < 0:
        raise ValueError(f"max_size must be a non-negative integer, got {max_size!r}")
    Evaluator.from_seed(nqubits, seed)  # the driver checks qubit count and seed before anything starts
    spec = (nqubits, seed, _instr_specs(gates, nqubits), bool(naive), shards)
    report = report if report is not None else SearchReport()

    if address is not None:
        _probe(address)
    started_here = False
    if address is not None or not ray.is_initialized():
        ray.init(address=address, include_dashboard=False, log_to_driver=False, logging_level="ERROR",
                 configure_logging=True)
        started_here = True
    actors: list[Any] = []
    try:
        eccs = _run(ray, spec, max_size, shards, actors, progress, report, output, level_progress)
    except ray.exceptions.RayError as e:
        raise DistributedError(f"the sharded search failed: {_ray_error_text(ray, e)}") from None
    finally:
        for a in actors:
            ray.kill(a, no_restart=True)
        if started_here:
            ray.shutdown()
    report.driver_peak_rss = _peak_rss_bytes()
    return eccs


def _probe(address: str, timeout: float = 10.0) -> None:
    """Fails fast on a cluster address nothing answers at: Ray itself waits
    minutes for an unreachable head node."""
    import socket

    target = address[len("ray://"):] if address.startswith("ray://") else address
    host, sep, port = target.rpartition(":")
    if not sep or not port.isdigit():
        return  # "auto" and other forms Ray resolves itself
    try:
        socket.create_connection((host.strip("[]"), int(port)), timeout=timeout).close()
    except OSError as e:
        raise DistributedError(f"cannot reach the Ray cluster at {address}: {e.strerror or e}") from None


def _ray_error_text(ray: Any, e: BaseException) -> str:
    if isinstance(e, ray.exceptions.RayTaskError):
        cause = getattr(e, "cause", None)
        if isinstance(cause, DistributedError):
            return str(cause)
        if cause is not None:
            return f"{type(cause).__name__}: {cause}"
    if isinstance(e, ray.exceptions.RayActorError):
        return "a shard died (its process ended); its classes are lost"
    if isinstance(e, ray.exceptions.WorkerCrashedError):
        return "a worker died while evaluating a chunk, also on every retry"
    lines = [line for line in str(e).splitlines() if line.strip()]
    return lines[-1] if lines else type(e).__name__


def _merge_into_file(ray: Any, result_refs: Sequence[Any], output: str, report: SearchReport) -> tuple[int, int]:
    """Fetches the shards' classes one shard at a time into temporary files
    beside `output`, then merges them class by class into `output`: the
    driver never holds the whole collection."""
    from . import ECCs

    folder = os.path.dirname(os.path.abspath(output))
    paths: list[str] = []
    try:
        for ref in result_refs:
            data = ray.get(ref)
            report.bytes_result += len(data)
            fd, path = tempfile.mkstemp(prefix=".larkspan-shard-", suffix=".tmp", dir=folder)
            paths.append(path)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            del data
        return ECCs.merge_files(paths, output)
    finally:
        for path in paths:
            with contextlib.suppress(OSError):
                os.unlink(path)


def _wait_all(ray: Any, weights: dict[Any, float], report: Callable[[int], object]) -> None:
    """Waits for every object of `weights`, calling report(total weight done)
    as they complete, at most five times a second."""
    left, done = dict(weights), 0.0
    while left:
        ready, _ = ray.wait(list(left), num_returns=len(left), timeout=0.2)
        for ref in ready:
            done += left.pop(ref)
        report(round(done))


def _run(ray: Any, spec: _Spec, max_size: int, nshards: int, actors: list[Any],
         progress: Callable[[str], object] | None, report: SearchReport, output: str | None = None,
         level_progress: LevelProgress | None = None) -> ECCs | None:
    from . import RawECCs

    m = len(spec[2])
    # Evaluation is deterministic and has no side effects: a chunk whose worker
    # died is simply evaluated again (up to three times, as Ray does by default).
    evaluate = ray.remote(num_cpus=1, max_retries=3)(_evaluate_chunk).options(num_returns=nshards)
    shard_cls = ray.remote(num_cpus=0, max_restarts=0, max_task_retries=0)(_Shard)
    actors.extend(shard_cls.remote(spec, i, max_size) for i in range(nshards))
    workers = int(ray.cluster_resources().get("CPU", 1))
    t_start = time.perf_counter()
    report.shard_pids = ray.get([a.pid.remote() for a in actors])
    report.seconds_start = time.perf_counter() - t_start

    frontier: npt.NDArray[np.uint16] = np.zeros((1, 0), dtype="<u2")
    size = 0
    while len(frontier) > 0 and size < max_size:
        t0 = time.perf_counter()
        level: dict[str, int | float] = {"size": size + 1, "frontier": len(frontier), "bytes_rows": 0, "bytes_records": 0,
                 "bytes_opened": 0}
        step = _chunk_rows(len(frontier), workers)
        pending: list[Any] = []
        weights: dict[Any, float] = {}  # evaluations each filing call stands for
        for c, b in enumerate(range(0, len(frontier), step)):
            rows = np.ascontiguousarray(frontier[b:b + step])
            count = len(rows)
            rows_ref = ray.put(rows.tobytes())
            level["bytes_rows"] += rows.nbytes * (1 + nshards)
            parts = evaluate.remote(spec, rows_ref, count, size, b)
            if nshards == 1:
                parts = [parts]
            for a, part in zip(actors, parts):
                pending.append(a.file.remote((size, c), rows_ref, count, size, b, part))
                weights[pending[-1]] = count * m / nshards
        total = len(frontier) * m
        if level_progress is not None:
            report_level = level_progress
            this_size = size + 1
            _wait_all(ray, weights, lambda done: report_level(this_size, min(done, total), total, None))
        opened: list[npt.NDArray[np.uint64]] = []
        for opened_bytes, nrecords in ray.get(pending):
            level["bytes_records"] += nrecords
            level["bytes_opened"] += len(opened_bytes)
            opened.append(np.frombuffer(opened_bytes, dtype="<u8"))
        classes = sum(ray.get([a.end_level.remote(size + 1) for a in actors]))
        report.counters[0] += len(frontier)
        report.counters[1] += len(frontier) * m
        report.counters[2] += int(level["bytes_records"]) // RECORD_BYTES
        candidates = np.sort(np.concatenate(opened)) if opened else np.zeros(0, dtype="<u8")
        nxt = np.empty((len(candidates), size + 1), dtype="<u2")
        nxt[:, :size] = frontier[candidates // m]
        nxt[:, size] = candidates % m
        frontier = nxt
        size += 1
        level["classes"] = classes
        level["seconds"] = time.perf_counter() - t0
        report.levels.append(level)
        if level_progress is not None:
            level_progress(size, total, total, classes)
        if progress is not None:
            progress(f"size {size}: {level['frontier']} circuits extended, {classes} classes, "
                     f"{len(frontier)} queued")
        del nxt, candidates, opened
    t_result = time.perf_counter()
    result_refs = [a.result.remote() for a in actors]  # every shard simplifies at once
    if output is None:
        parts = ray.get(result_refs)
        report.bytes_result = sum(len(p) for p in parts)
        merged = _load_merged(parts)
        report.classes = len(merged)
    else:
        merged = None
        report.classes, report.multi_classes = _merge_into_file(ray, result_refs, output, report)
    report.shard_peak_rss = [s["peak_rss"] for s in ray.get([a.stats.remote() for a in actors])]
    report.seconds_result = time.perf_counter() - t_result
    return merged

"""The sharded search on Ray: the same classes, counters and saved files as
the one-process search of the same seed; clear errors for bad chunks, a
missing Ray and a shard that dies."""
import os
import re
import signal
import sys

import pytest

from larkspan import Evaluator, Gate, RawECCs
from larkspan.cli import main


def single_machine(nqubits, gates, max_size, seed, naive):
    run = RawECCs.generate_naive if naive else RawECCs.generate
    raw, counters = run(Evaluator.from_seed(nqubits, seed), [Gate.from_name(g) for g in gates], max_size)
    return raw.simplify(), list(counters)


@pytest.fixture(scope="session")
def ray_session():
    """One local Ray instance for the whole test session, two CPUs."""
    ray = pytest.importorskip("ray")
    if not ray.is_initialized():
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    yield ray
    ray.shutdown()


@pytest.mark.parametrize("nqubits, gates, max_size, naive, shards, to_file", [
    (1, ["h", "t"], 5, True, 1, False),
    (2, ["h", "cx", "t"], 4, False, 2, True),
    (2, ["h", "cx", "t"], 4, True, 3, False),
    (3, ["h", "x", "s", "t", "cx"], 4, False, 3, True),
    (4, ["h", "cx"], 3, False, 2, True),
])
def test_equals_single_machine(ray_session, tmp_path, nqubits, gates, max_size, naive, shards, to_file):
    """Classes, counters and saved files, whether the driver merges the
    shards into a collection or class by class into the file."""
    from larkspan import ECCs, distributed

    seed = 1000 + nqubits
    expected, counters = single_machine(nqubits, gates, max_size, seed, naive)
    expected.dump_postcard(str(tmp_path / "single.pc"))
    report = distributed.SearchReport()
    out = tmp_path / "sharded.pc"
    if to_file:
        assert distributed.generate(nqubits, gates, max_size, seed, shards=shards, naive=naive, output=str(out),
                                    report=report) is None
        assert ECCs.from_postcard(str(out)) == expected
        assert (report.classes, report.multi_classes) == (len(expected), len(expected.filter_single()))
    else:
        got = distributed.generate(nqubits, gates, max_size, seed, shards=shards, naive=naive, report=report)
        assert got == expected
        got.dump_postcard(str(out))
    assert report.counters == counters
    assert out.read_bytes() == (tmp_path / "single.pc").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["sharded.pc", "single.pc"]


def test_command_line_output_equals_single_machine(ray_session, tmp_path, capfd):
    args = ["generate", "-n", "2", "-g", "h,cx,t", "-s", "4", "--seed", "11", "-q"]
    assert main(args + ["-o", str(tmp_path / "one.pc")]) == 0
    single = capfd.readouterr().out
    assert main(args + ["--ray", "--shards", "3", "-o", str(tmp_path / "ray.pc")]) == 0
    sharded = capfd.readouterr().out
    assert (tmp_path / "one.pc").read_bytes() == (tmp_path / "ray.pc").read_bytes()
    # The same output but the time.
    without_time = re.compile(r", [0-9.]+ s, ")
    assert without_time.sub(", ", sharded).replace("ray.pc", "one.pc") == without_time.sub(", ", single)
    assert sorted(os.listdir(tmp_path)) == ["one.pc", "ray.pc"]


def test_dead_shard_is_one_error_and_no_file(ray_session, tmp_path):
    from larkspan import distributed

    report = distributed.SearchReport()

    def kill_a_shard(line):
        if line.startswith("size 2:"):
            os.kill(report.shard_pids[1], signal.SIGKILL)

    out = tmp_path / "out.pc"
    with pytest.raises(distributed.DistributedError, match="shard died"):
        distributed.generate(2, ["h", "cx", "t"], 5, 3, shards=2, output=str(out), progress=kill_a_shard,
                             report=report)
    assert os.listdir(tmp_path) == []


def test_without_ray_one_error_line(monkeypatch, capfd):
    monkeypatch.setitem(sys.modules, "ray", None)
    assert main(["generate", "-n", "1", "-s", "2", "--ray", "--shards", "2"]) == 1
    err = capfd.readouterr().err
    assert err == 'larkspan: error: the sharded search needs Ray: pip install "larkspan[ray]"\n'


def test_shards_need_ray(capfd):
    assert main(["generate", "-n", "1", "-s", "2", "--shards", "2"]) == 2
    assert capfd.readouterr().err == "larkspan: error: --shards needs --ray\n"


# The native primitives refuse chunks and records they cannot use.
def test_primitives_refuse_bad_input():
    ev = Evaluator.from_seed(2, 5)
    instrs = RawECCs.generation_instrs([Gate.from_name("h"), Gate.from_name("cx")], 2)
    m = len(instrs)
    with pytest.raises(ValueError, match="frontier rows hold 3 bytes"):
        RawECCs.evaluate_chunk(ev, instrs, b"\0\0\0", 1, 2, 0, False, 2)
    with pytest.raises(ValueError, match="not below the instruction count"):
        RawECCs.evaluate_chunk(ev, instrs, m.to_bytes(2, "little"), 1, 1, 0, False, 1)
    with pytest.raises(ValueError, match="at least one shard"):
        RawECCs.evaluate_chunk(ev, instrs, b"", 1, 0, 0, False, 0)
    with pytest.raises(TypeError):
        RawECCs.evaluate_chunk(ev, instrs, "text", 1, 0, 0, False, 1)
    # Empty rows back one empty circuit, not 2**62 of them; candidates must not wrap.
    with pytest.raises(ValueError, match="holds one circuit, not 4611686018427387904"):
        RawECCs.evaluate_chunk(ev, instrs, b"", 2**62, 0, 0, False, 1)
    with pytest.raises(ValueError, match="is too large"):
        RawECCs.evaluate_chunk(ev, instrs, b"", 1, 0, 2**64 // m, False, 1)
    (records,) = RawECCs.evaluate_chunk(ev, instrs, b"", 1, 0, 0, False, 1)
    shard = RawECCs.shard(ev, 0, 1)
    backwards = records[24:48] + records[:24]
    with pytest.raises(ValueError, match="out of candidate order"):
        shard.file_chunk(instrs, b"", 1, 0, 0, backwards, 3)
    with pytest.raises(ValueError, match="not a multiple of 24"):
        shard.file_chunk(instrs, b"", 1, 0, 0, records[:5], 3)
    bad_perm = records[:16] + b"\xff\xff\xff\xff" + records[20:24]
    with pytest.raises(ValueError):
        shard.file_chunk(instrs, b"", 1, 0, 0, bad_perm, 3)
    with pytest.raises(ValueError, match="holds one circuit"):
        shard.file_chunk(instrs, b"", 2**63, 0, 1, b"", 5)
    with pytest.raises(ValueError, match="does not exist"):
        RawECCs.shard(ev, 2, 2)


def test_unreachable_cluster_one_error_line(capfd):
    pytest.importorskip("ray")
    assert main(["generate", "-n", "1", "-s", "2", "--ray", "127.0.0.1:1"]) == 1
    err = capfd.readouterr().err
    assert err.startswith("larkspan: error: cannot reach the Ray cluster at 127.0.0.1:1: ") and err.count("\n") == 1


def test_level_progress_counts_each_level_to_its_end(ray_session):
    from larkspan import distributed

    calls = []
    report = distributed.SearchReport()
    distributed.generate(2, ["h", "cx", "t"], 3, 5, shards=2, report=report,
                         level_progress=lambda *a: calls.append(a))
    ends = [c for c in calls if c[3] is not None]
    assert [c[0] for c in ends] == [1, 2, 3]
    assert [c[3] for c in ends] == [level["classes"] for level in report.levels]
    assert sum(c[2] for c in ends) == report.counters[1]
    for size, done, total, classes in calls:  # counts only grow within a level, up to its total
        assert 0 <= done <= total and (classes is None or done == total)
    per_level = {}
    for size, done, _, _ in calls:
        assert done >= per_level.get(size, 0)
        per_level[size] = done


def test_command_line_bars_per_level(capsys):
    from larkspan.cli.generate import _LevelBars

    bars = _LevelBars()
    for call in [(1, 4, 12, None), (1, 12, 12, 5), (2, 30, 60, None), (2, 60, 60, 17)]:
        bars(*call)
    bars.close()
    err = capsys.readouterr().err
    assert "size 1" in err and "5 classes" in err and "size 2" in err and "17 classes" in err

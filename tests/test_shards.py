"""The primitives of the sharded search (RawECCs.shard, evaluate_chunk,
file_chunk, ECCs.merge, ECCs.merge_files), driven level by level in one
process as the distributed driver drives them on Ray, without Ray."""
import numpy as np
import pytest

from larkspan import ECCs, Evaluator, Gate, RawECCs



def sharded(nqubits, gates, max_size, seed, naive, nshards, chunk_rows):
    """(one simplified collection per shard, counters) of the search."""
    evaluator = Evaluator.from_seed(nqubits, seed)
    instrs = RawECCs.generation_instrs([Gate.from_name(g) for g in gates], nqubits)
    m = len(instrs)
    shards = [RawECCs.shard(evaluator, i, nshards) for i in range(nshards)]
    frontier = np.zeros((1, 0), dtype="<u2")
    counters = [0, 0, 0]
    size = 0
    while len(frontier) > 0 and size < max_size:
        opened = []
        for base in range(0, len(frontier), chunk_rows):
            rows = np.ascontiguousarray(frontier[base:base + chunk_rows])
            parts = RawECCs.evaluate_chunk(evaluator, instrs, rows.tobytes(), len(rows), size, base, naive, nshards)
            assert len(parts) == nshards
            for shard, records in zip(shards, parts):
                counters[2] += len(records) // 24
                opened.append(np.frombuffer(shard.file_chunk(instrs, rows.tobytes(), len(rows), size, base,
                                                             records, max_size), dtype="<u8"))
        counters[0] += len(frontier)
        counters[1] += len(frontier) * m
        candidates = np.sort(np.concatenate(opened))
        nxt = np.empty((len(candidates), size + 1), dtype="<u2")
        nxt[:, :size] = frontier[candidates // m]
        nxt[:, size] = candidates % m
        frontier, size = nxt, size + 1
    return [s.simplify_and_clear() for s in shards], counters


@pytest.mark.parametrize("nqubits, gates, max_size, naive, nshards, chunk_rows", [
    (1, ["h", "t"], 5, True, 1, 3),
    (2, ["h", "cx", "t"], 4, False, 2, 7),
    (2, ["h", "cx", "t"], 4, True, 3, 1000),
    (3, ["h", "x", "s", "t", "cx"], 3, False, 3, 50),
])
def test_shards_merge_into_the_single_machine_result(tmp_path, capfd, nqubits, gates, max_size, naive, nshards,
                                                     chunk_rows):
    seed = 2000 + nqubits
    run = RawECCs.generate_naive if naive else RawECCs.generate
    raw, counters = run(Evaluator.from_seed(nqubits, seed), [Gate.from_name(g) for g in gates], max_size)
    expected = raw.simplify()
    parts, got_counters = sharded(nqubits, gates, max_size, seed, naive, nshards, chunk_rows)
    assert got_counters == list(counters)
    assert sum(len(p) for p in parts) == len(expected)
    assert ECCs.merge(parts) == expected
    # Class by class from the shards' files, as the driver merges into an output file.
    paths = []
    for k, part in enumerate(parts):
        paths.append(str(tmp_path / f"shard{k}.pc"))
        part.dump_postcard(paths[-1])
    out = tmp_path / "merged.pc"
    assert ECCs.merge_files(paths, str(out)) == (len(expected), len(expected.filter_single()))
    expected.dump_postcard(str(tmp_path / "single.pc"))
    assert out.read_bytes() == (tmp_path / "single.pc").read_bytes()

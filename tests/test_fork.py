"""Parallel work in child processes: after the parent has run a parallel
search and a parallel pool call, children made by os.fork() (also from a
thread, also grandchildren) and multiprocessing workers under every start
method run both again to the same results. Each scenario runs in its own
process group with a timeout, so that a hang fails the test instead of the
suite."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 120

# Searches of this size exceed the threshold at which the search starts its
# helper threads; the identity has enough subcircuit selections for the work
# pool to go parallel.
COMMON = textwrap.dedent("""
    import hashlib, json, os, sys, threading
    import larkspan as L
    sys.path.insert(0, TESTS_DIR)  # for the shared references
    from reference import in_child, ins

    GATES = [L.Gate.from_name(n) for n in ("h", "t", "cx")]
    EV = L.Evaluator(3)

    def identity():
        return L.IdentityCirc(L.Circ([ins("h", 0), ins("cx", 0, 1), ins("t", 1), ins("tdg", 1),
                                      ins("cx", 0, 1), ins("h", 0)]))

    def work(ev=None):
        raw, counters = L.RawECCs.generate(ev or EV, GATES, 5)
        digest = hashlib.sha256(str(raw.simplify()).encode()).hexdigest() if ev is None else None
        splits = [(str(a), str(b)) for a, b in identity()._subcircuit_splits()]
        return {"counters": counters, "classes": len(raw.simplify()), "simplified": digest,
                "splits": splits}

""").replace("TESTS_DIR", repr(os.path.dirname(os.path.abspath(__file__))))


def run_isolated(tmp_path, code, env=None):
    """Runs `code` as a script in its own process group; kills the whole group
    (children included) if it does not finish in time. Returns the JSON of
    the script's last output line."""
    script = tmp_path / "scenario.py"  # a file: spawned workers import their functions from it
    script.write_text(COMMON + textwrap.dedent(code))
    proc = subprocess.Popen([sys.executable, str(script)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, env={**os.environ, **(env or {})})
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"hung for {TIMEOUT} s")
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


@pytest.mark.parametrize("threads", [None, "3"])
def test_forked_children_run_parallel_work(tmp_path, threads):
    # OMP_NUM_THREADS=3 makes the helper threads of a child a team of their own.
    results = run_isolated(tmp_path, """
        parent = work()
        child = in_child(work)
        grandchild = in_child(lambda: in_child(work))
        # A thread that ran parallel work forks; its child runs more.
        from_thread = []
        t = threading.Thread(target=lambda: (work(), from_thread.append(in_child(work))))
        t.start(); t.join()
        # A thread that never did forks after the main thread had.
        fresh = []
        t = threading.Thread(target=lambda: fresh.append(in_child(work)))
        t.start(); t.join()
        print(json.dumps([parent, child, grandchild, from_thread[0], fresh[0], work()]))
    """, {"OMP_NUM_THREADS": threads} if threads else {})
    assert results[0]["counters"] == [1448, 21720, 23105]
    assert len(results[0]["splits"]) == 24
    assert all(r == results[0] for r in results)


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_multiprocessing_pool_workers_run_parallel_work(tmp_path, method):
    results = run_isolated(tmp_path, f"""
        import multiprocessing

        def task(i):
            # Forked workers share EV with the parent, others make their own.
            return work(None if {method!r} == "fork" else L.Evaluator(3))

        if __name__ == "__main__":
            parent = work()
            with multiprocessing.get_context({method!r}).Pool(1) as pool:
                children = pool.map(task, range(2))
            print(json.dumps([parent, *children]))
    """)
    parent, *children = results
    for child in children:
        if method != "fork":
            parent = {**parent, "simplified": None}
        assert child == parent

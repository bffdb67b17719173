"""The circuit optimiser: rules from classes, rewriting the whole circuit,
the kinds of circuit it takes and returns, and its refusals."""
import random

import numpy as np
import pytest

import larkspan
from larkspan import Circ, ECCs, Evaluator, Gate, Instr, RawECCs
from larkspan.optimizer import optimize_with_stats, verify, verify_how
from reference import ins, same_up_to_phase, text, unitary

CLIFFORD_T = ["h", "x", "cx", "t", "tdg"]


@pytest.fixture(scope="module")
def eccs():
    gates = [Gate.from_name(n) for n in CLIFFORD_T]
    raw, _ = RawECCs.generate(Evaluator.from_seed(3, 7), gates, 3)
    return raw.simplify()


def toffoli(a, b, c):
    """The standard seven-T decomposition of a Toffoli gate."""
    return [ins("h", c), ins("cx", b, c), ins("tdg", c), ins("cx", a, c), ins("t", c), ins("cx", b, c),
            ins("tdg", c), ins("cx", a, c), ins("t", b), ins("t", c), ins("h", c), ins("cx", a, b),
            ins("t", a), ins("tdg", b), ins("cx", a, b)]


def random_clifford_t(seed, nqubits, ngates):
    rng = random.Random(seed)
    out = []
    for _ in range(ngates):
        if rng.random() < 0.35:
            a, b = rng.sample(range(nqubits), 2)
            out.append(ins("cx", a, b))
        else:
            out.append(ins(rng.choice(["h", "x", "t", "tdg"]), rng.randrange(nqubits)))
    return out


def run(circuit, eccs, **kw):
    kw.setdefault("time_limit", 30)
    kw.setdefault("rounds", 30)
    kw.setdefault("seed", 1)
    return optimize_with_stats(circuit, eccs, **kw)


@pytest.mark.parametrize("circuit, expected", [
    ([ins("t", 0), ins("cx", 0, 1), ins("tdg", 0)], ["cx(0, 1)"]),
    ([ins("h", 2), ins("x", 0), ins("h", 2), ins("x", 0)], []),
    # Cancelling through a gate on another wire: the graph lets disjoint gates pass.
    ([ins("cx", 0, 1), ins("h", 2), ins("t", 3), ins("cx", 0, 1)], ["h(2)", "t(3)"]),
])
def test_small_circuits_reach_their_minimum(eccs, circuit, expected):
    out, stats = run(circuit, eccs)
    assert sorted(text(out)) == sorted(expected)
    assert stats.after[1] == len(expected) and stats.before[1] == len(circuit)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_results_are_the_same_operator(eccs, seed):
    circuit = random_clifford_t(seed, 4, 60)
    out, stats = run(circuit, eccs, rounds=40)
    assert len(out) == stats.after[1] <= len(circuit)
    assert same_up_to_phase(unitary(circuit, 4), unitary(out, 4))
    assert verify(circuit, out)


def test_toffolis_shrink_and_keep_their_operator(eccs):
    # A Toffoli ladder with an ancilla computed and uncomputed.
    first = toffoli(0, 1, 3)
    circuit = first + toffoli(2, 3, 4) + [i.adjoint() for i in reversed(first)]
    out, stats = run(circuit, eccs, rounds=100)
    assert len(out) <= len(circuit) - 8
    assert same_up_to_phase(unitary(circuit, 5), unitary(out, 5))


def test_cost_t_never_trades_t_gates_for_others(eccs):
    circuit = random_clifford_t(5, 4, 80)
    out, stats = run(circuit, eccs, cost="t")
    tcount = lambda c: sum(str(i.gate) in ("t", "tdg") for i in c)  # noqa: E731
    assert stats.after[0] == tcount(out) <= tcount(circuit)
    assert stats.before == (tcount(circuit), len(circuit))
    assert same_up_to_phase(unitary(circuit, 4), unitary(out, 4))


def test_wide_circuits_beyond_eight_qubits(eccs):
    # 200 qubits: qubit indices far beyond what a Circ's permutation holds.
    circuit = []
    for q in range(0, 200, 2):
        circuit += [ins("t", q), ins("cx", q, q + 1), ins("tdg", q), ins("h", q + 1), ins("h", q + 1)]
    out, _ = run(circuit, eccs, rounds=2)
    assert sorted(text(out)) == sorted(f"cx({q}, {q + 1})" for q in range(0, 200, 2))


def test_a_seed_and_a_number_of_rounds_fix_the_result(eccs):
    circuit = random_clifford_t(9, 5, 120)
    a, sa = run(circuit, eccs, seed=11, threads=2, rounds=20)
    b, sb = run(circuit, eccs, seed=11, threads=2, rounds=20)
    assert text(a) == text(b) and sa.rounds == sb.rounds == 20 and sa.seed == 11


def test_kinds_in_and_out(eccs):
    c = Circ([ins("h", 0), ins("h", 0), ins("cx", 0, 1)], (1, 0))
    out = larkspan.optimize(c, eccs, time_limit=5, rounds=3, seed=0)
    assert isinstance(out, Circ) and out.perm == (1, 0) and text(out.instrs) == ["cx(0, 1)"]
    out = larkspan.optimize([ins("x", 1), ins("x", 1)], [eccs], time_limit=5, rounds=3, seed=0)
    assert out == []


def test_quantum_circuit_in_and_out(eccs):
    qiskit = pytest.importorskip("qiskit")
    from qiskit.quantum_info import Operator
    qc = qiskit.QuantumCircuit(3)
    qc.ccx(0, 1, 2)
    qc = qiskit.transpile(qc, basis_gates=CLIFFORD_T, optimization_level=0)
    qc.t(0)
    qc.tdg(0)
    out = larkspan.optimize(qc, eccs, time_limit=5, rounds=10, seed=0)
    assert isinstance(out, qiskit.QuantumCircuit) and out.num_qubits == 3
    assert out.size() < qc.size()
    assert Operator(out).equiv(Operator(qc))


def test_time_limit_zero_returns_the_circuit_unchanged(eccs):
    circuit = [ins("h", 0), ins("h", 0)]
    out, stats = optimize_with_stats(circuit, eccs, time_limit=0)
    assert out is circuit and stats.rewrites == 0 and stats.after == stats.before


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(cost="depth"), ValueError, "unknown cost"),
    (dict(time_limit=-1), ValueError, "time_limit"),
    (dict(time_limit=float("nan")), ValueError, "time_limit"),
    (dict(time_limit="10"), TypeError, "time_limit"),
    (dict(threads=0), ValueError, "threads"),
])
def test_bad_options(eccs, kwargs, error, message):
    with pytest.raises(error, match=message):
        larkspan.optimize([ins("h", 0)], eccs, **kwargs)


def test_refusals(eccs):
    with pytest.raises(ValueError, match="do not know the gates s, cz"):
        larkspan.optimize([ins("h", 0), ins("s", 0), ins("cz", 0, 1), ins("s", 1)], eccs, time_limit=1)
    with pytest.raises(TypeError, match="Circ, a list of Instr"):
        larkspan.optimize("h q[0];", eccs)
    with pytest.raises(TypeError, match="Instr items"):
        larkspan.optimize([ins("h", 0), ("h", 0)], eccs)
    with pytest.raises(TypeError, match="ECCs"):
        larkspan.optimize([ins("h", 0)], [eccs, "x"])


def test_progress_is_reported_and_may_stop_the_search(eccs):
    seen = []
    run(random_clifford_t(1, 3, 30), eccs, rounds=3, progress=lambda *a: seen.append(a))
    assert [s[0] for s in seen] == [1, 2, 3]
    assert all(isinstance(s[1], tuple) and len(s[1]) == 2 for s in seen)

    def stop(*_):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        run(random_clifford_t(1, 3, 30), eccs, rounds=3, progress=stop)


def test_verify_tells_different_circuits_apart():
    a = [ins("h", 0), ins("cx", 0, 1), ins("t", 1)]
    assert verify(a, a) and verify(a + [ins("x", 2), ins("x", 2)], a)
    assert not verify(a, a[:2])
    assert not verify([ins("cx", 0, 1)], [ins("cx", 1, 0)])
    assert verify_how(a, a) == (True, "proven exactly")
    # Nine to twelve qubits: whole unitaries; beyond, random states.
    for far, how in [(9, "whole unitaries"), (13, "random states")]:
        wide = a + [ins("cx", 1, far)]
        assert verify_how(wide, wide) == (True, how)
        assert verify_how(wide, a + [ins("cx", far, 1)]) == (False, how)

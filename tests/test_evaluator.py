"""The evaluator: circuit keys invariant under qubit relabelling and global phase."""
import cmath
import itertools
import os
import random
import subprocess
import sys

import numpy as np
import pytest

from larkspan import Evaluator, Gate, Instr, StateVec

import reference
from conftest import fatal
from reference import amps, relabel, same_up_to_phase, swaps_for, unitary
from reference import relabelling as perm_matrix

GATES_1Q = ["h", "x", "z", "s", "sdg", "t", "tdg", "y", "rz(pi/5)", "t1/2"]
GATES_2Q = ["cx", "cz", "swap", "cy", "cs"]


def g(name):
    return Gate.from_name(name)


def key(ev, circ):
    return ev.evaluate(circ)[0].hash_value()


def random_circuit(rng, n, length, one_q=GATES_1Q, two_q=GATES_2Q):
    return reference.random_circuit(rng, n, length, one_q, two_q)


@pytest.fixture(scope="module")
def ev3():
    return Evaluator(3)


# ---------------------------------------------------------------- construction and basics


def test_class_surface():
    assert Evaluator.__text_signature__ == "(nqubits)"
    assert Evaluator.__doc__ == "Randomized evaluator used to hash circuits and recover permutation metadata."
    assert Evaluator.evaluate.__text_signature__ == "($self, instrs)"
    assert Evaluator.initial_key.__doc__ == "Hash key for the empty circuit under this evaluator."
    assert Evaluator.nqubits.__doc__ == "Returns evaluator qubit count."
    ev = Evaluator(nqubits=2)
    assert ev.nqubits() == 2
    assert not hasattr(ev, "initial_state") and not hasattr(ev, "__dict__")


def test_equality():
    a, b = Evaluator(2), Evaluator(2)
    assert a == a and not (a != a)
    assert a != b and not (a == b)
    assert (a == 2) is False
    with pytest.raises(TypeError):
        a < b


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5])
def test_empty_circuit(n):
    ev = Evaluator(n)
    state, front, back, fwd = ev.evaluate([])
    assert front == back == tuple(range(n))
    assert ev.initial_key() == state.hash_value()
    assert isinstance(state, StateVec) and isinstance(fwd, StateVec)
    assert state.len() == fwd.len() == 1 << n and state.check() and fwd.check()
    # The forward state is the symmetric initial state: it depends only on popcount.
    v = amps(fwd)
    for i in range(1 << n):
        assert v[i] == v[(1 << bin(i).count("1")) - 1]
    assert ev.evaluate([]) [0] == state  # deterministic


def test_keys_differ_between_evaluators():
    assert Evaluator(3).initial_key() != Evaluator(3).initial_key()


@pytest.mark.parametrize("n", [6, 7, 8])
def test_six_to_eight_qubits(n):
    ev = Evaluator(n)
    state, front, back, _ = ev.evaluate([])
    assert front == back == tuple(range(n)) and ev.initial_key() == state.hash_value()
    rng = random.Random(n)
    circ = random_circuit(rng, n, 6)
    perm = tuple(rng.sample(range(n), n))
    assert key(ev, circ) == key(ev, relabel(circ, perm)) != ev.initial_key()


def test_more_than_eight_qubits_is_refused():
    with pytest.raises(BaseException) as e:
        Evaluator(9)
    assert fatal(e) == "Evaluator supports at most 8 qubits, got 9"
    with pytest.raises(BaseException) as e:
        Evaluator(40)
    assert "at most 8 qubits" in fatal(e)
    with pytest.raises(OverflowError):
        Evaluator(-1)
    with pytest.raises(OverflowError):
        Evaluator(2 ** 32)


def test_argument_errors(ev3):
    with pytest.raises(TypeError, match="^argument 'instrs': "):
        ev3.evaluate("h")
    with pytest.raises(TypeError, match="^argument 'instrs': "):
        ev3.evaluate([Instr(g("h"), [0]), g("h")])
    with pytest.raises(TypeError, match="^argument 'nqubits': "):
        Evaluator("3")
    with pytest.raises(BaseException) as e:
        ev3.evaluate([Instr(g("h"), [0]), Instr(g("cx"), [1, 3])])
    assert fatal(e) == "index out of bounds: the len is 8 but the index is 8"


# ---------------------------------------------------------------- keys


def test_documented_identities(ev3):
    h, x, z, s, t = (g(n) for n in ["h", "x", "z", "s", "t"])
    empty = ev3.initial_key()
    assert key(ev3, [Instr(h, [0]), Instr(h, [0])]) == empty
    assert key(ev3, [Instr(z, [0]), Instr(z, [0])]) == empty
    assert key(ev3, [Instr(s, [0]), Instr(s, [0]), Instr(z, [0])]) == empty
    assert key(ev3, [Instr(x, [0]), Instr(z, [0]), Instr(x, [0]), Instr(z, [0])]) == empty  # -I
    assert key(ev3, [Instr(x, [0])]) == key(ev3, [Instr(x, [1])]) == key(ev3, [Instr(x, [2])])
    assert key(ev3, [Instr(g("cx"), [0, 1])]) == key(ev3, [Instr(g("cx"), [1, 0])])
    assert key(ev3, [Instr(t, [0])]) != key(ev3, [Instr(s, [0])])
    assert key(ev3, [Instr(s, [0])]) == key(ev3, [Instr(t, [0]), Instr(t, [0])])


@pytest.mark.parametrize("n", [2, 3, 4, 5])
def test_key_invariant_under_relabelling_and_phase(n):
    ev = Evaluator(n)
    rng = random.Random(100 + n)
    phase = Gate("phase-0.7", [], np.eye(2) * cmath.exp(0.7j))
    for _ in range(8):
        circ = random_circuit(rng, n, rng.randrange(1, 7))
        k = key(ev, circ)
        before = tuple(rng.sample(range(n), n))
        after = tuple(rng.sample(range(n), n))
        assert key(ev, relabel(circ, before)) == k
        assert key(ev, swaps_for(before) + circ) == k
        assert key(ev, circ + swaps_for(after)) == k
        assert key(ev, swaps_for(before) + relabel(circ, after) + swaps_for(after)) == k
        spot = rng.randrange(len(circ) + 1)
        assert key(ev, circ[:spot] + [Instr(phase, [rng.randrange(n)])] + circ[spot:]) == k


# ---------------------------------------------------------------- vanishing phase references

# The forward state of these circuits has amplitude 0, the last amplitude and
# the sum of all amplitudes exactly zero, so in floating point all three are
# rounding noise. A and B are equivalent (found splitting a class at size 8).
CIRCUIT_A = [("h", 0), ("x", 0), ("h", 0), ("x", 0), ("cx", 1, 0), ("cx", 0, 2), ("h", 0), ("cx", 1, 0)]
CIRCUIT_B = [("h", 1), ("x", 0), ("cx", 0, 1), ("h", 1), ("cx", 1, 0), ("cx", 0, 2), ("h", 0), ("x", 0)]
# Maps every permutation-invariant state onto its orthogonal complement: the
# sum over each Hamming weight vanishes as well, only quadratic invariants of
# the forward state are left to fix its phase (up to a sign).
SYMMETRIC_TO_COMPLEMENT = [("z", 2), ("cx", 1, 2), ("cx", 0, 2), ("y", 2), ("cx", 2, 0), ("h", 0), ("cx", 0, 1),
                           ("cx", 0, 2), ("cx", 1, 0)]


def build(spec):
    return [Instr(g(name), list(qubits)) for name, *qubits in spec]


def weight_sums(amplitudes, n):
    return [sum(a for i, a in enumerate(amplitudes) if bin(i).count("1") == w) for w in range(n + 1)]


def test_circuits_a_and_b_share_a_key_under_every_evaluator():
    a, b = build(CIRCUIT_A), build(CIRCUIT_B)
    perms = [perm_matrix(p) for p in itertools.permutations(range(3))]
    ua, ub = unitary(a, 3), unitary(b, 3)
    assert any(abs(np.trace(ua.conj().T @ p @ ub @ q)) > 8 - 1e-9 for p in perms for q in perms)
    for _ in range(300):
        ev = Evaluator(3)
        ea, eb = ev.evaluate(a), ev.evaluate(b)
        assert ea[0] == eb[0] and ea[0].hash_value() == eb[0].hash_value()
        assert abs(sum(amps(ea[3]))) < 1e-12


def symmetric_layer(rng, n):
    """One random gate on every qubit: commutes with every relabelling."""
    name = rng.choice(["h", "x", "z", "s", "t", "tdg", "y", "rz(pi/5)"])
    return [Instr(g(name), [q]) for q in range(n)]


def antisymmetric_output_circuit(rng):
    # Symmetric layers keep the permutation-invariant states and their
    # complement; a relabelled copy of the gadget still maps one onto the other.
    n = 3
    gadget = relabel(build(SYMMETRIC_TO_COMPLEMENT), tuple(rng.sample(range(n), n)))
    before = [i for _ in range(rng.randrange(3)) for i in symmetric_layer(rng, n)]
    after = [i for _ in range(rng.randrange(3)) for i in symmetric_layer(rng, n)]
    return before + gadget + after


def test_key_invariant_for_circuits_whose_output_cancels_every_linear_invariant():
    n = 3
    rng = random.Random(11)
    phase = Gate("phase-1.9", [], np.eye(2) * cmath.exp(1.9j))
    for _ in range(12):
        circ = antisymmetric_output_circuit(rng)
        variants = []
        for _ in range(3):
            before = tuple(rng.sample(range(n), n))
            after = tuple(rng.sample(range(n), n))
            variants.append(swaps_for(before) + relabel(circ, after) + swaps_for(after))
            variants.append(relabel(circ, before) + [Instr(phase, [rng.randrange(n)])])
        for _ in range(6):  # a split shows under some evaluators only
            ev = Evaluator(n)
            state, front, back, fwd = ev.evaluate(circ)
            assert max(abs(s) for s in weight_sums(amps(fwd), n)) < 1e-12
            assert all(key(ev, v) == state.hash_value() for v in variants), circ
            # The pairs still relate the circuit to the backtrack state.
            t = perm_matrix(back) @ unitary(circ, n) @ perm_matrix(front) @ amps(state)
            assert same_up_to_phase(amps(ev.evaluate([])[0]), t)


def test_keys_separate_exactly_the_inequivalent_circuits(ev3):
    # Ground truth from NumPy: U1 = phase * P U2 Q for some relabellings P, Q.
    n = 3
    rng = random.Random(2024)
    circuits = []
    for _ in range(24):
        c = random_circuit(rng, n, rng.randrange(1, 5), ["h", "x", "s", "t", "z"], ["cx", "swap", "cz"])
        circuits.append(c)
        if rng.random() < 0.4:  # plant equivalent variants
            circuits.append(relabel(c, tuple(rng.sample(range(n), n))) + swaps_for(tuple(rng.sample(range(n), n))))
    perms = [perm_matrix(p) for p in itertools.permutations(range(n))]
    us = [unitary(c, n) for c in circuits]
    variants = [[p @ u @ q for p in perms for q in perms] for u in us]
    keys = [key(ev3, c) for c in circuits]
    equal_pairs = 0
    for i, j in itertools.combinations(range(len(circuits)), 2):
        equivalent = any(abs(np.trace(us[i].conj().T @ v)) > 8 - 1e-9 for v in variants[j])
        assert (keys[i] == keys[j]) == equivalent, (circuits[i], circuits[j])
        equal_pairs += equivalent
    assert equal_pairs >= 5


# ---------------------------------------------------------------- permutations and forward state


@pytest.mark.parametrize("n", [2, 3, 4])
def test_front_and_back_relate_every_circuit_to_the_backtrack_state(n):
    # The fingerprint S of a circuit C with pairs (front, back) satisfies
    # P_back C P_front S = B (up to phase) for the evaluator's fixed
    # backtrack state B, which is the empty circuit's fingerprint.
    ev = Evaluator(n)
    base = amps(ev.evaluate([])[0])
    rng = random.Random(7 * n)
    for _ in range(10):
        circ = random_circuit(rng, n, rng.randrange(1, 7))
        state, front, back, _ = ev.evaluate(circ)
        assert len(front) == len(back) == n
        t = perm_matrix(back) @ unitary(circ, n) @ perm_matrix(front) @ amps(state)
        assert same_up_to_phase(base, t), circ


@pytest.mark.parametrize("n", [2, 3, 5])
def test_forward_state_is_the_circuit_applied_to_the_initial_state(n):
    ev = Evaluator(n)
    initial = amps(ev.evaluate([])[3])
    rng = random.Random(n)
    circ = random_circuit(rng, n, 5)
    fwd = ev.evaluate(circ)[3]
    assert same_up_to_phase(unitary(circ, n) @ initial, amps(fwd))
    assert fwd[0].imag == 0.0


def test_repeated_evaluation_is_identical(ev3):
    circ = random_circuit(random.Random(1), 3, 6)
    a, b = ev3.evaluate(circ), ev3.evaluate(circ)
    assert a[1:3] == b[1:3]
    assert a[0] == b[0] and a[3] == b[3]
    assert amps(a[0]).tolist() == amps(b[0]).tolist()  # bit for bit


# ---------------------------------------------------------------- seeded evaluators


def test_from_seed_is_a_function_of_the_seed():
    assert Evaluator.from_seed.__text_signature__ == "(nqubits, seed)"
    a = Evaluator.from_seed(3, 2 ** 64 - 1)
    assert a == Evaluator.from_seed(nqubits=3, seed=2 ** 64 - 1) and a.nqubits() == 3
    assert a.initial_key() == Evaluator.from_seed(3, 2 ** 64 - 1).initial_key()
    assert a != Evaluator.from_seed(3, 2 ** 63 - 1) and a != Evaluator(3)
    assert Evaluator.from_seed(3, 0) != Evaluator.from_seed(3, 1)
    # Seeding fixes the random states only: keys stay invariant under relabelling.
    circ = random_circuit(random.Random(5), 3, 6)
    assert key(a, circ) == key(a, relabel(circ, (2, 0, 1)))


@pytest.mark.parametrize("args, error", [
    ((3, -1), OverflowError), ((3, 2 ** 64), OverflowError), ((3, "1"), TypeError), ((3, 1.0), TypeError),
    ((-1, 1), OverflowError), ((3,), TypeError),
])
def test_from_seed_argument_errors(args, error):
    with pytest.raises(error):
        Evaluator.from_seed(*args)


def test_from_seed_beyond_eight_qubits_is_refused():
    with pytest.raises(BaseException) as e:
        Evaluator.from_seed(9, 1)
    assert fatal(e) == "Evaluator supports at most 8 qubits, got 9"


SEEDED_SEARCH = """
import hashlib
from larkspan import Evaluator, Gate, RawECCs
gates = [Gate.from_name(n) for n in ("h", "x", "s", "t", "cx")]
for seed in (7, 8):
    raw, counters = RawECCs.generate(Evaluator.from_seed(3, seed), gates, 5)
    eccs = raw.simplify()
    print("result", len(eccs), counters, hashlib.sha256(str(eccs).encode()).hexdigest())
"""


def test_seeded_searches_are_identical_across_processes_and_threads():
    # Size 5 queues enough work to start the helper threads.
    runs = []
    for threads in ("1", "2"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", SEEDED_SEARCH], env=env, capture_output=True, text=True,
                             check=True)
        runs.append([line.rsplit(" ", 1) for line in out.stdout.splitlines() if line.startswith("result")])
    assert runs[0] == runs[1]
    (counts7, text7), (counts8, text8) = runs[0]
    # Another seed finds the same classes but stores other members.
    assert counts7 == counts8 and text7 != text8

"""Exact verification: ECCs.verify_exact / verify_report and
IdentityCirc.verify_exact / verify_report, decided exactly for built-in gates
and with rigorous bounds for gates registered from matrices, and the prover's
exact check of the identities it is given."""
import random

import numpy as np
import pytest

from larkspan import ECCs, Evaluator, Gate, IdentityCirc, IdentityProver, RawECCs, Circ, Instr

from conftest import fatal_message, gate, ins
from reference import (near_identity, postcard_eccs, random_circuit, random_perm, same_up_to_phase,
                       unchecked_identity, unitary)

ID1, ID2, ID3 = (0,), (0, 1), (0, 1, 2)


def generated(n, names, size):
    raw, _ = RawECCs.generate(Evaluator(n), [gate(g) for g in names.split()], size)
    return raw.simplify()


def load(tmp_path, classes, nqubits):
    path = tmp_path / "in.pc"
    path.write_bytes(postcard_eccs(classes, nqubits))
    return ECCs.from_postcard(str(path))


# ---------------------------------------------------------------- every built-in family, 1-4 qubits

@pytest.mark.parametrize("n, names, size", [
    (1, "h x y z s sdg t tdg i", 4),
    (1, "h t1/2 rz(pi/3)", 4),
    (1, "h rz(pi/5) rz(-pi/16)", 4),
    (2, "h x t tdg cx", 4),
    (2, "h s cz cy swap", 3),
    (2, "h t1/2 cs csdg", 3),
    (3, "h x s t cx", 3),
    (3, "h rz(pi/3) rz(pi/16) cx", 2),
    (4, "h t cx", 2),
])
def test_generated_collections_are_proven_exactly(n, names, size):
    eccs = generated(n, names, size)
    assert eccs.verify_exact() == []
    report = eccs.verify_report()
    assert report == {"exact": len(eccs), "within": [], "epsilon": 0.0, "refuted": [], "witnesses": [],
                      "undecided": []}


# ---------------------------------------------------------------- hand-made classes

H0, T0, X0, Z0, Z1 = ("h", 0, 255), ("t", 0, 255), ("x", 0, 255), ("z", 0, 255), ("z", 1, 255)
CX01, CX10, CZ01 = ("cx", 0, 1), ("cx", 1, 0), ("cz", 0, 1)


@pytest.mark.parametrize("members, n, differs", [
    # equal up to a global phase: -1, i
    ([([X0, Z0, X0, Z0], ID1), ([], ID1)], 1, None),
    ([([("y", 0, 255)], ID1), ([X0, Z0], ID1)], 1, None),
    # h x h = z; the swap of two cx's: cx(0,1) cx(1,0) cx(0,1) = swap as a permutation
    ([([H0, X0, H0], ID1), ([Z0], ID1)], 1, None),
    ([([CX01, CX10, CX01], ID2), ([], (1, 0))], 2, None),
    # differing by a T, by a swap, by a phase that is not global
    ([([H0, T0], ID1), ([H0], ID1)], 1, 1),
    ([([H0, ("cx", 0, 1)], ID2), ([H0, ("cx", 0, 1)], (1, 0))], 2, 1),
    ([([], ID2), ([CZ01], ID2)], 2, 1),
    ([([Z1], ID2), ([Z1], ID2), ([CZ01], ID2)], 2, 2),
])
def test_hand_made_classes_from_a_file(tmp_path, members, n, differs):
    eccs = load(tmp_path, [[([], ID1)], members] if n == 1 else [[([], ID2)], members], n)
    bad = eccs.verify_exact()
    if differs is None:
        assert bad == []
    else:
        assert bad == [(1, differs, eccs.to_list()[1])]
        assert eccs.verify_report()["refuted"] == bad
        assert eccs.check() == [] or eccs.check() == [eccs.to_list()[1]]  # the random check agrees or misses


def test_refuted_class_beside_proven_ones_keeps_its_index(tmp_path):
    classes = [[([H0, H0], ID1), ([], ID1)], [([T0, T0], ID1), ([("s", 0, 255)], ID1)],
               [([T0], ID1), ([("tdg", 0, 255)], ID1)], [([X0], ID1), ([("y", 0, 255), Z0], ID1)]]
    eccs = load(tmp_path, classes, 1)
    assert [(i, m) for i, m, _ in eccs.verify_exact()] == [(2, 1)]
    report = eccs.verify_report()
    assert report["exact"] == 3 and [(i, m) for i, m, _ in report["refuted"]] == [(2, 1)]


@pytest.mark.parametrize("members, message", [
    ([([H0], ID1), ([H0], ID2)], "member 1: a permutation of 2 qubits where member 0's has 1"),
    ([([("h", 1, 255)], ID1)] * 2, "member 0, instruction 0: gate h on qubit 1 of a circuit of 1 qubit"),
    ([([("h", 0, 0)], ID1)] * 2, "member 0, instruction 0: gate h takes 1 qubit, the file gives qubit bytes (0, 0)"),
])
def test_malformed_members_never_reach_the_check(tmp_path, members, message):
    # The reader refuses them, so every collection the check meets is well-formed.
    with pytest.raises(ValueError) as e:
        load(tmp_path, [members], 1)
    assert str(e.value) == "Failed to read postcard data: class 0, " + message


# ---------------------------------------------------------------- identities

def test_identity_verdicts():
    assert IdentityCirc(Circ([ins("h", 0), ins("h", 0)])).verify_exact() is True
    hxhx = unchecked_identity(Circ([ins("h", 0), ins("x", 0), ins("h", 0), ins("x", 0)]))
    assert hxhx.verify_exact() is False
    assert hxhx.verify_report() == {"outcome": "refuted", "epsilon": 0.0, "text": "refuted: member 1 differs"}
    assert IdentityCirc(Circ([], ())).verify_report()["outcome"] == "exact"
    # a trailing permutation counts: swap written out, then undone by the permutation
    assert unchecked_identity(Circ([ins("swap", 0, 1)], (1, 0))).verify_exact() is True
    assert unchecked_identity(Circ([ins("swap", 0, 1)], (0, 1))).verify_exact() is False


def test_near_identity_passes_the_random_check_but_not_the_exact_one():
    c = near_identity()
    u = unitary(c)
    assert not np.array_equal(u, u[0, 0] * np.eye(2)) and same_up_to_phase(np.eye(2), u, atol=1e-5)
    ident = unchecked_identity(c)
    assert ident.check() or ident.check()  # resolution 1/256: passes (nearly) always
    assert ident.verify_exact() is False


def test_prover_refuses_a_non_identity_exactly():
    prover = IdentityProver.build_from_eccs(generated(1, "h x", 2))
    ident = unchecked_identity(near_identity())
    for call in (prover.add_identity, prover.add_identity_search, prover.prove_identity,
                 prover.prove_identity_with_visited, prover.export_proof):
        msg = fatal_message(call, ident, 1, 10)
        assert msg.startswith("IdentityCirc: circuit is not identity Identity { rz(-pi/16)(0) ")
        assert msg.endswith(" (refuted by the exact check)")
    assert prover.get_assumed() == [] or ident not in prover.get_assumed()


def test_undecided_when_past_the_prime_budget():
    # The field of rz(pi/3), rz(pi/5), rz(pi/16) and h has degree 128: with 130 h
    # gates the norm bound needs more primes than the arithmetic keeps.
    big = [ins("rz(pi/3)", 0), ins("rz(pi/5)", 0), ins("rz(pi/16)", 0)] + [ins("h", 0)] * 130
    ident = unchecked_identity(Circ(big + [Instr(i.gate.adjoint(), list(i.qargs)) for i in big[:3]][::-1], (0,)))
    assert ident.verify_report()["outcome"] == "undecided"
    with pytest.raises(ValueError, match="cannot decide whether the circuit is the identity: a member has 130 h"):
        ident.verify_exact()
    # Fewer h gates are decided, with several primes.
    ok = Circ(big[:3] + [ins("h", 0)] * 40, (0,))
    assert unchecked_identity(ok + ok.inverse()).verify_exact() is True


# ---------------------------------------------------------------- against NumPy

ONE = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "t1/2", "tdg1/2", "rz(pi/3)", "rz(-pi/5)", "rz(pi/16)", "i"]
TWO = ["cx", "cz", "cy", "cs", "csdg", "swap"]


@pytest.mark.parametrize("seed", range(4))
def test_random_pairs_agree_with_numpy(seed):
    rng = random.Random(seed)
    refuted = 0
    for _ in range(150):
        n = rng.randint(1, 4)
        one = rng.sample(ONE, 3)
        a = random_circuit(rng, n, rng.randint(0, 7), one, TWO)
        b = list(a)
        if b and rng.random() < 0.6:  # one gate replaced: mostly a different operator
            b[rng.randrange(len(b))] = random_circuit(rng, n, 1, one, TWO)[0]
        pa = random_perm(rng, n)
        pb = pa if rng.random() < 0.5 else random_perm(rng, n)
        ca, cb = Circ(a, pa), Circ(b, pb)
        want = same_up_to_phase(unitary(ca), unitary(cb))
        assert unchecked_identity(ca + cb.inverse()).verify_exact() == want, (ca, cb)
        refuted += not want
    assert refuted > 20


def test_eight_qubits():
    rng = random.Random(8)
    instrs = random_circuit(rng, 8, 12, ["h", "t", "s"], ["cx", "cs", "swap"])
    c = Circ(instrs, random_perm(rng, 8))
    assert unchecked_identity(c + c.inverse()).verify_exact() is True
    assert unchecked_identity(c + c.inverse() + Circ([ins("t", 7)], tuple(range(8)))).verify_exact() is False


# ---------------------------------------------------------------- gates given by matrices

SX = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2


def test_matrix_gates_are_verified_within_a_stated_bound():
    sx = Gate("sx", [], SX)
    ident = IdentityCirc(Circ([Instr(sx, [0]), Instr(sx, [0]), ins("x", 0)]))
    assert ident.verify_exact() is True
    report = ident.verify_report()
    assert report["outcome"] == "within" and 0 < report["epsilon"] < 1e-12
    assert report["text"].startswith("verified to within ")
    wrong = unchecked_identity(Circ([Instr(sx, [0]), ins("x", 0)]))
    assert wrong.verify_exact() is False and wrong.verify_report()["outcome"] == "refuted"


def test_collections_with_matrix_gates_report_their_bounds():
    Gate("sx", [], SX)
    raw, _ = RawECCs.generate(Evaluator(1), [Gate.from_name("sx"), gate("x"), gate("h")], 3)
    eccs = raw.simplify()
    report = eccs.verify_report()
    assert eccs.verify_exact() == [] and report["refuted"] == [] and report["undecided"] == []
    within = dict(report["within"])
    assert within and report["epsilon"] == max(within.values()) < 1e-12
    # classes without sx are still proven exactly
    assert report["exact"] + len(within) == len(eccs) and report["exact"] > 0


def test_symbolic_gates_with_matrix_gates_are_undecided_not_verified_at_one_point():
    # A symbolic gate's registered matrix is its value at reference inputs only.
    sx = Gate("sx", [], SX)
    rz = Gate.from_name("rz(p0)")
    ident = unchecked_identity(Circ([Instr(rz, [0]), Instr(sx, [0]), Instr(sx, [0]), Instr(rz.adjoint(), [0]),
                                     ins("x", 0)], (0,)))
    report = ident.verify_report()
    assert report["outcome"] == "undecided"
    assert report["text"] == ("undecided: the symbolic gate rz(p0) is used with sx, a gate given by a matrix: "
                              "not verified for every angle")


# ---------------------------------------------------------------- command line

from larkspan import cli  # noqa: E402


def test_cli_check_exact(tmp_path, capfd):
    good = tmp_path / "good.pc"
    good.write_bytes(postcard_eccs([[([H0, H0], ID1), ([], ID1)], [([X0, Z0, X0], ID1), ([Z0], ID1)]], 1))
    assert cli.main(["check", "--exact", str(good)]) == 0
    assert capfd.readouterr().out == "2 classes: 2 proven exactly, 0 verified only numerically, 0 refuted\n"
    bad = tmp_path / "bad.pc"
    bad.write_bytes(postcard_eccs([[([H0, H0], ID1), ([], ID1)], [([H0, T0], ID1), ([H0], ID1)]], 1))
    assert cli.main(["check", "--exact", str(bad)]) == 1
    assert capfd.readouterr().out == ("class 1: member 1 differs from member 0 (refuted exactly)\n"
                                      "ECC {\n\th(0) t(0),\n\th(0),\n}\n"
                                      "2 classes: 1 proven exactly, 0 verified only numerically, 1 refuted\n")


def test_cli_check_exact_states_the_bound_of_matrix_gates(tmp_path, capfd):
    Gate("sx", [], SX)
    path = tmp_path / "sx.pc"
    path.write_bytes(postcard_eccs([[([("sx", 0, 255), ("sx", 0, 255)], ID1), ([X0], ID1)], [([X0, X0], ID1), ([], ID1)]], 1))
    assert cli.main(["check", "--exact", str(path)]) == 0
    out = capfd.readouterr().out
    assert out.startswith("2 classes: 1 proven exactly, 1 verified only to within ") and out.endswith(", 0 refuted\n")
    assert 0 < float(out.split("within ")[1].split(",")[0]) < 1e-12


def test_cli_generate_verify(tmp_path, capfd):
    out = tmp_path / "e.pc"
    assert cli.main(["generate", "-n", "2", "-g", "h,t,cx", "-s", "3", "--seed", "1", "-o", str(out), "--verify"]) == 0
    lines = capfd.readouterr().out.splitlines()
    assert lines[1].startswith("verified in ") and lines[1].endswith(
        ": 118 classes: 118 proven exactly, 0 verified only numerically, 0 refuted")
    assert lines[2].startswith("saved 118 classes to ") and out.exists()


def test_cli_prove_refuses_a_non_identity_exactly(tmp_path, capfd):
    eccs, prover = tmp_path / "e.pc", tmp_path / "p.pc"
    assert cli.main(["generate", "-n", "1", "-g", "h,x", "-s", "2", "-q", "-o", str(eccs)]) == 0
    assert cli.main(["prover", str(eccs), "-o", str(prover), "-q"]) == 0
    capfd.readouterr()
    text = " ".join(str(i) for i in near_identity().instrs)
    assert cli.main(["prove", str(prover), text]) == 2
    assert capfd.readouterr().err == f"larkspan: error: {text!r} is not an identity circuit (refuted by the exact check)\n"


def test_classes_relabelling_fewer_qubits_than_the_collection(tmp_path):
    # As classes read from Quartz JSON are: the qubits beyond a class's
    # permutation stay in place.
    eccs = load(tmp_path, [[([H0, H0], ID1), ([], ID1)], [([CX01, CX10, CX01], ID2), ([], (1, 0))],
                           [([T0], ID1), ([H0], ID1)]], 3)
    assert [(i, m) for i, m, _ in eccs.verify_exact()] == [(2, 1)]


def test_quartz_round_trip_is_proven(tmp_path):
    path = tmp_path / "e.json"
    generated(2, "h t cx", 3).export_quartz(str(path))
    back = ECCs.from_quartz(str(path))
    assert len(back) > 10 and back.verify_exact() == []

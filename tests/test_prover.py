"""IdentityProver and Proof: building from ECCs, adding and proving identities,
proof export (checked as DAGs against NumPy), and prover files."""
import os
import subprocess
import sys

import pytest

from larkspan import Circ, ECCs, Evaluator, Gate, IdentityCirc, IdentityProver, Instr, Proof, RawECCs

from conftest import cx, fatal, fatal_message, h, s, swap, t, x
import reference
from reference import is_identity_up_to_phase, postcard_instrs, raw_perm_word, unitary, varint

ADD, LIMIT = 3, 100000


def generated(nqubits, gates, size):
    # Seeded: the same collection, and so the same prover, in every run.
    raw, _ = RawECCs.generate(Evaluator.from_seed(nqubits, 7), [Gate.from_name(g) for g in gates], size)
    return raw.simplify()


def class_identities(eccs):
    """Per class, the inverse of the first member followed by each other member, canonical."""
    out = []
    for ecc in eccs.to_list():
        members = ecc.circuits()
        n = eccs.nqubits
        first = Circ(members[0], tuple(range(n))).inverse()
        out += [(first + Circ(m, tuple(range(n)))).rotate_representative() for m in members[1:]]
    return out


def ident(instrs, perm=None):
    return IdentityCirc(Circ(instrs, perm))


EMPTY = IdentityCirc(Circ([], ()))


@pytest.fixture(scope="module", params=[(1, "hst", 3), (2, ("h", "s", "cx"), 3), (2, ("h", "t", "cx"), 3)],
                ids=["1q-hst-3", "2q-hscx-3", "2q-htcx-3"])
def built(request):
    eccs = generated(*request.param)
    return eccs, IdentityProver.build_from_eccs(eccs)


@pytest.fixture
def bare(tmp_path):
    """A prover without rules, identities or assumptions."""
    path = tmp_path / "bare.prover"
    path.write_bytes(b"\x00\x00\x00")
    return IdentityProver.from_postcard(str(path))


# ---------------------------------------------------------------- building

def test_build_reports_on_standard_error(capfd):
    eccs = generated(1, "hst", 3)
    capfd.readouterr()
    prover = IdentityProver.build_from_eccs(eccs)
    out, err = capfd.readouterr()
    assert out == ""
    assert err.startswith(f"Building identity prover from {len(eccs)} ECCs\n")
    assert "\nProving Identities\n" in err
    # Both bars end full; off a terminal they redraw rarely (a handful of lines).
    assert f"{len(eccs)}/{len(eccs)}" in err
    assert err.count("\r") + err.count("\n") < 20
    assert len(prover.get_assumed()) > 0


def test_build_from_an_empty_collection(tmp_path, capfd):
    empty = RawECCs(Evaluator(2)).simplify().filter_single()
    prover = IdentityProver.build_from_eccs(empty)
    err = capfd.readouterr().err
    assert "Building identity prover from 0 ECCs\n" in err and "Proving Identities\n" in err
    assert prover.get_assumed() == []
    prover.dump_postcard(str(tmp_path / "p"))
    assert (tmp_path / "p").read_bytes() == b"\x00\x00\x00"


def test_every_class_identity_holds_after_the_build(built):
    eccs, prover = built
    assumed = prover.get_assumed()
    assert len(set(assumed)) == len(assumed)
    for a in assumed:
        assert is_identity_up_to_phase(unitary(a))
    for idc in class_identities(eccs):
        assert prover.prove_identity(idc, ADD, LIMIT) is None, idc


def test_builds_do_not_depend_on_the_thread_count():
    # Long searches here: states are expanded ahead, in batches, on two threads.
    script = (
        "from larkspan import *\n"
        "raw, _ = RawECCs.generate(Evaluator.from_seed(1, 7), [Gate.from_name(g) for g in 'hst'], 4)\n"
        "p = IdentityProver.build_from_eccs(raw.simplify())\n"
        "a = p.get_assumed()\n"
        "print([str(i) for i in a])\n"
        "print([[str(r) for r in p.par_apply_rules(i, 3)] for i in a])\n")
    outs = []
    for threads in ("1", "2"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        outs.append(r.stdout.splitlines()[-2:])
    assert outs[0] == outs[1]


def test_arguments():
    with pytest.raises(TypeError):
        IdentityProver()
    with pytest.raises(TypeError, match="^argument 'eccs': "):
        IdentityProver.build_from_eccs([])
    assert IdentityProver.prove_identity.__text_signature__ == "($self, identity, additional_size, count_limit)"
    assert IdentityProver.build_from_eccs.__doc__ == "Python entrypoint: builds a prover from generated ECCs."


def test_limits_are_unsigned_words(bare):
    with pytest.raises(OverflowError):
        bare.prove_identity(ident([h(0), h(0)]), -1, 10)
    with pytest.raises(TypeError, match="^argument 'identity': "):
        bare.prove_identity(Circ([h(0), h(0)]), 3, 10)
    # The largest limits are fine: lengths saturate instead of wrapping.
    assert bare.prove_identity(ident([h(0), h(0)]), 2 ** 64 - 1, 2 ** 64 - 1) == ident([h(0), h(0)])


# ---------------------------------------------------------------- adding and proving

def test_adding_identities_to_a_prover_without_rules(bare):
    hh = ident([h(0), h(0)])
    assert bare.add_identity(EMPTY, 3, 10) is False
    assert bare.get_assumed() == []
    assert bare.add_identity(hh, 3, 10) is True
    assert bare.get_assumed() == [hh]
    assert bare.add_identity(hh, 3, 10) is False  # now proved
    # Proving never looks the identity itself up: with no rewrite it is not derivable.
    assert bare.prove_identity(hh, 3, 10) == hh
    visited, assumed = bare.add_identity_search(ident([x(0), x(0)]), 3, 10)
    assert visited == {ident([x(0), x(0)])} and assumed is True
    assert bare.get_assumed() == [hh, ident([x(0), x(0)])]


def test_prove_with_visited(built):
    eccs, prover = built
    for idc in class_identities(eccs)[:10]:
        result, visited = prover.prove_identity_with_visited(idc, ADD, LIMIT)
        assert result is None and idc in visited
        assert all(isinstance(v, IdentityCirc) for v in visited)


def test_rule_applications(built):
    eccs, prover = built
    for idc in prover.get_assumed():
        rewrites = prover.par_apply_rules(idc, 2)
        assert rewrites == prover.par_apply_rules(idc, 2)
        for r in rewrites:
            assert len(r) <= len(idc) + 2 and is_identity_up_to_phase(unitary(r))
        # Every admitted rewrite is one of the possible ones.
        assert set(rewrites) <= {new for new, _ in prover._transition_pairs(idc, 2)}


@pytest.fixture(scope="module")
def clifford1():
    """The 1-qubit h,s prover: it assumes H^2, S S^-1, S^4 and (SH)^3."""
    return IdentityProver.build_from_eccs(generated(1, ("h", "s"), 3))


@pytest.fixture(scope="module")
def clifford2():
    return IdentityProver.build_from_eccs(generated(2, ("h", "s", "cx"), 3))


# The README's identity: CX commutes with (HSSH) on its target.
README = [cx(0, 1), h(1), s(1), s(1), h(1)] * 2


def test_long_identities_are_answered(clifford1, clifford2):
    # 20 to 40 instructions: derivable (the searches reach the assumptions),
    # or, where a rewrite step is too large, not derivable within the limits.
    for k in (12, 18):
        assert clifford1.prove_identity(Circ([s(0), h(0)] * k).rotate_representative(), ADD, LIMIT) is None
    x = Circ([h(0), s(0), s(0), h(0), s(0), h(0), h(0), s(0), s(0), s(0)] * 2)
    assert clifford1.prove_identity((x + x.inverse()).rotate_representative(), ADD, LIMIT) is None
    assert clifford2.prove_identity(Circ(README * 2).rotate_representative(), ADD, LIMIT) is None
    longer = Circ(README * 3 + [h(0), h(0)] * 5, (0, 1)).rotate_representative()
    assert clifford2.prove_identity(longer, ADD, LIMIT) in (None, longer)
    assert clifford2.add_identity(longer, ADD, LIMIT) in (True, False)


def test_build_from_classes_of_size_10():
    # Their identities have up to 20 instructions.
    eccs = generated(1, ("h", "t"), 10)
    prover = IdentityProver.build_from_eccs(eccs)
    identities = class_identities(eccs)
    assert max(len(i) for i in identities) == 20
    assert [len(a) for a in prover.get_assumed()] == [2, 2, 8, 9, 14]
    for idc in identities[-5:]:
        assert prover.prove_identity(idc, ADD, LIMIT) is None


def test_rewrites_of_long_identities(built):
    _, prover = built
    goal = Circ([h(0), cx(0, 1), h(1), h(1), cx(0, 1), h(0)] * 4, (0, 1)).rotate_representative()
    rewrites = prover.par_apply_rules(goal, 2)
    assert rewrites
    for r in rewrites[::7]:
        assert len(r) <= len(goal) + 2 and is_identity_up_to_phase(unitary(r))


def test_the_empty_identity_holds(built, tmp_path):
    _, prover = built
    assert prover.prove_identity(EMPTY, 3, 10) is None
    assert prover.prove_identity_with_visited(EMPTY, 3, 10) == (None, {EMPTY})
    assert prover.export_proof(EMPTY, 3, 10).raw == [(EMPTY, None)]
    # Two swaps cancel into the empty identity on two qubits.
    ss = Circ([swap(0, 1), swap(0, 1)]).rotate_representative()
    assert len(ss) == 0 and prover.prove_identity(ss, 3, 10) is None
    # A prover whose only rule turns h h into nothing: h h is derivable,
    # through the empty identity, not "not derivable".
    hh = Circ([h(0), h(0)])
    path = tmp_path / "hh.prover"
    path.write_bytes(prover_file([hh], [hh], [(hh.representative(), [Circ([], (0,))])]))
    p = IdentityProver.from_postcard(str(path))
    result, visited = p.prove_identity_with_visited(IdentityCirc(hh), 3, 10)
    assert result is None and IdentityCirc(Circ([], (0,))) in visited
    assert p.export_proof(IdentityCirc(hh), 3, 10).raw == [(IdentityCirc(hh), None)]


# ---------------------------------------------------------------- proofs

def check_proof(prover, goal, proof):
    assert reference.check_proof(proof, set(prover.get_assumed())) == goal


def test_exported_proofs_are_well_formed(built):
    eccs, prover = built
    derivable = 0
    for idc in class_identities(eccs):
        proof = prover.export_proof(idc, ADD, LIMIT)
        assert (proof is None) == (prover.prove_identity(idc, ADD, LIMIT) is not None)
        if proof is not None:
            check_proof(prover, idc, proof)
            derivable += 1
    assert derivable > 0


def test_proof_of_an_assumption(built):
    _, prover = built
    a = prover.get_assumed()[0]
    proof = prover.export_proof(a, ADD, LIMIT)
    assert str(proof) == f"0: {a} <- ASSUME\n" and repr(proof) == "1"
    assert proof.raw == [(a, None)]


def test_proof_of_a_derived_identity_reads_as_a_numbered_list(built):
    eccs, prover = built
    for idc in class_identities(eccs):
        if idc not in prover.get_assumed():
            proof = prover.export_proof(idc, ADD, LIMIT)
            check_proof(prover, idc, proof)
            lines = str(proof).splitlines()
            l, r = proof.raw[0][1]
            assert lines[0] == f"0: {idc} <- {l}, {r}"
            assert len(lines) == len(proof.raw) == int(repr(proof))
            return
    pytest.skip("every identity was assumed")


def sdg(q):
    return Instr(Gate.from_name("sdg"), [q])


def one_rule_prover(tmp_path, piece, replacement, goal):
    """A prover whose one rule replaces `piece` (canonical) by `replacement`,
    with exactly the rule identity and the rewritten goal assumed."""
    rule = (replacement + piece.inverse()).rotate_representative()
    new = (replacement + Circ(goal.instrs[len(piece):], goal.perm)).rotate_representative()
    path = tmp_path / "one-rule.prover"
    path.write_bytes(prover_file([rule.inner, new.inner], [rule.inner, new.inner], [(piece, [replacement])]))
    return IdentityProver.from_postcard(str(path)), goal.rotate_representative()


@pytest.mark.parametrize("piece, replacement, goal, needs", [
    # H S H = S^-1 H S^-1 up to phase: same length, admitted with no room to grow.
    ([h(0), s(0), h(0)], [sdg(0), h(0), sdg(0)], [h(0), s(0), h(0), s(0), h(0), s(0)], 0),
    # S = T T: one instruction longer, admitted from an additional size of 1.
    ([s(0)], [t(0), t(0)], [s(0), s(0), s(0), s(0)], 1),
])
def test_the_additional_size_bounds_the_replacement(tmp_path, piece, replacement, goal, needs):
    prover, goal = one_rule_prover(tmp_path, Circ(piece), Circ(replacement, (0,)), Circ(goal))
    for additional in range(3):
        derivable = prover.prove_identity(goal, additional, 100) is None
        assert derivable == (additional >= needs), additional
        proof = prover.export_proof(goal, additional, 100)
        assert (proof is not None) == derivable
        if proof:
            check_proof(prover, goal, proof)


def test_the_readme_identity_needs_no_room_to_grow(clifford2):
    goal = Circ(README).rotate_representative()
    assert clifford2.prove_identity(goal, 0, LIMIT) is None
    check_proof(clifford2, goal, clifford2.export_proof(goal, 0, LIMIT))


def test_export_when_not_derivable(bare):
    assert bare.export_proof(ident([h(0), h(0)]), 3, 10) is None


def test_proof_search_limit(built, capfd):
    eccs, prover = built
    assumed = prover.get_assumed()
    # An identity derivable at once (its first rewrite is proved) but not an assumption.
    for idc in class_identities(eccs):
        if idc not in assumed and prover.prove_identity(idc, ADD, 0) is None:
            capfd.readouterr()
            assert fatal_message(prover.export_proof, idc, ADD, 0) == "Failed to export proof for proved identity"
            assert capfd.readouterr().out.endswith("Proof search exceeded limit of 0 states.\n")
            return
    pytest.skip("no identity derivable without a search")


def test_proof_values():
    hh, xx = ident([h(0), h(0)]), ident([x(0), x(0)])
    assert str(Proof([])) == "" and repr(Proof([])) == "0" and Proof([]).raw == []
    p = Proof([(hh, (5, 7))])
    assert str(p) == f"0: {hh} <- 5, 7\n" and p.raw == [(hh, (5, 7))]
    assert Proof(data=[[hh, None], (xx, [0, 0])]).raw == [(hh, None), (xx, (0, 0))]
    assert Proof([(hh, None)]) < Proof([(hh, (0, 0))])
    assert Proof([(hh, None)]) < Proof([(hh, None), (hh, None)])
    assert Proof([(hh, (0, 1))]) < Proof([(hh, (1, 0))]) and Proof([(hh, None)]) < Proof([(xx, None)])
    assert Proof([(hh, (1, 2))]) == Proof([(hh, (1, 2))]) != Proof([(xx, (1, 2))])
    assert Proof([]).__eq__(1) is NotImplemented
    with pytest.raises(TypeError):
        Proof([]) < 1


@pytest.mark.parametrize("data, error", [
    (None, TypeError),
    ([(Circ([h(0), h(0)]), None)], TypeError),
    ([(EMPTY, (0,))], ValueError),
    ([(EMPTY, (0, -1))], OverflowError),
    ([(EMPTY, "ab")], TypeError),
])
def test_proof_refuses_malformed_data(data, error):
    with pytest.raises(error):
        Proof(data)


# ---------------------------------------------------------------- files

def circ_bytes(c):
    if isinstance(c, bytes):  # already encoded: what a Circ cannot hold
        return c
    out = varint(len(c.instrs))
    for i in c.instrs:
        q = list(i.qargs) + [255] * (2 - len(i.qargs))
        name = str(i.gate).encode()
        out += varint(len(name)) + name + bytes(q)
    return out + varint(raw_perm_word(c.perm))


def prover_file(assume, proved, rules):
    out = varint(len(assume)) + b"".join(circ_bytes(c) for c in assume)
    out += varint(len(proved)) + b"".join(circ_bytes(c) for c in proved)
    out += varint(len(rules))
    for key, circs in rules:
        out += circ_bytes(key) + varint(len(circs)) + b"".join(circ_bytes(c) for c in circs)
    return out


HH_FILE = bytes.fromhex("01 02 01 68 00 FF 01 68 00 FF 80 80 80 08 01 02 01 68 00 FF 01 68 00 FF 80 80 80 08 00")


def test_file_layout(tmp_path):
    path = tmp_path / "hh.prover"
    assert prover_file([Circ([h(0), h(0)])], [Circ([h(0), h(0)])], []) == HH_FILE
    path.write_bytes(HH_FILE + b"trailing bytes are ignored")
    p = IdentityProver.from_postcard(str(path))
    assert p.get_assumed() == [ident([h(0), h(0)])]
    p.dump_postcard(str(path))
    assert path.read_bytes() == HH_FILE


def test_save_and_load_keep_every_answer(built, tmp_path):
    eccs, prover = built
    path = str(tmp_path / "prover.bin")
    prover.dump_postcard(path)
    loaded = IdentityProver.from_postcard(path)
    assert loaded.get_assumed() == prover.get_assumed()
    for idc in class_identities(eccs) + prover.get_assumed():
        assert loaded.prove_identity(idc, ADD, LIMIT) == prover.prove_identity(idc, ADD, LIMIT)
        assert loaded.export_proof(idc, ADD, LIMIT) == prover.export_proof(idc, ADD, LIMIT)
    # The proved set and the rules are written in a fixed order: saved again, the same bytes.
    loaded.dump_postcard(path + "2")
    assert open(path, "rb").read() == open(path + "2", "rb").read()
    assert sorted(os.listdir(tmp_path)) == ["prover.bin", "prover.bin2"]  # no temporary files left


def test_repeated_entries_are_kept_once(tmp_path):
    path = tmp_path / "p"
    hh, xx = Circ([h(0), h(0)]), Circ([x(0), x(0)])
    path.write_bytes(prover_file([hh], [xx, hh, xx], [(xx, [hh]), (hh, []), (xx, [])]))
    p = IdentityProver.from_postcard(str(path))
    p.dump_postcard(str(path))
    # The proved set keeps one copy, a repeated rule key keeps the later list; both in circuit order.
    assert path.read_bytes() == prover_file([hh], [hh, xx], [(hh, []), (xx, [])])


HH, H = Circ([h(0), h(0)]), Circ([h(0)])


@pytest.mark.parametrize("data, message", [
    (b"", "Hit the end of buffer, expected more data"),
    (b"\x00", "Hit the end of buffer, expected more data"),
    (b"\x00\x00", "Hit the end of buffer, expected more data"),
    (b"\xff\xff\xff\xff\x10", "Found a malformed variable-length integer"),
    (b"\x05\x00", "Hit the end of buffer, expected more data"),
    (b"\x01\x01\x01\xff" + b"\x00\xff" + varint(raw_perm_word((0,))), "Tried to parse invalid utf-8"),
    # A permutation word that is no permutation.
    (b"\x01\x00" + varint(0x0F000000), "invalid permutation word 251658240: not a permutation of at most 8 qubits"),
    (b"\x01\x00" + varint(raw_perm_word((0, 0))), "invalid permutation word 33554432: not a permutation of at most 8 qubits"),
    # Contents the prover's operations rely on.
    (prover_file([HH], [HH], [(H, [postcard_instrs([("h", 7, 255)]) + varint(raw_perm_word((0,)))])]),
     "rule 0, circuit 0, instruction 0: gate h on qubit 7 of a circuit of 1 qubit"),
    (prover_file([HH], [HH], [(postcard_instrs([("h", 1, 255)]) + varint(raw_perm_word((0,))), [H])]),
     "rule 0 key, instruction 0: gate h on qubit 1 of a circuit of 1 qubit"),
    (b"\x01\x01\x01h\x03\xff" + varint(raw_perm_word((0, 1))) + b"\x00\x00",
     "assumption 0, instruction 0: gate h on qubit 3 of a circuit of 2 qubits"),
    (b"\x01\x02\x01h\xff\x00\x01h\xff\x00" + varint(raw_perm_word((0,))) + b"\x00\x00",
     "assumption 0, instruction 0: gate h takes 1 qubit, the file gives qubit bytes (255, 0)"),
    (b"\x01\x01\x02cx\x00\xff" + varint(raw_perm_word((0, 1))) + b"\x00\x00",
     "assumption 0, instruction 0: gate cx takes 2 qubits, the file gives qubit bytes (0, 255)"),
    (prover_file([H], [HH], []), "assumption 0 is not an identity: Identity { h(0) (0) }"),
    (prover_file([HH], [HH, Circ([h(0), x(0)])], []), "proved identity 1 is not an identity: Identity { h(0) x(0) (0) }"),
    (prover_file([], [HH], []),
     "proved identity 0 has no derivation: Identity { h(0) h(0) (0) } in a prover without assumptions"),
    (b"\x01\x01\x04nope\x00\xff" + varint(raw_perm_word((0,))), "Failed to deserialize Gate16 from nope"),
])
def test_malformed_files(tmp_path, data, message):
    path = tmp_path / "bad"
    path.write_bytes(data)
    with pytest.raises(ValueError) as e:
        IdentityProver.from_postcard(str(path))
    prefix = "" if message.startswith("Failed to deserialize") else "Failed to read postcard data: "
    assert str(e.value) == prefix + message


def test_a_proved_identity_without_derivation_fails_the_export_plainly(tmp_path):
    # h h is held as proved but neither assumed nor derivable from x x: the
    # search answers through it, the proof cannot be completed.
    path = tmp_path / "p"
    hh, xx = Circ([h(0), h(0)]), Circ([x(0), x(0)])
    path.write_bytes(prover_file([xx], [hh], [(hh.representative(), [Circ([], (0,))])]))
    p = IdentityProver.from_postcard(str(path))
    goal = Circ([h(0)] * 4).rotate_representative()
    assert p.prove_identity(goal, 3, 100) is None
    with pytest.raises(ValueError) as e:
        p.export_proof(goal, 3, 100)
    assert str(e.value) == ("Failed to export proof: Identity { h(0) h(0) h(0) h(0) (0) } is derivable only through "
                            "proved identities without a derivation from the assumptions within the limits")


def test_a_prover_holding_odd_python_data_writes_a_file_it_refuses(tmp_path, bare):
    # Python data may place qubits anywhere (here an absent first qubit); the
    # searches refuse such identities, and so does the reader of its file.
    odd = IdentityCirc.from_python({"instrs": [("h", (255, 0)), ("h", (255, 0))], "perm": {"raw": 16777216}})
    assert bare.add_identity(odd, 3, 10) is True
    path = str(tmp_path / "odd")
    bare.dump_postcard(path)
    with pytest.raises(ValueError, match=r"^Failed to read postcard data: assumption 0, instruction 0: "):
        IdentityProver.from_postcard(path)


def test_file_system_errors(tmp_path, bare):
    with pytest.raises(OSError, match="^Failed to open file: No such file or directory"):
        IdentityProver.from_postcard(str(tmp_path / "missing"))
    with pytest.raises(OSError, match="^Failed to create file: "):
        bare.dump_postcard(str(tmp_path / "no" / "such" / "folder"))
    with pytest.raises(TypeError, match="^argument 'filepath': "):
        bare.dump_postcard(b"bytes")


def test_long_searches_can_be_interrupted():
    import signal
    import time

    def stop(*_):
        raise KeyboardInterrupt

    prover = IdentityProver.build_from_eccs(generated(2, ("h", "t", "cx"), 3))
    # A long identity with s gates, which no rule rewrites: with room to grow,
    # the search runs for a long time without finding a derivation.
    x = Circ([h(1), t(1), s(1), cx(0, 1), s(0), t(1), h(1), cx(0, 1), t(0)], (0, 1))
    goal = (x + x.inverse()).rotate_representative()
    old = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.perf_counter()
        with pytest.raises(KeyboardInterrupt):
            prover.prove_identity(goal, 8, 10 ** 9)
        assert time.perf_counter() - start < 10
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# ---------------------------------------------------------------- two-qubit Clifford+T relations

def tdg(q):
    return Instr(Gate.from_name("tdg"), [q])


def cz_via_cx(a, b):
    return [h(b), cx(a, b), h(b)]


CS = [t(0), t(1), cx(0, 1), tdg(1), cx(0, 1)]


@pytest.mark.parametrize("instrs", [
    CS + CS + cz_via_cx(0, 1),  # CS^2 = CZ
    [cx(0, 1), t(1), cx(0, 1), t(1), cx(0, 1), tdg(1), cx(0, 1), tdg(1)],  # CX T1 CX commutes with T1
    [t(0)] + cz_via_cx(0, 1) + [h(1), t(1), h(1)] + cz_via_cx(0, 1)
    + [tdg(0)] + cz_via_cx(0, 1) + [h(1), tdg(1), h(1)] + cz_via_cx(0, 1),  # T0 commutes with CZ H1 T1 H1 CZ
], ids=["cs-squared-is-cz", "cx-t-cx-commutes-with-t", "t-commutes-with-cz-conjugate"])
def test_two_qubit_clifford_t_relations_derive(clifford_t, instrs):
    # Genuinely two-qubit relations, 8 to 20 gates, from the classes of size 4.
    identity = Circ(instrs).rotate_representative()
    assert clifford_t.prove_identity(identity, 3, LIMIT) is None
    check_proof(clifford_t, identity, clifford_t.export_proof(identity, 3, LIMIT))


@pytest.fixture(scope="module")
def clifford_t():
    return IdentityProver.build_from_eccs(generated(2, ("h", "s", "cx", "t"), 4))

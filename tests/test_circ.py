"""Circ: circuits with a trailing permutation, their algebra and canonical forms."""
import struct

import numpy as np
import pytest

from larkspan import Circ, IdentityCirc, Instr

from conftest import cx, fatal, gate, h, s, swap, text, x
from reference import python_hash, random_circuit, random_perm, relabelling, seeded, siphash13, unitary


# ---------------------------------------------------------------- construction and text forms

def test_construction_and_accessors():
    c = Circ([h(0), cx(0, 1)])
    assert c.perm == (0, 1) and c.nqubits() == 2 and c.len() == 2 and len(c) == 2
    assert not c.is_empty()
    assert text(c.instrs) == ["h(0)", "cx(0, 1)"]
    empty = Circ([])
    assert empty.perm == () and empty.nqubits() == 0 and empty.is_empty()
    assert Circ([h(0)], (1, 0)).perm == (1, 0)
    assert Circ([h(0)], perm=[1, 0]).perm == (1, 0)
    assert Circ([h(0)], None).perm == (0,)


@pytest.mark.parametrize("instrs, perm, message", [
    ([cx(0, 2)], (1, 0), "Permutation length must be greater than the max qubit index."),
    ([h(8)], None, "Permutation length must be less than or equal to 8"),
    ([h(0)], (0, 0), "Permutation values must be unique"),
    ([h(0)], (0, 8), "Permutation values must be less than 8"),
    # Unique values below 8 that are still no permutation of the qubits.
    ([h(0)], (6, 2, 7), "Permutation of length 3 must hold the values 0 to 2, got (6 2 7)"),
    ([], (1,), "Permutation of length 1 must hold the values 0 to 0, got (1)"),
])
def test_construction_fatal_errors(instrs, perm, message):
    with pytest.raises(BaseException) as e:
        Circ(instrs, perm)
    assert fatal(e) == message
    if message.startswith(("Permutation values", "Permutation of length")):  # permut converts alike
        with pytest.raises(BaseException) as e:
            Circ([h(0)], (1, 0, 2)).permut(perm)
        assert fatal(e) == message


@pytest.mark.parametrize("instrs, perm, error", [
    ([1], None, "argument 'instrs': 'int' object cannot be converted to 'Instr'"),
    ("h", None, "argument 'instrs': "),
    ([h(0)], "01", "argument 'perm': "),
])
def test_construction_type_errors(instrs, perm, error):
    with pytest.raises(TypeError) as e:
        Circ(instrs, perm)
    assert str(e.value).startswith(error)


def test_text_forms():
    c = Circ([h(0), cx(0, 1)])
    assert str(c) == "Circuit { h(0) cx(0, 1) (0 1) }"
    assert repr(c) == "Circ { instrs: [h(0), cx(0, 1)], perm: (0 1) }"
    assert str(Circ([])) == "Circuit { () }"
    assert repr(Circ([])) == "Circ { instrs: [], perm: () }"


def test_instrs_property_returns_copies():
    c = Circ([h(0)])
    lst = c.instrs
    lst.append(x(0))
    assert c.len() == 1


# ---------------------------------------------------------------- sequence protocol

def test_indexing_wraps_around():
    c = Circ([h(0), x(1), cx(0, 1)])
    assert [str(c[i]) for i in (0, 1, 2, 3, -1, -4, 300)] == \
        ["h(0)", "x(1)", "cx(0, 1)", "h(0)", "cx(0, 1)", "cx(0, 1)", "h(0)"]
    assert isinstance(c[0], Instr)


def test_indexing_empty_circuit_is_fatal():
    with pytest.raises(BaseException) as e:
        Circ([])[0]
    assert "divisor of zero" in fatal(e)


def test_iteration_visits_each_instruction_once():
    assert text(list(Circ([h(0), x(1)]))) == ["h(0)", "x(1)"]
    assert list(Circ([])) == []


# ---------------------------------------------------------------- values

def test_equality_order_and_hash():
    a, b = Circ([h(0)]), Circ([h(0)])
    assert a == b and not a != b and hash(a) == hash(b)
    assert Circ([h(0)]) < Circ([h(0), h(0)])
    # Equal instructions: the smaller raw permutation word wins; (1 0) packs
    # entry 1 = 0 into the higher bits, so its word is below that of (0 1).
    assert Circ([h(0)], (1, 0)) < Circ([h(0)], (0, 1))
    # The qubit bytes dominate the gate handle: cx(0, 1) < h(0) < h(1).
    assert Circ([cx(0, 1)]) < Circ([h(0)], (0, 1)) < Circ([h(1)])
    assert sorted([Circ([h(1)]), Circ([x(0)], (0, 1)), Circ([h(0)], (0, 1))]) == \
        [Circ([h(0)], (0, 1)), Circ([x(0)], (0, 1)), Circ([h(1)])]
    assert a <= b and a >= b and not a < b
    assert (a == 1) is False and a != "x"
    with pytest.raises(TypeError):
        a < 1


def circuit_hash_bytes(instr_handles, raw_perm):
    data = struct.pack("<I", len(instr_handles))
    for g, q0, q1 in instr_handles:
        data += struct.pack("<HIBB", g, 2, q0, q1)
    return data + struct.pack("<I", raw_perm)


@pytest.mark.parametrize("circ, fields", [
    (Circ([]), ([], 0)),
    (Circ([h(0), cx(0, 1)]), ([(1, 0, 255), (9, 0, 1)], (2 << 24) | (1 << 3))),
    (Circ([x(1)], (1, 0)), ([(2, 1, 255)], (2 << 24) | 1)),
])
def test_hash_is_siphash_of_the_documented_bytes(circ, fields):
    assert hash(circ) == python_hash(siphash13(circuit_hash_bytes(*fields)))


# ---------------------------------------------------------------- transformations, examples

def test_compact_qubits():
    assert Circ([h(0)], (0, 1, 2))._compact_qubits().perm == (0,)
    assert Circ([h(0)], (0, 2, 1))._compact_qubits().perm == (0, 2, 1)
    assert Circ([], (1, 0))._compact_qubits().perm == (1, 0)
    assert Circ([cx(0, 1)], (1, 0, 2, 3))._compact_qubits().perm == (1, 0)
    assert Circ([Instr(gate("i"), [0])], (0, 1))._compact_qubits().perm == (0,)


def test_reorder_instrs():
    assert text(Circ([h(1), h(0)])._reorder_instrs().instrs) == ["h(0)", "h(1)"]
    assert text(Circ([cx(0, 1), h(0)])._reorder_instrs().instrs) == ["cx(0, 1)", "h(0)"]
    # Not a full sort: h(0) stops at cx(1, 0), which shares qubit 0.
    assert text(Circ([h(2), cx(1, 0), h(1), h(0)])._reorder_instrs().instrs) == \
        ["cx(1, 0)", "h(0)", "h(1)", "h(2)"]
    assert text(Circ([h(2), cx(1, 0), x(2), h(0)])._reorder_instrs().instrs) == \
        ["cx(1, 0)", "h(0)", "h(2)", "x(2)"]


def test_remove_swaps_example():
    c = Circ([swap(0, 1), h(0)], (0, 1)).remove_swaps()
    assert text(c.instrs) == ["h(1)"] and c.perm == (1, 0)


def test_remove_swaps_needs_two_qubits():
    # A swap on one qubit cannot be built through Instr; it arrives through data.
    bad = IdentityCirc.from_python({"instrs": [("swap", (0, 255))], "perm": {"raw": 1 << 24}})
    with pytest.raises(BaseException) as e:
        bad.inner.remove_swaps()
    assert fatal(e) == "Index out of bounds"


def test_rotate_examples():
    c = Circ([h(0), x(1)], (1, 0))
    assert text(c.rotate(1).instrs) == ["x(1)", "h(1)"]
    assert text(c.rotate(-1).instrs) == ["x(0)", "h(0)"]
    assert c.rotate(0) == c and c.rotate(2).perm == (1, 0)
    assert text(c.rotate(-2).instrs) == ["h(1)", "x(0)"]


@pytest.mark.parametrize("n", [3, -3, 100])
def test_rotate_out_of_range_is_fatal(n):
    with pytest.raises(BaseException) as e:
        Circ([h(0), x(1)], (1, 0)).rotate(n)
    assert "out of range for slice of length 2" in fatal(e)


def test_inverse_example():
    c = Circ([s(0)], (0,)).inverse()
    assert text(c.instrs) == ["sdg(0)"] and c.perm == (0,)


def test_instrs_with_swaps():
    assert text(Circ([h(0)], (2, 0, 1)).instrs_with_swaps()) == ["h(0)", "swap(0, 2)", "swap(0, 1)"]
    assert text(Circ([h(0)]).instrs_with_swaps()) == ["h(0)"]


def test_add_extends_the_shorter_permutation():
    c = Circ([h(0)], (1, 0)) + Circ([cx(1, 2)])
    assert text(c.instrs) == ["h(0)", "cx(0, 2)"] and c.perm == (1, 0, 2)
    with pytest.raises(TypeError):
        Circ([]) + 1
    with pytest.raises(TypeError):
        1 + Circ([])


# ---------------------------------------------------------------- transformations, semantics

def random_cases(count, seed):
    rng = seeded(seed)
    for _ in range(count):
        n = rng.randint(1, 3)
        yield rng, Circ(random_circuit(rng, n, rng.randint(0, 6)), random_perm(rng, n))


def test_algebra_matches_matrices():
    for rng, c in random_cases(25, 1):
        n = c.nqubits()
        u = unitary(c)
        p = random_perm(rng, n)
        pm = relabelling(p)
        assert np.allclose(unitary(c.permut(p)), pm @ u @ pm.conj().T)
        assert np.allclose(unitary(c.inverse()), u.conj().T)
        assert np.allclose(unitary(c.remove_swaps()), u)
        assert np.allclose(unitary(Circ(c.instrs_with_swaps(), tuple(range(n)))), u)
        d = Circ(random_circuit(rng, n, 3), random_perm(rng, n))
        assert np.allclose(unitary(c + d), unitary(d) @ u)
        k = rng.randint(-c.len(), c.len())
        first = Circ(c.instrs[:k], tuple(range(n))) if k >= 0 else None
        rotated = unitary(c.rotate(k))
        if first is not None:
            # Rotating moves the first k gates to the end: conjugation by them.
            a = unitary(first)
            assert np.allclose(rotated, a @ u @ a.conj().T)


def test_permut_with_a_longer_permutation():
    c = Circ([cx(0, 1)], (1, 0)).permut((2, 0, 1))
    assert text(c.instrs) == ["cx(2, 0)"] and c.perm == (2, 1, 0)


def test_canonical_steps_keep_the_receiver():
    c = Circ([h(1), h(0)], (1, 0))
    before = repr(c)
    c.representative(), c.rotate(1), c.inverse(), c.remove_swaps(), c.permut((1, 0))
    assert repr(c) == before


# ---------------------------------------------------------------- canonical forms

def test_representative_examples():
    c = Circ([h(1)], (0, 1))
    assert c.representative() == Circ([h(0)], (0,))
    rep, p = c.representative_with_perm()
    assert rep == Circ([h(0)], (0,)) and p == (1, 0)
    assert Circ([]).representative_with_perm() == (Circ([]), ())
    assert Circ([], (1, 0)).representative_with_perm()[1] == ()
    # Swaps are absorbed before canonicalising.
    assert Circ([swap(0, 1), h(1)]).representative() == Circ([h(0)], (1, 0))


def test_representative_with_perm_prefers_the_smallest_perm_word():
    # Both relabellings give the same circuit; the identity comes first in the
    # row, but (1 0) has the smaller raw word and wins.
    rep, p = Circ([h(0), h(1)]).representative_with_perm()
    assert rep == Circ([h(0), h(1)]) and p == (1, 0)


def uses_every_qubit(c):
    return {q for i in c.instrs for q in i.qargs} == set(range(c.nqubits()))


def test_representative_is_invariant_under_relabelling():
    rng = seeded(7)
    checked = 0
    while checked < 30:
        n = rng.randint(2, 4)
        c = Circ(random_circuit(rng, n, rng.randint(n, 8)), random_perm(rng, n))
        if not uses_every_qubit(c):
            continue
        checked += 1
        rep = c.representative()
        rep_p = c.representative_with_perm()
        for _ in range(4):
            p = random_perm(rng, n)
            assert c.permut(p).representative() == rep
            assert c.permut(p).representative_with_perm()[0] == rep
        assert rep_p[0] == rep
        assert rep <= c._compact_qubits().remove_swaps()._reorder_instrs()._compact_qubits()
        # The applied permutation really produces the representative.
        base = c._compact_qubits().remove_swaps()
        assert base.permut(rep_p[1])._reorder_instrs()._compact_qubits() == rep


def test_commuting_order_is_not_normalised_away():
    # reorder_instrs is not a full sort, so these equal circuits keep different forms.
    a = Circ([cx(1, 2), cx(0, 1), h(1), s(2)])
    b = Circ([cx(1, 2), cx(0, 1), s(2), h(1)])
    assert np.allclose(unitary(a), unitary(b))
    assert a.representative() != b.representative()

"""Queries on a raw map (find_equivalents, compute_next_key), re-keying under
another evaluator (switch_evaluator), and the checked-equivalence cross-check
of two maps (check_identity_subset)."""
import gc

import numpy as np
import pytest

from larkspan import ECC, Evaluator, Gate, Instr, RawECCs

from conftest import cx, fatal_message, gate, h, t
from reference import same_up_to_phase, unitary


def generate(n, names, size, evaluator=None):
    evaluator = evaluator or Evaluator(n)
    raw, _ = RawECCs.generate(evaluator, [gate(g) for g in names.split()], size)
    return raw, evaluator


def key_of(evaluator, instrs):
    return evaluator.evaluate(instrs)[0].hash_value()


def class_shapes(eccs):
    """Per class, the member count and instruction counts: what survives any relabelling."""
    return sorted((len(e.circuits()), tuple(len(c) for c in e.circuits())) for e in eccs.to_list())


# ---------------------------------------------------------------- find_equivalents

def test_find_equivalents_lists_the_stored_class_in_the_query_frame(capfd):
    raw, ev = generate(2, "h cx", 3)
    found = raw.find_equivalents(ev, [h(1), h(1)])
    assert isinstance(found, ECC)
    # The empty circuit's class: the empty circuit, then the stored pairs of self-inverse gates.
    circuits = [[str(i) for i in c] for c in found.circuits()]
    assert circuits[0] == []
    assert ["h(0)", "h(0)"] in circuits and ["h(1)", "h(1)"] in circuits
    ops = [unitary(c, 2) for c in found.circuits()]
    assert all(same_up_to_phase(ops[0], op) for op in ops)


def test_find_equivalents_of_an_unstored_class_is_none(capfd):
    raw, ev = generate(1, "h t", 1)
    assert raw.find_equivalents(ev, [h(0), t(0)]) is None


# ---------------------------------------------------------------- compute_next_key

def test_compute_next_key_follows_one_instruction(capfd):
    raw, ev = generate(2, "h cx", 2)
    empty = ev.initial_key()
    assert raw.compute_next_key(ev, empty, cx(0, 1)) == key_of(ev, [cx(0, 1)])
    # h h lands in the empty circuit's class again.
    after_h = raw.compute_next_key(ev, empty, h(0))
    assert raw.compute_next_key(ev, after_h, h(0)) == empty


def test_compute_next_key_of_unknown_key_or_unstored_class_is_none(capfd):
    raw, ev = generate(1, "h t", 1)
    empty = ev.initial_key()
    assert raw.compute_next_key(ev, empty ^ 1, h(0)) is None
    after_h = raw.compute_next_key(ev, empty, h(0))
    assert raw.compute_next_key(ev, after_h, t(0)) is None  # h t has length 2 > max_size


# ---------------------------------------------------------------- switch_evaluator

@pytest.mark.parametrize("fresh", [False, True])
def test_switched_map_holds_the_same_classes(fresh, capfd):
    raw, ev = generate(2, "h t cx", 3)
    new_ev = Evaluator(2) if fresh else ev
    switched = raw.switch_evaluator(new_ev)
    before, after = raw.simplify(), switched.simplify()
    assert len(after) == len(before)
    assert class_shapes(after) == class_shapes(before)
    assert after.check() == []
    # The switched map answers lookups under its own evaluator.
    assert switched.compute_next_key(new_ev, new_ev.initial_key(), cx(0, 1)) == key_of(new_ev, [cx(0, 1)])


def test_switched_map_outlives_its_source(capfd):
    raw, ev = generate(3, "h t cx", 3)
    switched = raw.switch_evaluator(Evaluator(3))
    expected = switched.simplify()
    del raw
    gc.collect()
    # Churn the allocator so that freed cells would be overwritten.
    junk = [generate(3, "h x cx", 3)[0] for _ in range(2)]
    assert switched.simplify() == expected
    del junk


def test_switching_a_naive_map_reports_the_classes_that_merge(capfd):
    # The naive search keeps h(0) and h(1) apart; the evaluator's keys join them.
    raw, _ = RawECCs.generate_naive(Evaluator(2), [gate("h")], 1)
    msg = fatal_message(raw.switch_evaluator, Evaluator(2))
    assert msg.startswith("Hash collision detected during evaluator switch: CircuitECC { size: 1")
    assert " vs CircuitECC { size: 1" in msg


# ---------------------------------------------------------------- check_identity_subset

CONFIGS = [(1, "h x s t", 6), (2, "h x s t cx", 4), (2, "h s cx cz", 4), (3, "h t cx", 3), (3, "h x s t cx", 3)]


@pytest.mark.parametrize("n, names, size", CONFIGS)
def test_generated_maps_pass_the_subset_check(n, names, size, capfd):
    raw, ev = generate(n, names, size)
    raw.check_identity_subset(raw, ev)
    same = raw.switch_evaluator(ev)
    raw.check_identity_subset(same, ev)
    same.check_identity_subset(raw, ev)
    fresh_ev = Evaluator(n)
    fresh = raw.switch_evaluator(fresh_ev)
    raw.check_identity_subset(fresh, fresh_ev)
    fresh.check_identity_subset(fresh, fresh_ev)


def test_subset_check_against_a_larger_and_a_smaller_map(capfd):
    ev = Evaluator(2)
    small, _ = generate(2, "h t cx", 2, ev)
    large, _ = generate(2, "h t cx", 3, ev)
    small.check_identity_subset(large, ev)
    # A class missing from the smaller map, or a stored class none of whose
    # few members shares a gate with a longer circuit of it.
    msg = fatal_message(large.check_identity_subset, small, ev)
    assert msg.startswith(("assertion failed: ecc1.contains_key(&bv.hash_value())",
                           "No equivalence found during export_equivalence: "))


def test_subset_check_refuses_circuits_beyond_the_instruction_masks(capfd):
    # A rotation by one radian never returns to the identity: r, r r, ... each open a class.
    r = Gate("r1", [], np.diag([1, np.exp(1j)]))
    ev = Evaluator(1)
    raw, _ = RawECCs.search(ev, [Instr(r, [0])], 70)
    msg = fatal_message(raw.check_identity_subset, raw, ev)
    assert msg == "Checked equivalence supports circuits of at most 63 instructions, got one of 64"


def test_subset_check_arguments(capfd):
    raw, ev = generate(1, "h", 1)
    with pytest.raises(TypeError, match="argument 'ecc1'"):
        raw.check_identity_subset(ev, ev)
    with pytest.raises(TypeError, match="argument 'evaluator'"):
        raw.check_identity_subset(raw, raw)
    assert raw.check_identity_subset(ecc1=raw, evaluator=ev) is None

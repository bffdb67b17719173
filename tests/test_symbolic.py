"""Symbolic gates: families over input parameters p0..p7, and classes valid for every angle."""
import math
import random

import numpy as np
import pytest

from reference import family_matrix, gate, ins, same_up_to_phase, unitary_at
from larkspan import Evaluator, Gate, RawECCs

FAMILIES = ["rz", "p", "rx", "ry", "cp", "crz", "rzz"]


@pytest.mark.parametrize("text, display, form", [
    ("rz(p0)", "rz(p0)", ("rz", [1, 0, 0, 0, 0, 0, 0, 0], (0, 1))),
    ("rz(p0+p1)", "rz(p0+p1)", ("rz", [1, 1, 0, 0, 0, 0, 0, 0], (0, 1))),
    ("rz(p1 + p0)", "rz(p0+p1)", ("rz", [1, 1, 0, 0, 0, 0, 0, 0], (0, 1))),
    ("rz(p0+p0)", "rz(2*p0)", ("rz", [2, 0, 0, 0, 0, 0, 0, 0], (0, 1))),
    ("rz(p1-pi/2)", "rz(p1-pi/2)", ("rz", [0, 1, 0, 0, 0, 0, 0, 0], (-1, 2))),
    ("cp(-(p7-3*pi/4))", "cp(-p7+3*pi/4)", ("cp", [0, 0, 0, 0, 0, 0, 0, -1], (3, 4))),
    ("rzz(2*p2/2)", "rzz(p2)", ("rzz", [0, 0, 1, 0, 0, 0, 0, 0], (0, 1))),
])
def test_from_name_registers_the_canonical_symbolic_gate(text, display, form):
    g = Gate.from_name(text)
    assert str(g) == display and g.symbolic == form
    assert Gate.from_name(display) == g  # found again, not registered twice
    assert g.params == [display[display.index("(") + 1:-1]]


@pytest.mark.parametrize("text", ["rz", "rz(pi)", "rz(p0-p0)", "rz(p0*p1)", "rz(p0/2)", "rz(p8)", "rz(pi2)",
                                  "rz(p0+1)", "foo(p0)", "rz(p0", "rz(sin(p0))", "rz(" + "(" * 40 + "p0" + ")" * 40 + ")"])
def test_texts_that_name_no_symbolic_gate(text):
    assert Gate.from_name(text) is None


def test_symbolic_parameters_do_not_evaluate_and_adjoints_negate():
    g = gate("rz(p1-pi/2)")
    with pytest.raises(ValueError, match="^p1$"):
        g.params_f
    assert str(g.adjoint()) == "rz(-p1+pi/2)" and g.adjoint().adjoint() == g
    assert gate("h").symbolic is None and gate("rz(pi/3)").symbolic is None
    # A concrete gate never resolves to a symbolic one, whatever its matrix.
    m = g.matrix
    assert Gate("mine", [], m) != g


@pytest.mark.parametrize("family", FAMILIES)
def test_family_matrices(family):
    g = gate(f"{family}(2*p0-p1+pi/4)")
    params = [0.7, -1.3]
    theta = 2 * 0.7 + 1.3 + math.pi / 4
    assert np.allclose(g.matrix_at(params), family_matrix(family, theta), atol=1e-14)
    assert np.allclose(g.adjoint().matrix_at(params), family_matrix(family, theta).conj().T, atol=1e-14)
    assert g.nqargs == (2 if family in ("cp", "crz", "rzz") else 1)


def test_matrix_at_needs_the_parameters_it_uses():
    with pytest.raises(ValueError, match="uses p1"):
        gate("rz(p1)").matrix_at([0.5])
    with pytest.raises(ValueError, match="at most 8"):
        gate("rz(p1)").matrix_at([0.5] * 9)
    assert np.array_equal(gate("h").matrix_at([]), gate("h").matrix)


def key(ev, circuit):
    return ev.evaluate(circuit)[0].hash_value()


IDENTITIES = [
    ([ins("rz(p0)", 0), ins("rz(p1)", 0)], [ins("rz(p0+p1)", 0)]),
    ([ins("rz(p0)", 0), ins("rz(p0)", 0)], [ins("rz(2*p0)", 0)]),
    ([ins("rz(p1)", 0), ins("sdg", 0)], [ins("rz(p1-pi/2)", 0)]),
    ([ins("cx", 0, 1), ins("rz(p0)", 0)], [ins("rz(p0)", 0), ins("cx", 0, 1)]),
    ([ins("h", 0), ins("rz(p0)", 0), ins("h", 0)], [ins("rx(p0)", 0)]),
    ([ins("rzz(p0)", 0, 1)], [ins("cx", 0, 1), ins("rz(p0)", 1), ins("cx", 0, 1)]),
    ([ins("crz(2*p1)", 0, 1)], [ins("rz(-p1)", 0), ins("cp(2*p1)", 1, 0)]),
    ([ins("rz(p0)", 0), ins("rz(p1)", 1)], [ins("rz(p1)", 0), ins("rz(p0)", 1)]),  # qubit relabelling
]
DIFFERENT = [
    ([ins("rz(p0)", 0)], [ins("rz(p1)", 0)]),
    ([ins("rz(p0)", 0), ins("rz(p0)", 0)], [ins("rz(p0)", 0)]),  # equal only at p0 = 0
    ([ins("rz(2*p0)", 0)], [ins("rz(p0+p1)", 0)]),  # equal only where p0 = p1
    ([ins("rx(p0)", 0), ins("ry(p0)", 0)], [ins("ry(p0)", 0), ins("rx(p0)", 0)]),
    ([ins("cx", 0, 1), ins("rz(p0)", 1)], [ins("rz(p0)", 1), ins("cx", 0, 1)]),
]


@pytest.mark.parametrize("a, b", IDENTITIES)
def test_identities_for_every_angle_share_a_key(a, b):
    ev = Evaluator(2)
    assert key(ev, a) == key(ev, b)
    rng = np.random.default_rng(1)
    for _ in range(3):  # the reference: equal up to phase and relabelling at random angles
        params = rng.uniform(0, 2 * math.pi, 8)
        ua, ub = unitary_at(a, 2, params), unitary_at(b, 2, params)
        swap = np.eye(4)[[0, 2, 1, 3]]
        assert same_up_to_phase(ua, ub) or same_up_to_phase(swap @ ua @ swap, ub)


@pytest.mark.parametrize("a, b", DIFFERENT)
def test_circuits_equal_only_at_special_angles_differ(a, b):
    ev = Evaluator(2)
    assert key(ev, a) != key(ev, b)


def test_seeded_evaluators_draw_their_angles_reproducibly():
    a, b = Evaluator.from_seed(2, 7), Evaluator.from_seed(2, 7)
    circuit = [ins("rz(p0)", 0), ins("rx(p1)", 1), ins("cx", 0, 1)]
    assert a == b and key(a, circuit) == key(b, circuit)
    assert Evaluator.from_seed(2, 8) != a
    # Fixed gates keep the keys they had before evaluators drew angles.
    assert key(a, [ins("h", 0)]) == key(Evaluator.from_seed(2, 7), [ins("h", 0)])


def test_generation_files_known_identities_into_one_class():
    gates = [gate(n) for n in ("h", "x", "cx", "rz(p0)", "rz(p1)", "rz(p0+p1)")]
    raw, _ = RawECCs.generate(Evaluator(2), gates, 3)
    eccs = raw.simplify().to_list()
    classes = [{" ".join(map(str, c)) for c in e.circuits()} for e in eccs]
    together = [c for c in classes if "rz(p0+p1)(0)" in c]
    assert len(together) == 1 and {"rz(p0)(0) rz(p1)(0)", "rz(p1)(0) rz(p0)(0)"} <= together[0]
    # Every class holds at independent random angles, up to phase and qubit relabelling.
    rng = np.random.default_rng(5)
    params = rng.uniform(0, 2 * math.pi, 8)
    for e in eccs:
        circuits = e.circuits()
        first = unitary_at(circuits[0], 2, params)
        swap = np.eye(4)[[0, 2, 1, 3]]
        for c in circuits[1:]:
            u = unitary_at(c, 2, params)
            assert any(same_up_to_phase(p @ u @ q, first) for p in (np.eye(4), swap) for q in (np.eye(4), swap))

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


# ---------------------------------------------------------------- command line and files

def run_module(*args):
    import os
    import subprocess
    import sys
    return subprocess.run([sys.executable, "-m", "larkspan", *args], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


@pytest.mark.parametrize("params, sums, expected", [
    (1, False, ["rz(p0)"]),
    (2, False, ["rz(p0)", "rz(p1)"]),
    (2, True, ["rz(p0)", "rz(p1)", "rz(2*p0)", "rz(p0+p1)", "rz(2*p1)"]),
])
def test_a_family_name_expands_over_the_parameter_expressions(params, sums, expected):
    from larkspan.cli.common import parse_gates
    gates = parse_gates("h,rz,rz(p0)", params, sums)
    assert [str(g) for g in gates] == ["h"] + expected


@pytest.mark.parametrize("args, text", [
    (["-g", "h,rz"], "'rz' is a parametrised family: give --params N"),
    (["-g", "h,rz", "--sums"], "--sums needs --params"),
    (["-g", "h,rz(p3)", "--params", "2"], "gate 'rz(p3)' uses p3, beyond the 2 input parameters"),
    (["-g", "h,rz", "--params", "9"], "between 1 and 8"),
    (["-g", "h,rz", "--params", "1", "-o", "out.qasm"], "OpenQASM 2 programs cannot hold free parameters"),
])
def test_command_line_errors(args, text, capfd, tmp_path, monkeypatch):
    from larkspan import cli
    monkeypatch.chdir(tmp_path)
    assert cli.main(["generate", "-n", "1", "-s", "1", *args]) == 2
    err = capfd.readouterr().err
    assert err.startswith("larkspan: error: ") and text in err and err.count("\n") == 1


def test_nam_style_generation_is_reproducible_and_round_trips(tmp_path):
    paths = [str(tmp_path / f"{k}.pc") for k in range(2)]
    for path in paths:
        r = run_module("generate", "-n", "2", "-g", "h,x,cx,rz", "-s", "3", "--params", "2", "--sums",
                       "--seed", "11", "-q", "-o", path)
        assert r.returncode == 0, r.stderr
    data = [open(p, "rb").read() for p in paths]
    assert data[0] == data[1] and b"rz(p0+p1)" in data[0]
    # A fresh process knows no symbolic gate until the file names them.
    r = run_module("info", paths[0], "--show", "1")
    assert r.returncode == 0, r.stderr
    assert "classes:" in r.stdout


def test_qiskit_conversion_uses_shared_parameters():
    qiskit = pytest.importorskip("qiskit")
    from qiskit.quantum_info import Operator
    from larkspan.qiskit import from_qiskit, parameter, to_qiskit
    circuit = [ins("rz(p0+p1)", 0), ins("rx(2*p1-pi/2)", 1), ins("p(p0)", 0), ins("crz(-p0)", 1, 0),
               ins("rzz(p1)", 0, 1), ins("cp(p0+pi/4)", 0, 1), ins("ry(p0)", 1)]
    qc = to_qiskit(circuit)
    assert set(qc.parameters) == {parameter(0), parameter(1)}
    assert [str(i) for i in from_qiskit(qc)] == [str(i) for i in circuit]
    values = [0.3, 1.1]
    bound = qc.assign_parameters({parameter(0): values[0], parameter(1): values[1]})
    assert np.allclose(Operator(bound).data, unitary_at(circuit, 2, values))
    bad = qiskit.QuantumCircuit(1)
    bad.rz(parameter(0), 0)
    with pytest.raises(ValueError, match="global phase"):
        from_qiskit(bad)
    bad = qiskit.QuantumCircuit(1)
    bad.p(parameter(0) * parameter(1), 0)
    with pytest.raises(ValueError, match="integer combination"):
        from_qiskit(bad)


def test_check_finds_a_symbolic_class_that_does_not_hold(tmp_path):
    from larkspan import ECCs
    gates = [gate(n) for n in ("h", "rz(p0)", "rz(p1)", "rz(p0+p1)")]
    raw, _ = RawECCs.generate(Evaluator.from_seed(1, 3), gates, 2)
    eccs = raw.simplify().filter_single()
    assert eccs.check() == []
    good, bad = tmp_path / "good.pc", tmp_path / "bad.pc"
    eccs.dump_postcard(str(good))
    # Same length, other angle: rz(p0) rz(p1) = rz(p0-p1) holds at no generic angle.
    bad.write_bytes(good.read_bytes().replace(b"rz(p0+p1)", b"rz(p0-p1)"))
    failing = ECCs.from_postcard(str(bad)).check()
    assert any("rz(p0)(0) rz(p1)(0)" in str(e) for e in failing)
    assert all("rz(p0-p1)" in str(e) for e in failing)


# ---------------------------------------------------------------- Quartz JSON

def nam_eccs(nqubits, size, seed=1):
    from larkspan.cli.common import parse_gates
    raw, _ = RawECCs.generate(Evaluator.from_seed(nqubits, seed), parse_gates("h,x,cx,rz", 2, True), size)
    return raw.simplify()


def test_quartz_export_of_a_nam_style_set_holds_as_quartz_reads_it(tmp_path):
    import json
    from reference import quartz_unitary, quartz_values
    path = str(tmp_path / "nam.json")
    nam_eccs(3, 3).export_quartz(path)
    header, body = json.load(open(path))
    decls = header[0][1:]
    assert decls[:2] == ["", ""] and header[1][0] == 2  # the inputs P0 and P1 first, with values
    assert ["add", ["P3"], ["P0", "P1"]] in decls or any(d[0] == "add" and d[2] == ["P0", "P1"]
                                                       for d in decls if isinstance(d, list))
    assert any(g == ["rz", ["Q0"], ["Q0", "P0"]] for entries in body.values() for _, gates in entries
               for g in gates)
    rng = np.random.default_rng(3)
    for _ in range(2):
        values = quartz_values(header, rng.uniform(0, 2 * math.pi, 2))
        for key, entries in body.items():
            first = quartz_unitary(entries[0], values)
            for entry in entries[1:]:
                assert same_up_to_phase(first, quartz_unitary(entry, values)), key


def test_quartz_files_with_parameters_read_back(tmp_path):
    from larkspan import ECCs
    path = tmp_path / "nam.json"
    eccs = nam_eccs(2, 3)
    eccs.export_quartz(str(path))
    back = ECCs.from_quartz(str(path))
    assert back.check() == []
    names = {str(i.gate) for e in back.to_list() for c in e.circuits() for i in c}
    assert {"rz(p0)", "rz(-p0)", "rz(p0+p1)", "rz(-p0-p1)", "rz(2*p1)"} <= names
    # Quartz's own layout: inputs, sums, a negation and a constant offset; rx and ry over inputs.
    path.write_text(
        '[[[5,"","",["add",["P2"],["P0","P1"]],1.5707963267948966,["add",["P4"],["P2","P3"]]],[2,0.1,0.2]],'
        '{"a":[[[1,1],[["rz",["Q0"],["Q0","P4"]]]],[[1,3],[["rz",["Q0"],["Q0","P0"]],["rz",["Q0"],["Q0","P1"]],'
        '["s",["Q0"],["Q0"]]]]],"b":[[[1,1],[["rx",["Q0"],["Q0","P0"]]]],[[1,3],[["h",["Q0"],["Q0"]],'
        '["rz",["Q0"],["Q0","P0"]],["h",["Q0"],["Q0"]]]]]}]')
    read = ECCs.from_quartz(str(path))
    assert read.check() == []
    texts = sorted(" ".join(map(str, c)) for e in read.to_list() for c in e.circuits())
    assert "rz(p0+p1+pi/2)(0)" in texts and "rx(p0)(0)" in texts


@pytest.mark.parametrize("decl, message", [
    ('["neg",["P1"],["P0","P0"]]', "a negation takes one parameter"),
    ('["mul",["P1"],["P0","P0"]]', "unknown parameter operation"),
])
def test_quartz_header_errors(tmp_path, decl, message):
    from larkspan import ECCs
    path = tmp_path / "bad.json"
    path.write_text('[[[2,"",' + decl + '],[1,0.5]],{"a":[[[1,1],[["rz",["Q0"],["Q0","P1"]]]]]}]')
    with pytest.raises(ValueError, match=message):
        ECCs.from_quartz(str(path))


def test_quartz_reader_refuses_angles_it_cannot_name(tmp_path):
    from larkspan import ECCs
    path = tmp_path / "bad.json"
    path.write_text('[[[3,"",0.5,["add",["P2"],["P0","P1"]]],[1,0.5]],'
                    '{"a":[[[1,1],[["rz",["Q0"],["Q0","P2"]]]],[[1,1],[["rz",["Q0"],["Q0","P2"]]]]]}]')
    with pytest.raises(ValueError, match='P2 of "rz" is no integer combination'):
        ECCs.from_quartz(str(path))


def test_the_prover_learns_symbolic_rules():
    from larkspan import Circ, IdentityCirc, IdentityProver, Instr
    prover = IdentityProver.build_from_eccs(nam_eccs(1, 3))
    a, b, c = gate("rz(p0)"), gate("rz(p1)"), gate("rz(-p0-p1)")
    identity = Circ([Instr(a, [0]), Instr(b, [0]), Instr(c, [0])]).rotate_representative()
    assert prover.prove_identity(identity, 2, 10000) is None  # derivable
    with pytest.raises(BaseException, match="identity"):
        IdentityCirc(Circ([Instr(a, [0]), Instr(a, [0]), Instr(c, [0])]))  # holds at no generic angle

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


# ---------------------------------------------------------------- exact proof for every angle

def exact_report(a, b, n, perm_b=None):
    """IdentityCirc.verify_report of a (identity permutation) against b followed by perm_b."""
    from larkspan import Circ
    from reference import unchecked_identity
    ca, cb = Circ(a, tuple(range(n))), Circ(b, perm_b or tuple(range(n)))
    return unchecked_identity(ca + cb.inverse()).verify_report()


def numpy_unitary(instrs, n, params, perm=None):
    from reference import relabelling
    u = unitary_at(instrs, n, params)
    return u if perm is None else relabelling(perm, n) @ u


def equal_for_generic_angles(a, b, n, perm_b=None, seed=0):
    rng = np.random.default_rng(seed)
    return all(same_up_to_phase(numpy_unitary(a, n, p), numpy_unitary(b, n, p, perm_b))
               for p in rng.uniform(0, 2 * math.pi, (3, 8)))


def witness_values(text):
    import re
    m = re.search(r"\(at (.*)\)$", text)
    return [float(v.split("=")[1]) for v in m.group(1).split(", ")]


EXACT_EQUAL = [(a, b, 2, None) for a, b in IDENTITIES[:-1]] + [
    ([ins("rz(p0)", 0)], [ins("rz(p0+2*pi)", 0)], 1, None),
    ([ins("rx(p0)", 0), ins("rx(p1)", 0)], [ins("rx(p0+p1)", 0)], 1, None),
    ([ins("rx(p0+2*pi)", 0)], [ins("rx(p0)", 0)], 1, None),  # -rx(p0): a constant phase
    ([ins("sdg", 0), ins("rx(p0)", 0), ins("s", 0)], [ins("ry(p0)", 0)], 1, None),
    ([ins("rz(p0+pi/4)", 0)], [ins("t", 0), ins("rz(p0)", 0)], 1, None),
    ([ins("cp(2*p0)", 0, 1)], [ins("rz(p0)", 0), ins("rz(p0)", 1), ins("cx", 0, 1), ins("rz(-p0)", 1),
                               ins("cx", 0, 1)], 2, None),
    # a trailing permutation: swap rz(p0) on qubit 0 = rz(p0) on qubit 1, then the swap
    ([ins("rz(p0)", 0), ins("cx", 0, 1), ins("cx", 1, 0), ins("cx", 0, 1)], [ins("rz(p0)", 0)], 2, (1, 0)),
    ([ins("rzz(p0)", 0, 1), ins("rzz(p1)", 0, 1)], [ins("rzz(p0+p1)", 1, 0)], 2, None),
]
EXACT_DIFFERENT = [(a, b, 2) for a, b in DIFFERENT] + [
    ([ins("rz(p0)", 0)], [ins("rz(-p0)", 0)], 1),
    ([ins("cp(p0)", 0, 1)], [], 2),  # a phase on one basis state only
    ([ins("s", 0), ins("rx(p0)", 0), ins("sdg", 0)], [ins("ry(p0)", 0)], 1),  # ry(-p0)
    ([ins("rx(p0)", 0), ins("rx(p0)", 0)], [ins("rx(p0)", 0)], 1),
    ([ins("crz(p0)", 0, 1)], [ins("crz(p0)", 1, 0)], 2),
]


@pytest.mark.parametrize("a, b, n, perm", EXACT_EQUAL)
def test_identities_are_proven_exactly_for_every_angle(a, b, n, perm):
    assert equal_for_generic_angles(a, b, n, perm)
    assert exact_report(a, b, n, perm) == {"outcome": "exact", "epsilon": 0.0, "text": "proven exactly"}


@pytest.mark.parametrize("a, b, n", EXACT_DIFFERENT)
def test_circuits_equal_only_at_special_angles_are_refuted_with_a_witness(a, b, n):
    assert not equal_for_generic_angles(a, b, n)
    report = exact_report(a, b, n)
    assert report["outcome"] == "refuted" and report["text"].startswith("refuted: member 1 differs (at p0=")
    at = witness_values(report["text"]) + [0.0] * 8
    assert not same_up_to_phase(numpy_unitary(a, n, at), numpy_unitary(b, n, at), atol=1e-3)


def test_angles_with_any_root_of_unity_are_decided_within_the_limits():
    # roots of unity beyond the 480th: fields of primes 1 mod their order
    assert exact_report([ins("rz(p0+pi/7)", 0), ins("h", 0), ins("rx(p1+pi/9)", 0), ins("rz(p1-pi/7)", 0)],
                        [ins("rz(p0+p1)", 0), ins("h", 0), ins("rx(p1+pi/9)", 0)], 1)["outcome"] == "refuted"
    assert exact_report([ins("rz(p0+pi/7)", 0), ins("rz(p1-pi/7)", 0), ins("h", 0), ins("rx(p1+pi/9)", 0)],
                        [ins("rz(p0+p1)", 0), ins("h", 0), ins("rx(p1+pi/9)", 0)], 1)["outcome"] == "exact"
    assert exact_report([ins("rz(p0+pi/5)", 0), ins("rz(p1-pi/48)", 0)],
                        [ins("rz(p0+p1+pi/5-pi/48)", 0)], 1)["outcome"] == "exact"
    report = exact_report([ins("rz(p0+pi/12345678)", 0)], [ins("rz(p0+pi/12345678)", 0)], 1)
    assert report["outcome"] == "undecided"
    assert report["text"] == ("undecided: the angles of the members need a root of unity of order above 1048576 "
                              "(rz(p0+pi/12345678))")


ONE_SYM = ["h", "x", "s", "t", "rz(p0)", "rz(p1)", "rz(p0+p1)", "rx(p0)", "ry(2*p1)", "p(p0-pi/2)", "rz(-p1)"]
TWO_SYM = ["cx", "swap", "cp(p1)", "crz(p0)", "rzz(p0+p1)"]


@pytest.mark.parametrize("seed", range(3))
def test_random_pairs_agree_with_numpy_at_random_angles(seed):
    from reference import random_circuit, random_perm
    rng = random.Random(seed)
    outcomes = {True: 0, False: 0}
    for _ in range(60):
        n = rng.randint(1, 3)
        a = random_circuit(rng, n, rng.randint(1, 6), ONE_SYM, TWO_SYM)
        b = list(a)
        change = rng.random()
        if change < 0.4:  # one gate replaced: mostly another operator
            b[rng.randrange(len(b))] = random_circuit(rng, n, 1, ONE_SYM, TWO_SYM)[0]
        elif change < 0.8:  # a gate and its adjoint inserted: the same operator
            g = random_circuit(rng, n, 1, ONE_SYM, TWO_SYM)[0]
            k = rng.randrange(len(b) + 1)
            b[k:k] = [g, type(g)(g.gate.adjoint(), list(g.qargs))]
        perm = tuple(random_perm(rng, n)) if rng.random() < 0.3 else None
        want = equal_for_generic_angles(a, b, n, perm, seed=rng.randrange(1000))
        assert (exact_report(a, b, n, perm)["outcome"] == "exact") == want, (a, b, perm)
        outcomes[want] += 1
    assert outcomes[True] > 10 and outcomes[False] > 10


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


@pytest.mark.parametrize("gates, nqubits, size", [
    ("nam", 2, 3),
    ("nam", 3, 3),
    ("nam", 4, 3),
    ("h cx rx(p0) ry(p1) crz(p0) rzz(p1) cp(p0+p1) p(p0-pi/2)", 2, 3),
])
def test_every_class_of_the_workloads_is_proven_exactly(gates, nqubits, size):
    if gates == "nam":
        eccs = nam_eccs(nqubits, size)
    else:
        raw, _ = RawECCs.generate(Evaluator.from_seed(nqubits, 1), [gate(g) for g in gates.split()], size)
        eccs = raw.simplify()
    report = eccs.verify_report()
    assert eccs.verify_exact() == []
    assert report["exact"] == len(eccs) > 100 and report["refuted"] == report["undecided"] == []


def test_check_exact_refutes_a_symbolic_class_with_a_witness(tmp_path, capfd):
    from larkspan import ECCs, cli
    gates = [gate(n) for n in ("h", "rz(p0)", "rz(p1)", "rz(p0+p1)")]
    raw, _ = RawECCs.generate(Evaluator.from_seed(1, 3), gates, 2)
    good, bad = tmp_path / "good.pc", tmp_path / "bad.pc"
    raw.simplify().filter_single().dump_postcard(str(good))
    bad.write_bytes(good.read_bytes().replace(b"rz(p0+p1)", b"rz(p0-p1)"))
    eccs = ECCs.from_postcard(str(bad))
    report = eccs.verify_report()
    refuted, witnesses = report["refuted"], dict(report["witnesses"])
    assert refuted and sorted(witnesses) == [r[0] for r in refuted]
    assert report["exact"] == len(eccs) - len(refuted)
    for index, member, ecc in refuted:
        circuits, values = ecc.circuits(), witnesses[index]
        assert len(values) == 2 and any("rz(p0-p1)" in str(c) for c in circuits)
        assert not same_up_to_phase(unitary_at(circuits[0], 1, values), unitary_at(circuits[member], 1, values),
                                    atol=1e-3)
    assert cli.main(["check", "--exact", str(bad)]) == 1
    out = capfd.readouterr().out
    index, member, _ = refuted[0]
    at = ", ".join(f"p{k}={v:.10g}" for k, v in enumerate(witnesses[index]))
    assert f"class {index}: member {member} differs from member 0 at {at} (refuted exactly)\n" in out
    assert out.endswith(f"{len(eccs)} classes: {len(eccs) - len(refuted)} proven exactly, 0 verified only "
                        f"numerically, {len(refuted)} refuted\n")
    assert cli.main(["check", "--exact", str(good)]) == 0


# Written by hand in Quartz's layout for a Nam set: the inputs P0 and P1
# declared "", then sums of them; gates name their parameter wires.
QUARTZ_NAM = """[[[5, "", "", ["add", ["P2"], ["P0", "P1"]], ["add", ["P3"], ["P0", "P0"]],
                 ["add", ["P4"], ["P1", "P1"]]], [2, 0.5, 1.25]],
 {"0_0": [[[1, 1], [["rz", ["Q0"], ["Q0", "P2"]]]],
          [[1, 2], [["rz", ["Q0"], ["Q0", "P0"]], ["rz", ["Q0"], ["Q0", "P1"]]]],
          [[1, 2], [["rz", ["Q0"], ["Q0", "P1"]], ["rz", ["Q0"], ["Q0", "P0"]]]]],
  "1_0": [[[1, 1], [["rz", ["Q0"], ["Q0", "P3"]]]],
          [[1, 2], [["rz", ["Q0"], ["Q0", "P0"]], ["rz", ["Q0"], ["Q0", "P0"]]]]],
  "2_0": [[[2, 2], [["cx", ["Q0", "Q1"], ["Q0", "Q1"]], ["rz", ["Q0"], ["Q0", "P4"]]]],
          [[2, 2], [["rz", ["Q0"], ["Q0", "P4"]], ["cx", ["Q0", "Q1"], ["Q0", "Q1"]]]]],
  "3_0": [[[1, 3], [["h", ["Q0"], ["Q0"]], ["rz", ["Q0"], ["Q0", "P1"]], ["h", ["Q0"], ["Q0"]]]],
          [[1, 3], [["h", ["Q0"], ["Q0"]], ["rz", ["Q0"], ["Q0", "P1"]], ["h", ["Q0"], ["Q0"]]]]],
  "4_0": [[[2, 3], [["x", ["Q1"], ["Q1"]], ["cx", ["Q0", "Q1"], ["Q0", "Q1"]], ["x", ["Q1"], ["Q1"]]]],
          [[2, 1], [["cx", ["Q0", "Q1"], ["Q0", "Q1"]]]]]}]
"""


def test_a_quartz_nam_file_reads_back_and_its_classes_hold_exactly(tmp_path):
    import json
    from larkspan import ECCs
    from reference import quartz_unitary, quartz_values
    path = tmp_path / "nam.json"
    path.write_text(QUARTZ_NAM)
    eccs = ECCs.from_quartz(str(path))
    texts = [[" ".join(map(str, c)) for c in e.circuits()] for e in eccs.to_list()]
    assert texts[0] == ["rz(p0+p1)(0)", "rz(p0)(0) rz(p1)(0)", "rz(p1)(0) rz(p0)(0)"]
    assert texts[1] == ["rz(2*p0)(0)", "rz(p0)(0) rz(p0)(0)"]
    assert texts[2] == ["cx(0, 1) rz(2*p1)(0)", "rz(2*p1)(0) cx(0, 1)"]
    report = eccs.verify_report()
    assert eccs.verify_exact() == [] and report["exact"] == len(eccs) == 5
    # As Quartz reads the file, at random inputs.
    header, body = json.loads(QUARTZ_NAM)
    values = quartz_values(header, np.random.default_rng(2).uniform(0, 2 * math.pi, 2))
    for entries in body.values():
        for entry in entries[1:]:
            assert same_up_to_phase(quartz_unitary(entries[0], values), quartz_unitary(entry, values))
    # A class that holds at no generic angle is refuted exactly.
    path.write_text(QUARTZ_NAM.replace('"P3"]]]],', '"P4"]]]],', 1))
    report = ECCs.from_quartz(str(path)).verify_report()
    assert [r[0] for r in report["refuted"]] == [1] and report["witnesses"][0][0] == 1


def test_the_prover_learns_symbolic_rules():
    from larkspan import Circ, IdentityCirc, IdentityProver, Instr
    prover = IdentityProver.build_from_eccs(nam_eccs(1, 3))
    a, b, c = gate("rz(p0)"), gate("rz(p1)"), gate("rz(-p0-p1)")
    identity = Circ([Instr(a, [0]), Instr(b, [0]), Instr(c, [0])]).rotate_representative()
    assert prover.prove_identity(identity, 2, 10000) is None  # derivable
    with pytest.raises(BaseException, match="identity"):
        IdentityCirc(Circ([Instr(a, [0]), Instr(a, [0]), Instr(c, [0])]))  # holds at no generic angle


def test_prove_refuses_a_symbolic_non_identity_exactly(tmp_path, capfd):
    from larkspan import IdentityProver, cli
    path = str(tmp_path / "nam.prover")
    IdentityProver.build_from_eccs(nam_eccs(1, 3)).dump_postcard(path)
    capfd.readouterr()
    assert cli.main(["prove", "-q", path, "rz(p0)(0) rz(p1)(0) rz(-p0-p1)(0)"]) == 0
    assert cli.main(["prove", "-q", path, "rz(p0)(0) rz(p0)(0) rz(-p0-p1)(0)"]) == 2
    assert capfd.readouterr().err == ("larkspan: error: 'rz(p0)(0) rz(p0)(0) rz(-p0-p1)(0)' is not an identity "
                                      "circuit (refuted by the exact check)\n")

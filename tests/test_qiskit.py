"""Qiskit interop: to_qiskit reproduces larkspan's unitaries (qubit order,
phases, trailing permutations) and from_qiskit reads them back."""
import math
import subprocess
import sys

import numpy as np
import pytest

qiskit = pytest.importorskip("qiskit")
from qiskit import QuantumCircuit  # noqa: E402
from qiskit.circuit import Parameter  # noqa: E402
from qiskit.circuit.library import PermutationGate, UnitaryGate  # noqa: E402
from qiskit.quantum_info import Operator  # noqa: E402

from reference import BUILTIN_NAMES as BUILTINS, ins, random_perm, seeded, unitary  # noqa: E402
from larkspan import Circ, Evaluator, Gate, IdentityCirc, Instr, RawECCs  # noqa: E402
from larkspan.qiskit import from_qiskit, to_qiskit  # noqa: E402


def random_unitary(rng, dim):
    z = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / abs(np.diag(r)))


@pytest.fixture(scope="module")
def user_gates():
    """A one- and a two-qubit gate registered from Python (the two-qubit one
    is not symmetric in its qubits), and the adjoint of the latter."""
    rng = np.random.default_rng(7)
    u1 = Gate("qk_u1", [], random_unitary(rng, 2))
    u2 = Gate("qk_u2", ["a"], random_unitary(rng, 4))
    return [u1, u2, u2.adjoint()]


def random_circ(rng, n, size, gates):
    instrs = []
    for _ in range(size):
        g = rng.choice(gates)
        instrs.append(Instr(g, rng.sample(range(n), g.nqargs)))
    return Circ(instrs, random_perm(rng, n))


def assert_same_operator(qc, expected):
    assert np.allclose(Operator(qc).data, expected, rtol=0, atol=1e-9)


def test_every_gate_keeps_its_matrix_qubit_order_and_permutation(user_gates):
    gates = [Gate.from_name(n) for n in BUILTINS] + user_gates
    rng = seeded(1)
    for n in (2, 3, 4):
        for _ in range(12):
            c = random_circ(rng, n, 10, gates)
            qc = to_qiskit(c)
            assert qc.num_qubits == n
            assert_same_operator(qc, unitary(c))
    # the built-ins are Qiskit's standard gates, not matrices
    qc = to_qiskit([ins(n, *range(Gate.from_name(n).nqargs)) for n in BUILTINS])
    names = [d.operation.name for d in qc.data]
    assert "unitary" not in names and names.count("p") == 8


def test_round_trip(user_gates):
    gates = [Gate.from_name(n) for n in BUILTINS if n != "swap"] + user_gates
    rng = seeded(2)
    for _ in range(20):
        c = random_circ(rng, 3, 8, gates)
        back = from_qiskit(to_qiskit(c))
        assert [str(i) for i in back] == [str(i) for i in c.instrs_with_swaps()]
        assert Circ(back, (0, 1, 2)).remove_swaps() == c
        assert [str(i) for i in from_qiskit(to_qiskit(c.instrs))] == [str(i) for i in c.instrs]


def test_inputs_of_every_kind():
    c = Circ([ins("h", 0), ins("cx", 0, 1)], (1, 0, 2))
    expected = unitary(c)
    for form in (c, (c.instrs, c.perm), [c.instrs, list(c.perm)]):
        assert_same_operator(to_qiskit(form), expected)
    ident = IdentityCirc(c + c.inverse())
    assert to_qiskit(ident).num_qubits == 3
    assert Operator(to_qiskit(ident)).equiv(np.eye(8))
    assert to_qiskit([]).num_qubits == 0
    assert to_qiskit([ins("h", 1)]).num_qubits == 2
    wide = to_qiskit(c, nqubits=5)
    assert wide.num_qubits == 5
    assert_same_operator(wide, unitary(c, 5))


def test_members_of_a_class_give_one_operator(capfd):
    gates = [Gate.from_name(g) for g in ("h", "x", "cx")]
    raw, _ = RawECCs.generate(Evaluator(2), gates, 3)
    classes = [e for e in raw.simplify().filter_single().to_list()]
    assert classes
    for ecc in classes:
        ops = [Operator(to_qiskit(m, nqubits=2)) for m in ecc.circuits()]
        assert all(op.equiv(ops[0]) for op in ops)


@pytest.mark.parametrize("bad, error, text", [
    (Circ([ins("h", 2)]), ValueError, "uses 3 qubits, nqubits is 2"),
    ("h(0)", TypeError, "not 'str'"),
    (5, TypeError, "not 'int'"),
    ([ins("h", 0), "x"], TypeError, "got 'str'"),
    (([ins("h", 0)], [0, 0]), ValueError, r"^to_qiskit\(\): \(0, 0\) is not a permutation of the qubits 0 to n-1"),
    (([ins("h", 0)], list(range(9))), ValueError, r"is not a permutation of the qubits 0 to n-1 \(n at most 8\)"),
    (([ins("h", 3)], [0, 1]), ValueError, r"^to_qiskit\(\): the instructions use 4 qubits, the permutation"),
    (([ins("h", 0)], 5), TypeError, "permutation is a sequence of qubits, not 'int'"),
])
def test_to_qiskit_refusals(bad, error, text):
    with pytest.raises(error, match=text):
        to_qiskit(bad, nqubits=2)


def test_from_qiskit_reads_qiskit_built_circuits():
    qc = QuantumCircuit(3)
    qc.cx(2, 0)
    qc.p(math.pi / 3, 1)
    qc.p(-math.pi / 8, 2)
    qc.append(PermutationGate([2, 0, 1]), [0, 1, 2])
    qc.barrier()
    qc.sdg(0)
    qc.id(1)
    got = from_qiskit(qc)
    assert [str(i) for i in got] == ["cx(2, 0)", "rz(pi/3)(1)", "tdg1/2(2)", "swap(0, 2)", "swap(1, 2)",
                                     "sdg(0)", "i(1)"]
    assert_same_operator(to_qiskit(got), Operator(qc).data)
    # a two-qubit gate that larkspan registered the other way round
    rng = np.random.default_rng(3)
    m = random_unitary(rng, 4)
    g = Gate("qk_rev", [], m)
    qc = QuantumCircuit(2)
    qc.append(UnitaryGate(m, label="qk_rev"), [0, 1])  # Qiskit reads qubit 0 as the low bit: g(1, 0)
    qc.append(UnitaryGate(np.array([[0, 1], [1, 0]])), [1])  # unlabelled, but a built-in matrix
    assert [str(i) for i in from_qiskit(qc)] == [f"{g}(1, 0)", "x(1)"]
    # gates registered from Python are found by label, as to_qiskit writes them
    qc.append(UnitaryGate(m), [0, 1])
    with pytest.raises(ValueError, match=r"operation 2: unitary on qubits \(0, 1\) matches no registered "
                                         r"larkspan gate \(a UnitaryGate is looked up by its label"):
        from_qiskit(qc)


def _qc(build, n=3):
    qc = QuantumCircuit(n, 1)
    build(qc)
    return qc


@pytest.mark.parametrize("build, text", [
    (lambda qc: (qc.h(0), qc.rz(math.pi / 3, 1)),
     r"operation 1: rz\(1.0472\) on qubits \(1,\) matches no registered larkspan gate; "
     r"it equals larkspan's rz\(pi/3\) only up to a global phase"),
    (lambda qc: qc.p(0.1, 0), r"operation 0: p\(0.1\) on qubits \(0,\) matches no registered"),
    (lambda qc: qc.measure(0, 0), r"operation 0: measure on qubits \(0,\) is not a unitary gate"),
    (lambda qc: qc.reset(2), r"operation 0: reset on qubits \(2,\) has no unitary matrix"),
    (lambda qc: qc.ccx(0, 1, 2), r"operation 0: ccx on qubits \(0, 1, 2\): larkspan instructions act on at most two"),
    (lambda qc: qc.rx(Parameter("a"), 0), r"operation 0: rx\(a\) on qubits \(0,\) has no unitary matrix"),
    (lambda qc: setattr(qc, "global_phase", 0.5), r"global phase of 0.5"),
    # Qubits a larkspan instruction cannot address.
    (lambda qc: (qc.h(7), qc.h(8)), r"operation 1: h on qubits \(8,\): larkspan instructions address qubits 0 to 7"),
    (lambda qc: qc.cx(0, 255), r"operation 0: cx on qubits \(0, 255\): larkspan instructions address"),
    (lambda qc: qc.x(300), r"operation 0: x on qubits \(300,\): larkspan instructions address"),
])
def test_from_qiskit_names_the_first_gate_it_cannot_map(build, text):
    with pytest.raises(ValueError, match=text):
        from_qiskit(_qc(build, 301))


def test_from_qiskit_refuses_other_objects():
    with pytest.raises(TypeError, match="QuantumCircuit, not 'list'"):
        from_qiskit([ins("h", 0)])


def test_importing_larkspan_does_not_import_qiskit():
    code = "import sys, larkspan, larkspan.cli; assert 'qiskit' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)

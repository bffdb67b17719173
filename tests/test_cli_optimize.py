"""`larkspan optimize IN.qasm -o OUT.qasm`: classes from files or built on
the fly, the output equal to the input, and clear errors."""
import sys

import pytest

from larkspan import cli

TOFFOLI_TWICE = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[3];
h q[2]; cx q[1],q[2]; tdg q[2]; cx q[0],q[2]; t q[2]; cx q[1],q[2]; tdg q[2]; cx q[0],q[2];
t q[1]; t q[2]; h q[2]; cx q[0],q[1]; t q[0]; tdg q[1]; cx q[0],q[1];
x q[0]; x q[0]; t q[1]; tdg q[1];
"""


@pytest.fixture
def circuit(tmp_path):
    path = tmp_path / "in.qasm"
    path.write_text(TOFFOLI_TWICE)
    return path


def gate_count(path):
    from larkspan.optimizer import read_qasm
    return read_qasm(str(path)).size()


def test_optimise_with_classes_built_on_the_fly(circuit, tmp_path, capfd):
    pytest.importorskip("qiskit")
    out = tmp_path / "out.qasm"
    assert cli.main(["optimize", str(circuit), "--gates", "h,x,cx,t,tdg", "-o", str(out), "--time", "5",
                     "--rounds", "20", "--seed", "1", "--verify", "-q"]) == 0
    text = capfd.readouterr().out
    assert "in.qasm: 19 gates (T 9) -> " in text and "seed 1" in text
    assert "verified: the output equals the input up to a global phase (proven exactly, 3 qubits)" in text
    assert gate_count(out) <= 15


def test_optimise_with_saved_classes_and_cost(circuit, tmp_path, capfd):
    pytest.importorskip("qiskit")
    eccs = tmp_path / "c.pc"
    assert cli.main(["generate", "-q", "-n", "3", "-g", "h,x,cx,t,tdg", "-s", "3", "-o", str(eccs)]) == 0
    out = tmp_path / "out.qasm"
    assert cli.main(["optimize", str(circuit), "-e", str(eccs), "-o", str(out), "--cost", "t", "--rounds", "5"]) == 0
    assert "-> 15 gates (T 7)" in capfd.readouterr().out


def test_time_zero_writes_the_circuit_unchanged(circuit, tmp_path):
    pytest.importorskip("qiskit")
    out = tmp_path / "out.qasm"
    assert cli.main(["optimize", str(circuit), "--gates", "h,x,cx,t,tdg", "-o", str(out), "--time", "0"]) == 0
    assert gate_count(out) == 19


@pytest.mark.parametrize("qasm, args, status, message", [
    ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\nh q[0];\ns q[1];\n', ["--gates", "h,x,cx,t,tdg"], 1,
     "the classes do not know the gate s"),
    ('OPENQASM 2.0;\nqreg q[2];\nfoo q[0];\n', ["--gates", "h,x,cx,t,tdg"], 1, "not a valid OpenQASM 2 file"),
    ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[3];\nccx q[0],q[1],q[2];\n', ["--gates", "h,x,cx,t,tdg"], 1,
     "cannot optimise: ccx"),
    ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[1];\nh q[0];\n', [], 2, "no classes"),
    ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[1];\nh q[0];\n', ["--gates", "h", "--time", "-1"], 2,
     "expected a finite number of seconds"),
])
def test_errors_are_one_line(tmp_path, capfd, qasm, args, status, message):
    pytest.importorskip("qiskit")
    path = tmp_path / "in.qasm"
    path.write_text(qasm)
    out = tmp_path / "out.qasm"
    assert cli.main(["optimize", str(path), "-o", str(out), *args]) == status
    err = [line for line in capfd.readouterr().err.splitlines() if line.startswith("larkspan: ")]
    assert len(err) == 1 and err[0].startswith("larkspan: error: ") and message in err[0]
    assert not out.exists()


def test_missing_input_and_missing_qiskit(tmp_path, capfd, monkeypatch):
    pytest.importorskip("qiskit")
    args = ["optimize", str(tmp_path / "none.qasm"), "--gates", "h", "-o", str(tmp_path / "o.qasm")]
    assert cli.main(args) == 1
    assert "cannot read" in capfd.readouterr().err
    monkeypatch.setitem(sys.modules, "qiskit", None)
    assert cli.main(args) == 1
    assert 'pip install "larkspan[qiskit]"' in capfd.readouterr().err

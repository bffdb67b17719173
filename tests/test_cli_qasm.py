"""The command line's pictures and OpenQASM output: `info --show K` and
`convert IN OUT.qasm` (Qiskit), and their behaviour without Qiskit."""
import re

import pytest

from larkspan import ECCs
from larkspan import cli

from reference import count_up_to_relabelling, reachable

# The operators up to phase and relabelling of the collection fixture's circuits.
CLASSES = count_up_to_relabelling(reachable(("h", "x", "cx"), 2, 3), 2)


@pytest.fixture
def collection(tmp_path, capfd):
    """Two qubits over h, x, cx up to size 3 (CLASSES classes)."""
    path = tmp_path / "c.pc"
    assert cli.main(["generate", "-q", "-n", "2", "-g", "h,x,cx", "-s", "3", "-o", str(path)]) == 0
    capfd.readouterr()
    return path


@pytest.fixture
def without_qiskit(monkeypatch):
    monkeypatch.setattr(cli.files, "qiskit_module", lambda: None)


def shown_classes(out):
    return [line for line in out.splitlines() if line.startswith("class ")]


def test_show_draws_members_side_by_side(collection, capfd, monkeypatch):
    pytest.importorskip("qiskit")
    monkeypatch.setenv("COLUMNS", "1000")
    assert cli.main(["info", str(collection), "--show", "3"]) == 0
    out = capfd.readouterr().out
    multi = [(k, len(e.circuits())) for k, e in enumerate(ECCs.from_postcard(str(collection)).to_list())
             if len(e.circuits()) > 1]
    assert shown_classes(out) == [f"class {k}: {m} members" for k, m in multi[:3]]
    blocks = out.split("\n\nclass ")[1:]
    for block, (_, members) in zip(blocks, multi):
        lines = block.splitlines()[1:]
        # one row of drawings, "=" between neighbours on one line
        assert sum(line.count("q_0:") for line in lines) == members
        assert max(line.count("  =  ") for line in lines) == members - 1
    assert "┤ H ├" in out


def test_show_wraps_rows_at_the_terminal_width(collection, capfd, monkeypatch):
    pytest.importorskip("qiskit")
    monkeypatch.setenv("COLUMNS", "40")
    assert cli.main(["info", str(collection), "--show", "1"]) == 0
    out = capfd.readouterr().out
    block = out.split("\nclass 0: ")[1]
    assert all(len(line) <= 40 for line in block.splitlines()[1:])
    assert sum(line.startswith("=  ") for line in block.splitlines()) >= 1  # continued rows


def test_show_without_qiskit_prints_instruction_lines(tmp_path, capfd, without_qiskit):
    path = tmp_path / "h.pc"
    assert cli.main(["generate", "-q", "-n", "1", "-g", "h", "-s", "3", "-o", str(path)]) == 0
    capfd.readouterr()
    assert cli.main(["info", str(path), "--show", "5"]) == 0
    lines = capfd.readouterr().out.splitlines()
    assert lines[lines.index("class 0: 2 members"):] == [
        "class 0: 2 members",
        "  (empty)",
        "  h(0) h(0)",
        "",
        '(install Qiskit for circuit drawings: pip install "larkspan[qiskit]")',
    ]


def test_convert_writes_one_qasm_program_per_member(collection, tmp_path, capfd):
    pytest.importorskip("qiskit")
    from qiskit import qasm2
    from larkspan.qiskit import from_qiskit

    out = tmp_path / "c.qasm"
    assert cli.main(["convert", str(collection), str(out)]) == 0
    assert capfd.readouterr().out.startswith(f"saved {CLASSES} classes to {out} (OpenQASM 2, ")
    text = out.read_text()
    eccs = ECCs.from_postcard(str(collection)).to_list()
    assert text.startswith(f"// {CLASSES} classes of circuits on 2 qubits, written by larkspan")
    comments = [line for line in text.splitlines() if line.startswith("// class")]
    assert comments == [f"// class {k}: {len(e.circuits())} member{'s' if len(e.circuits()) > 1 else ''}"
                        for k, e in enumerate(eccs)]
    # every program parses on its own and reads back as its member (swaps included)
    programs = ["OPENQASM 2.0;" + p for p in text.split("OPENQASM 2.0;")[1:]]
    members = [c for e in eccs for c in e.circuits()]
    assert len(programs) == len(members)
    for program, member in zip(programs, members):
        qc = qasm2.loads(program, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
        assert qc.num_qubits == 2
        assert [str(i) for i in from_qiskit(qc)] == [str(i) for i in member]
    # the way back is refused
    assert cli.main(["info", str(out)]) == 1
    assert "OpenQASM files cannot be read back" in capfd.readouterr().err


@pytest.mark.parametrize("args", [
    ["convert", "{src}", "{d}/x.qasm"],
    ["convert", "{src}", "{d}/x.txt", "--format", "qasm"],
    ["generate", "-n", "2", "-o", "{d}/x.qasm"],
])
def test_qasm_without_qiskit_fails_before_any_work(collection, tmp_path, capfd, without_qiskit, args):
    d = str(tmp_path)
    assert cli.main([a.format(d=d, src=collection) for a in args]) == 1
    out, err = capfd.readouterr()
    assert out == ""
    assert err == 'larkspan: error: writing OpenQASM: this needs Qiskit: pip install "larkspan[qiskit]"\n'
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.pc"]


def test_convert_to_qasm_streams_with_a_bar_on_a_terminal(collection, tmp_path, capfd, monkeypatch):
    pytest.importorskip("qiskit")
    import sys

    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    out = tmp_path / "c.qasm"
    assert cli.main(["convert", str(collection), str(out)]) == 0
    stdout, stderr = capfd.readouterr()
    assert stdout.startswith(f"saved {CLASSES} classes to {out} (OpenQASM 2, ")
    assert "writing OpenQASM" in stderr and f"{CLASSES}/{CLASSES}" in stderr
    text = out.read_text()
    assert text.startswith(f"// {CLASSES} classes of circuits on 2 qubits") and text.count("// class ") == CLASSES


def test_qasm_text_of_a_small_collection(tmp_path, capfd):
    """The whole file, byte for byte: class comments, one program per member,
    a member's permutation as a trailing swap."""
    pytest.importorskip("qiskit")
    src, out = tmp_path / "cx.pc", tmp_path / "cx.qasm"
    assert cli.main(["generate", "-q", "--seed", "1", "-n", "2", "-g", "cx", "-s", "2", "-o", str(src)]) == 0
    assert cli.main(["convert", str(src), str(out)]) == 0
    program = 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\n'
    assert out.read_bytes().decode() == (
        "// 2 classes of circuits on 2 qubits, written by larkspan: every member is an OpenQASM 2 program of "
        "its own, its trailing qubit permutation written as swap gates\n"
        "\n// class 0: 3 members\n"
        f"{program}\n"
        f"{program}cx q[0],q[1];\ncx q[0],q[1];\n\n"
        f"{program}cx q[1],q[0];\ncx q[1],q[0];\n"
        "\n// class 1: 2 members\n"
        f"{program}cx q[1],q[0];\n\n"
        f"{program}cx q[0],q[1];\ncx q[1],q[0];\nswap q[0],q[1];\n")


@pytest.fixture(scope="module")
def matrix_gate():
    """A gate from a matrix no other gate has (the registry keeps one name per matrix)."""
    import numpy as np
    from larkspan import Gate

    c, s = np.cos(0.15), np.sin(0.15)
    return Gate("ry0.3_qasm", [], np.array([[c, -s], [s, c]], dtype=complex))


@pytest.mark.parametrize("names", [("h", "cs", "t1/2"), ("cx", "csdg", "rz(pi/3)", "swap"), ("ry0.3_qasm", "cx")])
def test_qasm_programs_are_the_exporters_text(tmp_path, capfd, matrix_gate, names):
    """Standard gates, p gates with their angles, gates Qiskit defines in the
    header (cs, csdg) and gates from matrices: each member's program is the
    text Qiskit's exporter gives for that member."""
    pytest.importorskip("qiskit")
    from qiskit import qasm2
    from larkspan import Evaluator, Gate, RawECCs
    from larkspan.qiskit import to_qiskit

    eccs = RawECCs.generate(Evaluator.from_seed(2, 3), [Gate.named(g) for g in names], 3)[0].simplify()
    capfd.readouterr()
    path = tmp_path / "x.qasm"
    assert cli.files.save(eccs, str(path), "qasm") is None
    text = path.read_text()
    classes = [e.circuits() for e in eccs]
    assert sum(len(c) for c in classes) > len(classes)  # members that are not first, with swaps
    expected = [f"\n// class {k}: {len(c)} member{'' if len(c) == 1 else 's'}\n" +
                "\n\n".join(qasm2.dumps(to_qiskit(m, 2)) for m in c) + "\n" for k, c in enumerate(classes)]
    # Qiskit names the definitions of matrix gates after object ids (unitary_140393860996112).
    def same_names(t):
        return re.sub(r"unitary_\d+", "unitary_N", t)

    assert same_names(text) == same_names(text.split("\n", 1)[0] + "\n" + "".join(expected))


def test_converting_symbolic_classes_to_qasm_is_refused_and_writes_nothing(tmp_path, capfd):
    pytest.importorskip("qiskit")
    src, out = tmp_path / "nam.pc", tmp_path / "nam.qasm"
    assert cli.main(["generate", "-q", "-n", "1", "-g", "h,rz", "--params", "1", "-s", "2", "-o", str(src)]) == 0
    capfd.readouterr()
    assert cli.main(["convert", str(src), str(out)]) == 1
    assert capfd.readouterr().err == (f"larkspan: error: cannot write {out}: OpenQASM 2 programs cannot hold free "
                                      "parameters: save classes of symbolic gates (rz(p0), ...) as compact binary "
                                      "or Quartz JSON\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nam.pc"]


def test_qasm_output_follows_the_binary_writer_on_special_targets(collection, tmp_path, capfd):
    pytest.importorskip("qiskit")
    import os
    import stat
    import threading

    # A link is followed and the file it names replaced, keeping its permissions.
    real, link = tmp_path / "real.qasm", tmp_path / "link.qasm"
    real.write_text("old")
    real.chmod(0o640)
    link.symlink_to(real)
    assert cli.main(["convert", str(collection), str(link)]) == 0
    assert link.is_symlink() and real.read_text().startswith("// ")
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    # A named pipe is written in place and stays a pipe.
    fifo = tmp_path / "pipe.qasm"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_text()))
    reader.start()
    assert cli.main(["convert", str(collection), str(fifo)]) == 0
    reader.join()
    assert stat.S_ISFIFO(fifo.stat().st_mode) and got[0] == real.read_text()
    # A device too (os.devnull, a character device).
    assert cli.main(["convert", str(collection), os.devnull, "--format", "qasm"]) == 0
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["c.pc", "link.qasm", "pipe.qasm", "real.qasm"]


@pytest.mark.parametrize("command, status", [(["generate", "-n", "2", "-g", "h,cx", "-s", "3", "-o"], 1),
                                             (["convert", "{src}"], 1), (["prover", "{src}", "-o"], 2)])
def test_a_file_name_that_is_not_utf8_is_refused_before_any_work(collection, tmp_path, capfd, command, status):
    name = str(tmp_path) + "/\udcff.qasm"  # the byte FF, as os.fsdecode gives it
    args = [a.replace("{src}", str(collection)) for a in command] + [name]
    assert cli.main(args) == status
    out, err = capfd.readouterr()
    assert out == "" and err == (f"larkspan: error: cannot write {tmp_path}/\\xff.qasm: the file name is not "
                                 "valid UTF-8, which larkspan's writers need\n")

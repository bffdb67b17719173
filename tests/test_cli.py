"""The command line: `larkspan generate` / `python -m larkspan generate`."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import larkspan
from larkspan import Gate
from larkspan import cli

SUMMARY = re.compile(r"(\d+) classes, (\d+) with >= 2 members, (\d+) circuits evaluated, \d+\.\d\d s, seed (\d+)")


def run_module(*args, **env):
    return subprocess.run([sys.executable, "-m", "larkspan", *args], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env))


def test_module_run_prints_progress_and_summary():
    r = run_module("generate", "-n", "1", "-g", "h,s", "-s", "10", "--verbose")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)"
    m = SUMMARY.fullmatch(lines[-1])
    assert m and int(m.group(1)) == 24  # the single-qubit Clifford group
    assert r.stderr == ""


def test_show_prints_the_classes_with_several_members(capfd):
    assert cli.main(["generate", "--qubits", "1", "--gates", "h", "--max-size", "2", "--show", "--quiet"]) == 0
    out = capfd.readouterr().out
    # h h is the identity: one class {empty, h h}, shown; {h} alone is not.
    assert out.startswith("ECC {\n\t,\n\th(0) h(0),\n}\n")
    assert SUMMARY.fullmatch(out.splitlines()[-1]).groups()[:2] == ("2", "1")


def test_naive_search_keeps_relabelled_circuits_apart(capfd):
    counts = {}
    for naive in ([], ["--naive"]):
        assert cli.main(["generate", "-n", "2", "-g", "x", "-s", "1", "-q", *naive]) == 0
        counts[bool(naive)] = int(SUMMARY.fullmatch(capfd.readouterr().out.strip()).group(1))
    # x(0) and x(1) are one class up to relabelling, two classes naively.
    assert counts == {False: 2, True: 3}


@pytest.mark.parametrize("args, text", [
    (["generate", "--gates", "h,foo"], "unknown gate 'foo'"),
    (["generate", "--gates", ""], "no gates given"),
    (["generate", "--gates", "h,,t"], "empty gate name"),
    (["generate", "--max-size", "-1"], "expected a non-negative integer, got -1"),
    (["generate", "--max-size", "two"], "expected a non-negative integer, got 'two'"),
    (["generate", "--max-size", "0"], "argument -s/--max-size: must be at least 1"),
    (["generate", "--qubits", "9"], "between 1 and 8"),
    (["generate", "--qubits", "0"], "between 1 and 8"),
    (["generate", "--max-size", str(2 ** 64)], "the maximum size must be below 2**64"),
    (["generate", "--qubits", "1", "--gates", "h,cx"], "gate 'cx' acts on 2 qubits, more than the 1 given"),
    (["generate", "--seed", "-1"], "expected a non-negative integer, got -1"),
    (["generate", "--seed", str(2 ** 64)], "the seed must be below 2**64"),
    (["generate", "--seed", "0x10"], "expected a non-negative integer, got '0x10'"),
    (["generate", "--seed", "\u0661"], "expected a non-negative integer, got '\u0661'"),
    (["generate", "--quiet", "--verbose"], "not allowed with argument"),
    (["frobnicate"], "invalid choice"),
    ([], "required"),
])
def test_bad_arguments_give_one_line_and_status_2(args, text, capfd):
    assert cli.main(args) == 2
    out, err = capfd.readouterr()
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("larkspan: error: ") and text in err


def test_version(capfd):
    with pytest.raises(SystemExit) as e:
        cli.main(["--version"])
    assert e.value.code == 0
    assert capfd.readouterr() == (f"larkspan {larkspan.__version__}\n", "")


def test_gate_of_three_qubits_is_refused(capfd):
    # A matrix of its own: registering a known matrix would return the known gate.
    Gate("ccs_cli", [], np.diag([1, 1, 1, 1, 1, 1, 1, 1j]).astype(complex))
    assert cli.main(["generate", "-g", "h,ccs_cli", "-q"]) == 2
    err = capfd.readouterr().err
    assert err == "larkspan: error: gate 'ccs_cli' acts on 3 qubits; only 1- and 2-qubit gates are supported\n"


def test_bad_arguments_from_the_command_line_have_no_traceback():
    r = run_module("generate", "--gates", "nope")
    assert r.returncode == 2
    assert r.stderr.startswith("larkspan: error: unknown gate 'nope'") and "Traceback" not in r.stderr


def test_default_gates_on_one_qubit_leave_out_cx(capfd):
    assert cli.main(["generate", "--qubits", "1", "--max-size", "1", "--quiet"]) == 0
    # h, x, s, t and the adjoints sdg, tdg each open a class, next to the empty circuit.
    assert SUMMARY.fullmatch(capfd.readouterr().out.strip()).groups()[:3] == ("7", "0", "6")


def test_defaults_are_a_small_demo():
    parser = cli.build_parser()
    args = parser.parse_args(["generate"])
    assert (args.qubits, args.gates, args.max_size, args.naive, args.show) == (3, "h,x,s,t,cx", 6, False, False)


# ---------------------------------------------------------------- seeds and progress output


def test_a_seed_repeats_the_run_and_its_file_on_any_thread_count(tmp_path):
    # Size 5 starts the helper threads.
    def run(name, *extra, **env):
        r = run_module("generate", "-n", "3", "-s", "5", "--show", "-o", str(tmp_path / name), *extra, **env)
        assert r.returncode == 0 and r.stderr == "", r.stderr
        *classes, summary, saved = r.stdout.splitlines()
        assert saved.startswith("saved ")
        return "\n".join(classes), SUMMARY.fullmatch(summary).groups(), (tmp_path / name).read_bytes()

    first = run("first.pc", OMP_NUM_THREADS="1")
    seed = first[1][3]
    again = run("again.pc", "--seed", seed, OMP_NUM_THREADS="2")
    other = run("other.pc", "--seed", str((int(seed) + 1) % 2 ** 64))
    assert again == first and len(first[0]) > 10000
    # Another seed files other members; the classes are the same.
    assert other[1][:3] == first[1][:3] and other[0] != first[0] and other[2] != first[2]


def test_redirected_output_is_the_summary_alone():
    r = run_module("generate", "-n", "2", "-g", "h,t,cx", "-s", "4", "--seed", "7")
    assert r.returncode == 0 and r.stderr == ""
    assert len(r.stdout.splitlines()) == 1 and SUMMARY.fullmatch(r.stdout.strip()).group(4) == "7"


def test_a_terminal_shows_one_bar_per_size_level():
    pty = pytest.importorskip("pty")
    master, slave = pty.openpty()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), COLUMNS="100")
    with subprocess.Popen([sys.executable, "-m", "larkspan", "generate", "-n", "3", "-s", "4", "--seed", "1"],
                          stdout=subprocess.PIPE, stderr=slave, env=env) as proc:
        os.close(slave)
        screen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal closed with the last writer
                break
            if not chunk:
                break
            screen += chunk
        out = proc.stdout.read().decode()
    os.close(master)
    assert proc.returncode == 0
    # Each bar ends as a line of its own, its final state after the last carriage return.
    lines = [line.rsplit("\r", 1)[-1] for line in screen.decode().replace("\r\n", "\n").split("\n") if line]
    assert [line.split(":")[0] for line in lines] == ["size 1", "size 2", "size 3", "size 4"]
    assert all("100%" in line and " classes]" in line for line in lines)
    # The bars replace the progress lines; standard output has the summary alone.
    assert len(out.splitlines()) == 1 and SUMMARY.fullmatch(out.strip())


# ---------------------------------------------------------------- files

from larkspan import ECCs  # noqa: E402

from reference import postcard_eccs  # noqa: E402


def saved(capfd, *args):
    assert cli.main(["generate", "-q", *args]) == 0, capfd.readouterr().err
    return capfd.readouterr().out


@pytest.mark.parametrize("name, extra, kind", [
    ("c.pc", [], "postcard"),
    ("c.json", [], "json"),
    ("c.data", ["--format", "json"], "json"),
    ("c.json", ["--format", "postcard"], "postcard"),
])
def test_generate_saves_in_the_chosen_format(tmp_path, capfd, name, extra, kind):
    path = tmp_path / name
    out = saved(capfd, "-n", "2", "-g", "h,cx", "-s", "3", "-o", str(path), *extra)
    summary = SUMMARY.fullmatch(out.splitlines()[0])
    n_classes, n_multi = int(summary.group(1)), int(summary.group(2))
    assert out.splitlines()[1].startswith(
        "saved " if kind == "json" else f"saved {n_classes} classes to {path} (compact binary, ")
    if kind == "json":
        assert f" to {path} (Quartz JSON, " in out.splitlines()[1]
        doc = json.loads(path.read_text())
        assert doc[0] == [[0], [0]] and doc[1] and len({k.split("_")[0] for k in doc[1]}) <= n_multi
    else:
        eccs = ECCs.from_postcard(str(path))
        assert len(eccs) == n_classes and eccs.nqubits == 2
        # The file's contents decide how it is read, not its name.
        assert cli.main(["info", str(path)]) == 0
        assert f"classes: {n_classes} (" in capfd.readouterr().out


def test_only_multi_keeps_the_classes_with_several_members(tmp_path, capfd):
    path = tmp_path / "m.pc"
    out = saved(capfd, "-n", "1", "-g", "h,t", "-s", "4", "-o", str(path), "--only-multi")
    multi = int(SUMMARY.fullmatch(out.splitlines()[0]).group(2))
    eccs = ECCs.from_postcard(str(path))
    assert len(eccs) == multi and all(len(e.circuits()) >= 2 for e in eccs.to_list())


def test_info_summarises_a_file(tmp_path, capfd):
    path = tmp_path / "i.pc"
    saved(capfd, "-n", "1", "-g", "h", "-s", "3", "-o", str(path))
    assert cli.main(["info", str(path)]) == 0
    assert capfd.readouterr().out.splitlines() == [
        f"file: {path}",
        "qubits: 1",
        "classes: 2 (1 with >= 2 members)",
        "members: 3",
        "largest class: 2 members (class 0, first member of 0 instructions)",
        "classes by length of their first member:",
        "  length   classes   members",
        "       0         1         2",
        "       1         1         1",
    ]


def test_check_reports_failing_classes_with_status_1(tmp_path, capfd):
    good = tmp_path / "good.pc"
    saved(capfd, "-n", "2", "-g", "h,t,cx", "-s", "3", "-o", str(good))
    assert cli.main(["check", str(good)]) == 0
    assert capfd.readouterr().out.endswith(" failing\n")
    bad = tmp_path / "bad.pc"
    bad.write_bytes(postcard_eccs([[([("h", 0, 255)], (0,)), ([("x", 0, 255)], (0,))]], 1))
    assert cli.main(["check", str(bad)]) == 1
    assert capfd.readouterr().out == "ECC {\n\th(0),\n\tx(0),\n}\n1 classes checked on a fresh random state, 1 failing\n"
    # An unreadable file is an error, not an answer.
    assert cli.main(["check", str(tmp_path / "missing.pc")]) == 2
    assert capfd.readouterr().err.startswith("larkspan: error: cannot read ")


@pytest.mark.parametrize("command", ["prove", "generate"])
def test_help_examples_are_honest(command):
    """The identities prove's help gives are identities; each command is built alone for a run of it."""
    from larkspan.cli.prove import parse_identity

    parser = cli.build_parser(command)
    (sub,) = parser._subparsers._group_actions[0].choices.values()
    assert sub.prog == f"larkspan {command}"
    for example in re.findall(r'"((?:[a-z]+\(\d[^"]*\) ?)+)"', sub.description or ""):
        parse_identity(example).rotate_representative()  # a fatal error if it is not an identity


def test_convert_to_json_and_back(tmp_path, capfd):
    src = tmp_path / "c.pc"
    saved(capfd, "-n", "2", "-g", "h,cx", "-s", "3", "-o", str(src))
    eccs = ECCs.from_postcard(str(src))
    out = tmp_path / "c.json"
    assert cli.main(["convert", str(src), str(out)]) == 0
    direct = tmp_path / "direct.json"
    eccs.export_quartz(str(direct))
    assert out.read_bytes() == direct.read_bytes()
    copy = tmp_path / "copy.pc"
    assert cli.main(["convert", str(src), str(copy), "--only-multi"]) == 0
    assert ECCs.from_postcard(str(copy)) == eccs.filter_single()
    back = tmp_path / "back.pc"
    assert cli.main(["convert", str(out), str(back)]) == 0
    assert ECCs.from_postcard(str(back)) == ECCs.from_quartz(str(out))


@pytest.mark.parametrize("args, status, text", [
    (["info", "{d}/missing.pc"], 1, "cannot read {d}/missing.pc: Failed to open file: No such file or directory"),
    (["check", "{d}/corrupt.pc"], 2, "cannot read {d}/corrupt.pc: Failed to read postcard data: Hit the end"),
    (["info", "{d}/unknown.pc"], 1, "cannot read {d}/unknown.pc: Failed to deserialize Gate16 from nosuch"),
    (["generate", "-o", "{d}/no/dir/x.pc"], 1, "cannot write {d}/no/dir/x.pc: the directory {d}/no/dir does not exist"),
    (["generate", "-o", "{d}"], 1, "cannot write {d}: it is a directory"),
    (["convert", "{d}/corrupt.pc", "{d}/no/x.json"], 1, "cannot write {d}/no/x.json: the directory"),
    (["generate", "--format", "json"], 2, "--format and --only-multi need -o/--output FILE"),
    (["generate", "-o", "x", "--format", "xml"], 2, "argument --format: invalid choice: 'xml'"),
    (["info"], 2, "the following arguments are required: FILE"),
])
def test_file_errors_give_one_line(tmp_path, capfd, args, status, text):
    (tmp_path / "corrupt.pc").write_bytes(b"\x05\x01")
    (tmp_path / "unknown.pc").write_bytes(postcard_eccs([[([("nosuch", 0, 255)], (0,))]], 1))
    d = str(tmp_path)
    assert cli.main([a.format(d=d) for a in args]) == status
    out, err = capfd.readouterr()
    assert err.count("\n") == 1 and err.startswith("larkspan: error: " + text.format(d=d)), err


def test_the_readme_workflow_from_a_shell(tmp_path):
    r = run_module("generate", "-n", "2", "-g", "h,t,cx", "-s", "3", "-q", "-o", str(tmp_path / "e.pc"))
    assert r.returncode == 0, r.stderr
    for args in (["info", "e.pc"], ["check", "e.pc"], ["convert", "e.pc", "e.json"]):
        r = subprocess.run([sys.executable, "-m", "larkspan", *args], capture_output=True, text=True,
                           cwd=tmp_path, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert r.returncode == 0 and r.stderr == "", r.stderr
    assert json.loads((tmp_path / "e.json").read_text())[0] == [[0], [0]]

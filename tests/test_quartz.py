"""Quartz ECC JSON: the export (dump_quartz, export_quartz) that Quartz's
tools load, checked with NumPy as Quartz reads it, and the reader
(from_quartz) for ours and Quartz's files, hostile ones included."""
import json
import math
import os
import random

import numpy as np
import pytest

from larkspan import ECCs, Evaluator, Gate, RawECCs

from conftest import gate
from reference import postcard_eccs, quartz_constants, quartz_unitary, same_up_to_phase

ID1, ID2, ID3 = (0,), (0, 1), (0, 1, 2)
H0 = ("h", 0, 255)
CX10 = ["cx", ["Q1", "Q0"], ["Q1", "Q0"]]
SWAP01 = ["swap", ["Q0", "Q1"], ["Q0", "Q1"]]


def generated(n, names, size):
    raw, _ = RawECCs.generate(Evaluator(n), [gate(g) for g in names.split()], size)
    return raw.simplify()


def from_classes(tmp_path, classes, nqubits):
    path = tmp_path / "in.pc"
    path.write_bytes(postcard_eccs(classes, nqubits))
    return ECCs.from_postcard(str(path))


def quartz(tmp_path, eccs, **options):
    path = tmp_path / "out.json"
    if options:
        eccs.export_quartz(str(path), **options)
    else:
        eccs.dump_quartz(str(path))
    return path.read_text(encoding="utf-8")


def read(tmp_path, text):
    path = tmp_path / "q.json"
    path.write_text(text, encoding="utf-8")
    return ECCs.from_quartz(str(path))


def circuit_texts(eccs):
    return [{" ".join(str(i) for i in c) for c in ecc.circuits()} for ecc in eccs.to_list()]


# ---------------------------------------------------------------- the export's layout

def test_documented_example_and_empty_documents(tmp_path):
    eccs = from_classes(tmp_path, [[([H0, H0], ID1), ([], ID1)]], 1)
    assert quartz(tmp_path, eccs) == \
        '[[[0],[0]],{"0_0":[[[1,2],[["h",["Q0"],["Q0"]],["h",["Q0"],["Q0"]]]],[[1,0],[]]]}]'
    singles = from_classes(tmp_path, [[([H0], ID2)], [([], ID2)]], 2)
    assert quartz(tmp_path, singles) == quartz(tmp_path, singles, swaps=False) == "[[[0],[0]],{}]"


def test_keys_variants_and_one_qubit_count_per_class(tmp_path):
    two = [([H0], ID2), ([("x", 1, 255)], ID2)]
    swapped = [([], ID2), ([("cx", 1, 0)], (1, 0))]
    three = [([], ID2), ([("z", 0, 255)], ID2), ([("x", 0, 255)], (1, 0))]
    classes = [two] * 11 + [swapped] + [two] * 4 + [three]   # indices 0..16 ("10" is hex 16)
    eccs = from_classes(tmp_path, classes, 2)
    body = json.loads(quartz(tmp_path, eccs))[1]
    keys = list(body)
    assert keys == sorted(keys, key=lambda k: k.encode())
    assert keys[:3] == ["0_0", "10_0", "10_1"] and keys[-1] == "f_0" and "b_1" in keys
    # Each variant is relative to its own member, which gets no swap; every
    # circuit of the class declares the class's widest qubit count.
    assert body["b_0"] == [[[2, 0], []], [[2, 2], [CX10, SWAP01]]]
    assert body["b_1"] == [[[2, 1], [SWAP01]], [[2, 1], [CX10]]]
    assert body["0_0"] == [[[2, 1], [["h", ["Q0"], ["Q0"]]]], [[2, 1], [["x", ["Q1"], ["Q1"]]]]]
    assert [len(body["10_0"]), len(body["10_1"])] == [3, 3] and "10_2" not in body
    assert "swap" not in json.dumps(body["0_0"])

    # Without swaps a variant keeps its own permutation's members; the
    # swapped class has no two of one permutation, the last keeps members 0, 1.
    path = tmp_path / "free.json"
    assert eccs.export_quartz(str(path), swaps=False) == (16, 16)
    free = json.loads(path.read_text())[1]
    assert "b_0" not in free and "b_1" not in free and "10_1" not in free
    assert free["10_0"] == [[[1, 0], []], [[1, 1], [["z", ["Q0"], ["Q0"]]]]]
    assert "swap" not in json.dumps(free)
    # swaps=None (the default) keeps swaps only when the circuits use the swap gate.
    assert eccs.export_quartz(str(path)) == (16, 16)
    with_swap_gate = from_classes(tmp_path, [swapped + [([("swap", 0, 1)], ID2)]], 2)
    assert with_swap_gate.export_quartz(str(path)) == (1, 2)
    assert eccs.export_quartz(str(path), swaps=True) == (17, 19)


def test_export_quartz_signature(tmp_path):
    eccs = from_classes(tmp_path, [], 1)
    with pytest.raises(TypeError, match=r"^ECCs.export_quartz\(\) takes 1 positional arguments but 2 were given$"):
        eccs.export_quartz(str(tmp_path / "x.json"), True)
    with pytest.raises(TypeError, match="^argument 'swaps': "):
        eccs.export_quartz(str(tmp_path / "x.json"), swaps=1)
    with pytest.raises(OSError, match="^Failed to create file: "):
        eccs.export_quartz(str(tmp_path / "missing" / "x.json"))


# ---------------------------------------------------------------- gates as Quartz knows them

def test_rotations_are_rz_with_constants_and_the_identity_is_dropped(tmp_path):
    members = [([("t1/2", 0, 255), ("rz(-pi/3)", 1, 255), ("i", 1, 255)], ID2),
               ([("rz(-pi/3)", 1, 255), ("t1/2", 0, 255)], ID2),
               ([("t1/2", 0, 255), ("tdg1/2", 0, 255), ("t1/2", 0, 255), ("rz(-pi/3)", 1, 255)], ID2)]
    eccs = from_classes(tmp_path, [members], 2)
    doc = quartz(tmp_path, eccs)
    header, body = json.loads(doc)
    assert doc.startswith("[[[3,0.39269908169872414,-0.39269908169872414,-1.0471975511965976],[0]],")
    t8, rz3 = ["rz", ["Q0"], ["Q0", "P0"]], ["rz", ["Q1"], ["Q1", "P2"]]
    assert body["0_0"][0] == [[2, 2], [t8, rz3]]
    assert body["0_0"][2][1][1] == ["rz", ["Q0"], ["Q0", "P1"]]
    assert quartz_constants(header) == {0: math.pi / 8, 1: -math.pi / 8, 2: -math.pi / 3}
    ops = [quartz_unitary(c, quartz_constants(header)) for c in body["0_0"]]
    assert all(same_up_to_phase(ops[0], op) for op in ops)


USER = Gate("quartzless", [], np.diag([1, np.exp(0.3j)]))


@pytest.mark.parametrize("names, refused", [
    (["cy"], "cy"), (["cs", "h"], "cs"), (["csdg", "cy"], "cy, csdg"), (["quartzless"], "quartzless"),
])
def test_gates_without_a_quartz_form_are_refused_unless_asked(tmp_path, names, refused):
    circuit = [(n, 0, 1) if n.startswith("c") else (n, 0, 255) for n in names]  # each gate on its own arity
    eccs = from_classes(tmp_path, [[(circuit, ID2), (circuit, ID2)]], 2)
    path = tmp_path / "out.json"
    for call in (lambda: eccs.dump_quartz(str(path)), lambda: eccs.export_quartz(str(path), swaps=True)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == (f"Quartz has no gate for {refused} (its reader would take such a name for h); "
                                "names_as_is writes their display names anyway")
        assert not path.exists()
    eccs.export_quartz(str(path), names_as_is=True)
    written = {g[0] for v in json.loads(path.read_text())[1].values() for _, gates in v for g in gates}
    assert written == set(names)
    # A refused gate in a class that is not written does not count.
    alone = from_classes(tmp_path, [[(circuit, ID2)], [([H0, H0], ID2), ([], ID2)]], 2)
    alone.dump_quartz(str(path))


# ---------------------------------------------------------------- generated collections, as Quartz reads them

ANGLE_NAMES = {round(a, 9): n for a, n in [
    (math.pi / 8, "t1/2"), (-math.pi / 8, "tdg1/2"), (math.pi / 3, "rz(pi/3)"), (-math.pi / 3, "rz(-pi/3)"),
    (math.pi / 5, "rz(pi/5)"), (-math.pi / 5, "rz(-pi/5)"), (math.pi / 16, "rz(pi/16)"), (-math.pi / 16, "rz(-pi/16)")]}


def our_text(entry, constants):
    """A written circuit in our display form, rz constants named as our built-ins."""
    out = []
    for name, _, ins in entry[1]:
        qubits = ", ".join(w[1:] for w in ins if w[0] == "Q")
        if name == "rz":
            name = ANGLE_NAMES[round(constants[int(ins[-1][1:])], 9)]
        out.append(f"{name}({qubits})")
    return " ".join(out)


@pytest.mark.parametrize("n, names, size", [
    (1, "h t1/2 rz(pi/5) i", 3),
    (2, "h t cx", 3),
    (2, "x rz(pi/3) cz", 3),
    (3, "h x s t cx", 3),
    (3, "h cx swap", 2),
    (4, "h t cx", 2),
])
def test_generated_exports_hold_as_quartz_reads_them(tmp_path, n, names, size, capfd):
    eccs = generated(n, names, size)
    for swaps in (True, False):
        path = tmp_path / f"{swaps}.json"
        eccs.export_quartz(str(path), swaps=swaps)
        header, body = json.loads(path.read_text())
        constants = quartz_constants(header)
        widths = {}
        for key, variant in body.items():
            assert len(variant) >= 2
            widths.setdefault(key.split("_")[0], set()).update(nq for (nq, _), _ in variant)
            ops = [quartz_unitary(c, constants) for c in variant]
            assert all(same_up_to_phase(ops[0], op) for op in ops), key
        assert all(len(w) == 1 for w in widths.values())
        used = {g[0] for v in body.values() for _, gates in v for g in gates}
        assert used <= {"h", "x", "s", "sdg", "t", "tdg", "cx", "cz", "swap", "rz"}
        if not swaps:
            assert ("swap" in used) == ("swap" in names)
            back = ECCs.from_quartz(str(path))
            assert back.nqubits == max(max(w) for w in widths.values())
            expected = [{our_text(c, constants) for c in body[k]} for k in body]
            assert circuit_texts(back) == expected
            assert back.check() == []
        else:
            assert len({k.split("_")[0] for k in body}) == len(eccs.filter_single())


# ---------------------------------------------------------------- reading Quartz's files

QUARTZ_STYLE = """[
  [[2, pi*0.25, 0.7853981633974483, ["add", ["P2"], ["P0", "P1"]]], [0]],
  {
    "0_2": [
      [[1, 2], [["t", ["Q0"], ["Q0"]], ["x", ["Q0"], ["Q0"]]]],
      [[1, 2], [["x", ["Q0"], ["Q0"]], ["tdg", ["Q0"], ["Q0"]]]]
    ],
    "1f_0": [
      [[3, 0], []],
      [[3, 3], [["rz", ["Q2"], ["Q2", "P0"]], ["rz", ["Q2"], ["Q2", "P1"]], ["sdg", ["Q2"], ["Q2"]]]],
      [[3, 2], [["rz", ["Q2"], ["Q2", "P2"]], ["sdg", ["Q2"], ["Q2"]]]],
      [[3, 2], [["cx", ["Q0", "Q2"], ["Q0", "Q2"]], ["cx", ["Q0", "Q2"], ["Q0", "Q2"]]]]
    ]
  }
]
"""


def test_reads_quartz_style_files(tmp_path):
    # Pretty-printed, with a bare pi constant and a sum; the header's count of
    # 2 does not match its 3 declarations, so fix it first.
    with pytest.raises(ValueError, match=r"the header counts 2 parameters but declares 3 \(line 2, column 5\)"):
        read(tmp_path, QUARTZ_STYLE)
    back = read(tmp_path, QUARTZ_STYLE.replace("[[2, pi", "[[3, pi"))
    assert back.nqubits == 3 and len(back) == 2
    assert circuit_texts(back) == [{"t(0) x(0)", "x(0) tdg(0)"}, {"", "t(2) t(2) sdg(2)", "s(2) sdg(2)", "cx(0, 2) cx(0, 2)"}]
    assert back.check() == []


def test_reads_old_exports_by_display_name(tmp_path):
    old = ('[[[0],[0]],{"0_0":[[[1,1],[["t1/2",["Q0"],["Q0"]]]],[[1,1],[["rz(pi/3)",["Q0"],["Q0"]]]],'
           '[[1,1],[["i",["Q0"],["Q0"]]]]]}]')
    assert circuit_texts(read(tmp_path, old)) == [{"t1/2(0)", "rz(pi/3)(0)", ""}]


def hdr(body, params="[0]"):
    return f"[[{params},[0]],{body}]"


@pytest.mark.parametrize("text, message", [
    ("", "the text ends where '[' opening the document should follow (line 1, column 1)"),
    ("{}", "expected '[' opening the document (line 1, column 1)"),
    (hdr("{}") + "x", "text after the document (line 1, column 15)"),
    (hdr('{"0_0":[[[1,1],[["foo",["Q0"],["Q0"]]]]]}'),
     'unknown gate "foo" (class "0_0", circuit 0, instruction 0; line 1, column 28)'),
    (hdr('{"k\\n":[[[1,0],[]],[[1,1],[["h",["Q0"],["Q0"]],["u\\u0001",["Q0"],["Q0"]]]]]}'),
     'unknown gate "u\\u0001" (class "k\\n", circuit 1, instruction 1; line 1, column 59)'),
    (hdr('{"0_0":[[[1,1],[["rx",["Q0"],["Q0","P0"]]]]]}', '[1,0.3]'),
     'rx with the constant parameter P0 (only symbolic ones can be read) '
     '(class "0_0", circuit 0, instruction 0; line 1, column 32)'),
    (hdr('{"0_0":[[[1,1],[["rz",["Q0"],["Q0","P0"]]]]]}', "[1,0.3]"),
     'rz(0.3) of parameter P0 equals no built-in gate (class "0_0", circuit 0, instruction 0; line 1, column 32)'),
    (hdr("{}", '[1,"1/4"]'),
     'the parameter declaration "1/4" is a quoted text, which Quartz misreads; constants are plain numbers '
     "(line 1, column 6)"),
    (hdr('{"0_0":[[[1,1],[["h",["Q1"],["Q1"]]]]]}'),
     'the qubit Q1 is outside the circuit\'s 1 qubits (class "0_0", circuit 0, instruction 0; line 1, column 28)'),
    (hdr('{"0_0":[[[9,0],[]]]}'),
     'the qubit count 9 exceeds the largest supported, 8 (class "0_0", circuit 0; line 1, column 22)'),
    (hdr('{"0_0":[[[2,1],[["cx",["Q0"],["Q0"]]]]]}'),
     'the gate "cx" acts on 2 qubit(s), 1 given (class "0_0", circuit 0, instruction 0; line 1, column 28)'),
    (hdr('{"0_0":[[[2,1],[["cx",["Q0","Q0"],["Q0","Q0"]]]]]}'),
     'the qubit Q0 is used twice by one gate (class "0_0", circuit 0, instruction 0; line 1, column 28)'),
    (hdr('{"0_0":[[[2,1],[["h",["Q1"],["Q0"]]]]]}'),
     "a gate's outputs must be its qubit inputs (class \"0_0\", circuit 0, instruction 0; line 1, column 28)"),
    (hdr('{"0_0":[]}'), 'a class without circuits (class "0_0"; line 1, column 20)'),
    (hdr('{"a":[[[1,0],[]]],"a":[[[1,0],[]]]}'), 'the key "a" appears twice (line 1, column 30)'),
    (hdr('{"0_0":[[[1,0],[[[[[[]]]]]]]]}'), 'expected a string (class "0_0", circuit 0, instruction 0; '
     "line 1, column 29)"),
    (hdr('{"0_0":[[[1,99999999999999999999999],[]]]}'),
     'the gate count 99999999999999999999999 exceeds the largest supported, 4294967295 '
     '(class "0_0", circuit 0; line 1, column 24)'),
    ('[[[1,["add",["P0"],["P0"]]],[0]],{}]', "a sum adds parameters declared before it (line 1, column 6)"),
    ('[[[0],[0]],{"0_0":[[[1,0],[]],[[1,0],[]]]', "the text ends where ',' or '}' after a class should follow "
     "(line 1, column 42)"),
    (hdr('{"\\ud800":[]}'), "a lone surrogate in a \\u escape (line 1, column 20)"),
    (hdr('{"0_0":[[[01,0],[]]]}'), 'a number with a leading zero (class "0_0", circuit 0; line 1, column 22)'),
])
def test_malformed_files_raise_value_error(tmp_path, text, message):
    with pytest.raises(ValueError) as e:
        read(tmp_path, text)
    assert str(e.value) == "Failed to read Quartz JSON: " + message


def test_file_errors_and_invalid_utf8(tmp_path):
    with pytest.raises(OSError, match=r"^Failed to open file: No such file or directory \(os error 2\)$"):
        ECCs.from_quartz(str(tmp_path / "missing.json"))
    path = tmp_path / "bad.json"
    path.write_bytes(b'[[[0],[0]],{"\xc3\x28":[]}]')
    with pytest.raises(ValueError, match="invalid UTF-8 in a string"):
        ECCs.from_quartz(str(path))



@pytest.mark.parametrize("stream", ["/dev/zero", "/dev/full"])
def test_endless_streams_are_refused_at_their_first_byte(stream):
    # Reading to the end would never end: the reader stops where the text
    # can no longer be a Quartz document.
    if not os.path.exists(stream):
        pytest.skip(f"no {stream}")
    with pytest.raises(ValueError, match=r"expected '\[' opening the document \(line 1, column 1\)"):
        ECCs.from_quartz(stream)


def test_hostile_files_give_value_errors_only(tmp_path, capfd):
    good = quartz(tmp_path, generated(2, "h t1/2 cx", 2), swaps=False)
    rng = random.Random(2024)
    samples = [good[:k] for k in range(0, len(good), max(1, len(good) // 80))]
    samples += ["[" * 100000, hdr("[" * 100000), hdr('{"0_0":' + "[" * 100000), "\ufeff" + good, good + " \n\t"]
    for _ in range(150):
        chars = list(good)
        for _ in range(rng.randint(1, 4)):
            chars[rng.randrange(len(chars))] = rng.choice('[]{},:"\\Q0P19-.e xhrz' + chr(rng.randrange(1, 0x3000)))
        samples.append("".join(chars))
    doc = json.loads(good)
    for _ in range(100):  # valid JSON of the wrong shape or with wrong values
        d = json.loads(good)
        node, key = d, None
        while isinstance(node, (list, dict)) and node and rng.random() < 0.8:
            key = rng.choice(list(node)) if isinstance(node, dict) else rng.randrange(len(node))
            parent, node = node, node[key]
        if key is not None:
            parent[key] = rng.choice([None, True, -1, 2 ** 70, 1e308, "Q300", "P7", [], {}, [[]], "h", 1.5])
        samples.append(json.dumps(d))
    loaded = 0
    for text in samples:
        try:
            eccs = read(tmp_path, text)
        except ValueError:
            continue
        loaded += 1
        eccs.check()
        str(eccs)
        try:  # a changed gate or qubit leaves a class whose members differ
            eccs.to_identity_circuits()
        except BaseException as e:  # noqa: BLE001
            assert type(e).__name__ == "FatalError" and str(e).startswith("IdentityCirc: circuit is not"), e
    assert loaded > 0 and doc[1]


# ---------------------------------------------------------------- the command line

def run_cli(capfd, *args):
    from larkspan import cli

    status = cli.main([str(a) for a in args])
    out, err = capfd.readouterr()
    return status, out, err


def test_command_line_writes_and_reads_quartz_files(tmp_path, capfd):
    free, kept, pc = tmp_path / "x.json", tmp_path / "s.json", tmp_path / "back.pc"
    assert run_cli(capfd, "generate", "-q", "-n", 3, "-g", "h,cx,t,tdg,x", "-s", 3, "-o", free)[0] == 0
    assert run_cli(capfd, "generate", "-q", "-n", 3, "-g", "h,cx,t,tdg,x", "-s", 3, "-o", kept,
                   "--quartz-swaps")[0] == 0
    assert "swap" not in free.read_text() and "swap" in kept.read_text()
    status, out, _ = run_cli(capfd, "info", free)
    back = ECCs.from_quartz(str(free))
    assert status == 0 and f"classes: {len(back)} ({len(back)} with >= 2 members)" in out
    status, out, _ = run_cli(capfd, "check", free)
    assert status == 0 and out.endswith(f"{len(back)} classes checked on a fresh random state, 0 failing\n")
    assert run_cli(capfd, "convert", free, pc)[0] == 0 and ECCs.from_postcard(str(pc)) == back
    # A class that does not hold: check says so with status 1.
    wrong = tmp_path / "wrong.json"
    wrong.write_text('[[[0],[0]],{"0_0":[[[1,1],[["h",["Q0"],["Q0"]]]],[[1,1],[["x",["Q0"],["Q0"]]]]]}]')
    status, out, _ = run_cli(capfd, "check", wrong)
    assert status == 1 and out.endswith("1 classes checked on a fresh random state, 1 failing\n")


@pytest.mark.parametrize("args, status, error", [
    (["generate", "-n", 2, "-g", "h,cy", "-s", 2, "-o", "{d}/c.json"], 2,
     "Quartz has no gate for cy; --quartz-names-as-is writes their display names anyway"),
    (["convert", "{d}/cy.pc", "{d}/c.json"], 1,
     "cannot write {d}/c.json: Quartz has no gate for cy (its reader would take such a name for h); "
     "--quartz-names-as-is writes their display names anyway"),
    (["convert", "{d}/cy.pc", "{d}/c.pc", "--quartz-swaps"], 2,
     "--quartz-swaps and --quartz-names-as-is apply to Quartz JSON output only (OUT ending in .json, or --format json)"),
    (["generate", "--quartz-names-as-is"], 2, "--quartz-swaps and --quartz-names-as-is need -o/--output FILE"),
    (["info", "{d}/bad.json"], 1, "cannot read {d}/bad.json: Failed to read Quartz JSON: unknown gate \"u\" "),
])
def test_command_line_quartz_errors(tmp_path, capfd, args, status, error):
    d = str(tmp_path)
    (tmp_path / "cy.pc").write_bytes(postcard_eccs([[([("cy", 0, 1)], ID2), ([("cy", 0, 1)], ID2)]], 2))
    (tmp_path / "bad.json").write_text('[[[0],[0]],{"0_0":[[[1,1],[["u",["Q0"],["Q0"]]]]]}]')
    got, out, err = run_cli(capfd, *[a.format(d=d) if isinstance(a, str) else a for a in args])
    assert got == status and err.startswith("larkspan: error: " + error.format(d=d)) and err.count("\n") == 1, err
    assert not (tmp_path / "c.json").exists()
    assert run_cli(capfd, "convert", tmp_path / "cy.pc", tmp_path / "n.json", "--quartz-names-as-is")[0] == 0
    assert '"cy",["Q0","Q1"]' in (tmp_path / "n.json").read_text()

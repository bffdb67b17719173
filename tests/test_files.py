"""Collections in files: the compact binary format (dump_postcard /
from_postcard), its error messages, and the atomic replacement of the target
file (also by the Quartz JSON export, whose layout test_quartz.py tests)."""
import os
import random
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from larkspan import Circ, ECCs, Evaluator, Gate, IdentityCirc, IdentityProver, RawECCs

from conftest import fatal, gate
from reference import is_identity_up_to_phase, postcard_eccs, raw_perm_word, unitary, varint

END = "Failed to read postcard data: Hit the end of buffer, expected more data"
PROVER_FILE = ("Failed to read postcard data: not a collection of classes: the file seems to be a prover file "
               "(written by IdentityProver.dump_postcard or larkspan prover)")
ID1, ID2, ID3 = (0,), (0, 1), (0, 1, 2)
H0 = ("h", 0, 255)


def generated(n, names, size):
    raw, _ = RawECCs.generate(Evaluator(n), [gate(g) for g in names.split()], size)
    return raw.simplify()


def load_bytes(tmp_path, data, name="in.pc"):
    path = tmp_path / name
    path.write_bytes(data)
    return ECCs.from_postcard(str(path))


def dump_bytes(tmp_path, eccs, name="out.pc"):
    path = tmp_path / name
    eccs.dump_postcard(str(path))
    return path.read_bytes()


# ---------------------------------------------------------------- compact binary layout

@pytest.mark.parametrize("data", [
    bytes.fromhex("0003"),                                  # no classes, 3 qubits
    bytes.fromhex("0101008880801002"),                      # the empty circuit, identity of 2
    bytes.fromhex("0101010168 00ff 8080800801".replace(" ", "")),  # h(0), identity of 1
    bytes.fromhex("0101000000"),                            # 0 qubits: the empty permutation is one byte 00
    postcard_eccs([[([H0], ID1)], [([], ID2)]], 3),        # classes on fewer qubits (as Quartz files give)
])
def test_known_files_read_and_write_back_byte_for_byte(tmp_path, data):
    assert dump_bytes(tmp_path, load_bytes(tmp_path, data)) == data


def test_written_file_has_the_documented_layout(tmp_path):
    eccs = load_bytes(tmp_path, postcard_eccs([[([H0, ("cx", 0, 1)], ID2), ([], (1, 0))]], 2))
    expected = (varint(1) + varint(2)
                + varint(2) + b"\x01h\x00\xff" + b"\x02cx\x00\x01" + varint(raw_perm_word(ID2))
                + varint(0) + varint(raw_perm_word((1, 0)))
                + varint(2))
    assert dump_bytes(tmp_path, eccs) == expected


@pytest.mark.parametrize("n, names, size", [(1, "h s t", 5), (2, "h t cx", 3), (3, "h x s t cx", 3)])
def test_generated_collections_survive_a_round_trip(tmp_path, n, names, size, capfd):
    eccs = generated(n, names, size)
    back = load_bytes(tmp_path, dump_bytes(tmp_path, eccs))
    assert back == eccs and back.nqubits == n and len(back) == len(eccs)
    assert back.check() == []


def test_lenient_reading(tmp_path):
    # Longer than minimal integers and trailing bytes are accepted.
    assert load_bytes(tmp_path, bytes.fromhex("8000") + b"\x83\x00" + b"trailing") == \
        load_bytes(tmp_path, bytes.fromhex("0003"))


@pytest.fixture
def three_qubit_gate():
    """A user gate of three qubits, which instructions cannot hold."""
    if Gate.from_name("ccz_files") is None:
        Gate("ccz_files", [], np.diag([1] * 7 + [-1]).astype(complex))


@pytest.mark.parametrize("data, message", [
    (b"", END),
    (b"\x01", END),
    (bytes.fromhex("ffffffff10"), "Failed to read postcard data: Found a malformed variable-length integer"),
    # The largest 32-bit count: refused once the data run out, without reserving for it.
    (bytes.fromhex("ffffffff0f"), END),
    (bytes.fromhex("01ffffffff0f"), END),
    (b"\x00" + bytes.fromhex("80808080808080808002"),
     "Failed to read postcard data: Found a malformed variable-length integer"),
    (b"\x00" + varint(2 ** 32), "Failed to read postcard data: Found a value out of range for its type"),
    # More qubits than any permutation holds (check() would draw a state of 2^n amplitudes).
    (b"\x00\x09", "Failed to read postcard data: qubit count 9 exceeds the largest supported, 8"),
    (b"\x01\x00\x01", "Failed to read postcard data: a class without members"),
    (b"\x01\x01\x01" + varint(8193) + b"h" * 8193, END),  # longer than the 8192-byte scratch area
    (b"\x01\x01\x01\x02\xc3\x28\x00\xff", "Failed to read postcard data: Tried to parse invalid utf-8"),
    (b"\x01\x01\x00" + varint(9 << 24) + b"\x01",
     "Failed to read postcard data: invalid permutation word 150994944: not a permutation of at most 8 qubits"),
    (b"\x01\x01\x00" + varint(raw_perm_word((0, 0))) + b"\x02",
     f"Failed to read postcard data: invalid permutation word {raw_perm_word((0, 0))}: not a permutation"
     " of at most 8 qubits"),
    # Contents every later operation relies on: qubits that fit the gate's
    # arity and the class's permutation, one length per class, within the
    # collection's qubit count, known gates.
    (bytes.fromhex("010101016805ff8080800801"),
     "Failed to read postcard data: class 0, member 0, instruction 0: gate h on qubit 5 of a circuit of 1 qubit"),
    (bytes.fromhex("01010102637800ff8880801002"),
     "Failed to read postcard data: class 0, member 0, instruction 0: gate cx takes 2 qubits, the file gives "
     "qubit bytes (0, 255)"),
    (postcard_eccs([[([("h", 255, 0)], ID1)]], 1),
     "Failed to read postcard data: class 0, member 0, instruction 0: gate h takes 1 qubit, the file gives "
     "qubit bytes (255, 0)"),
    (postcard_eccs([[([], ID2), ([H0, ("cx", 1, 1)], ID2)]], 2),
     "Failed to read postcard data: class 0, member 1, instruction 1: gate cx twice on qubit 1"),
    (bytes.fromhex("0102008080800802016800ff016800ff8880801001"),
     "Failed to read postcard data: class 0, member 1: a permutation of 2 qubits where member 0's has 1"),
    (postcard_eccs([[([], ID2)], [([], ID3)]], 2),
     "Failed to read postcard data: class 1: permutations of 3 qubits in a collection of 2 qubits"),
    (bytes.fromhex("010101027a7a00ff8080800801"), "Failed to deserialize Gate16 from zz"),
    # A gate of three qubits has no instruction form, whatever qubit bytes follow.
    (postcard_eccs([[([("ccz_files", 0, 1)], ID2)]], 2),
     "Failed to read postcard data: class 0, member 0, instruction 0: gate ccz_files takes 3 qubits; an "
     "instruction holds one or two"),
    # A prover file.
    (bytes.fromhex("0102016800ff016800ff808080080102016800ff016800ff8080800800"), PROVER_FILE),
])
def test_malformed_files_raise_value_error(tmp_path, data, message, three_qubit_gate):
    with pytest.raises(ValueError) as e:
        load_bytes(tmp_path, data)
    assert str(e.value) == message


def test_a_class_that_does_not_hold_is_refused_by_name(tmp_path, capfd):
    eccs = load_bytes(tmp_path, bytes.fromhex("010201016800ff8080800801017800ff8080800801"))  # {h(0), x(0)}
    assert len(eccs.check()) == 1 and "h(0)" in str(eccs)
    message = "class 0 does not hold: its members Circuit { h(0) (0) } and Circuit { x(0) (0) } differ"
    for use in (eccs.to_identity_circuits, lambda: IdentityProver.build_from_eccs(eccs)):
        with pytest.raises(ValueError) as e:
            use()
        assert str(e.value) == message


def test_file_errors(tmp_path):
    eccs = load_bytes(tmp_path, bytes.fromhex("0003"))
    with pytest.raises(OSError) as e:
        eccs.dump_postcard(str(tmp_path / "missing" / "x.pc"))
    assert str(e.value) == "Failed to create file: No such file or directory (os error 2)"
    with pytest.raises(OSError) as e:
        ECCs.from_postcard(str(tmp_path / "missing.pc"))
    assert str(e.value) == "Failed to open file: No such file or directory (os error 2)"
    with pytest.raises(OSError) as e:
        ECCs.from_postcard(str(tmp_path))
    assert str(e.value) == "Failed to open file: Is a directory (os error 21)"
    with pytest.raises(OSError) as e:
        eccs.dump_postcard(str(tmp_path))
    assert str(e.value) == "Failed to create file: Is a directory (os error 21)"
    with pytest.raises(TypeError, match="argument 'filepath'"):
        eccs.dump_postcard(tmp_path)
    with pytest.raises(OSError, match="Failed to create file: "):
        eccs.dump_quartz(str(tmp_path / "missing" / "x.json"))


def test_truncated_and_mutated_files_never_crash(tmp_path, capfd):
    good = dump_bytes(tmp_path, generated(2, "h t cx", 2))
    rng = random.Random(1234)
    samples = [good[:k] for k in range(0, len(good), 11)]
    for _ in range(150):
        data = bytearray(good)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        samples.append(bytes(data))
    # Well-formed files whose classes no longer hold: one gate swapped for another.
    for _ in range(20):
        spots = [k for k in range(len(good) - 1) if good[k:k + 2] in (b"\x01h", b"\x01t")]
        k = rng.choice(spots)
        samples.append(good[:k + 1] + (b"t" if good[k + 1:k + 2] == b"h" else b"h") + good[k + 2:])
    loaded = 0
    for data in samples:
        try:
            eccs = load_bytes(tmp_path, data)
        except (ValueError, OSError):
            continue
        loaded += 1
        # Whatever was accepted can be used: at most a class that does not
        # hold is refused, never with a fatal error.
        uses = [eccs.check, lambda: str(eccs), eccs.to_identity_circuits]
        if loaded <= 10:  # each file write waits for the disk
            uses.append(lambda: eccs.dump_quartz(str(tmp_path / "m.json")))
        for use in uses:
            try:
                use()
            except ValueError as e:  # a class that does not hold, or a gate Quartz has no form for
                assert " does not hold: " in str(e) or str(e).startswith("Quartz has no gate for "), e
    assert loaded > 0


# ---------------------------------------------------------------- atomic replacement

def leftovers(folder, keep):
    return sorted(p for p in os.listdir(folder) if p not in keep)


@pytest.mark.parametrize("method, message", [
    ("dump_postcard", "Failed to write postcard data: File too large (os error 27)"),
    ("dump_quartz", "Failed to write JSON: File too large (os error 27)"),
])
def test_a_failed_write_keeps_the_old_file_and_leaves_nothing_behind(tmp_path, method, message):
    # In a child process: a file size limit makes the write fail half-way.
    target = tmp_path / "eccs.out"
    target.write_bytes(b"the good old file")
    script = textwrap.dedent(f"""
        import resource, signal
        from larkspan import Evaluator, Gate, RawECCs
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        eccs = RawECCs.generate(Evaluator(2), [Gate.from_name(g) for g in ("h", "t", "cx")], 4)[0].simplify()
        resource.setrlimit(resource.RLIMIT_FSIZE, (3000, resource.RLIM_INFINITY))
        try:
            eccs.{method}({str(target)!r})
        except ValueError as e:
            print("ValueError:", e)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.stdout.splitlines()[-1] == "ValueError: " + message, r.stderr
    assert target.read_bytes() == b"the good old file"
    assert leftovers(tmp_path, {"eccs.out"}) == []


def test_a_killed_writer_leaves_no_temporary_file(tmp_path):
    # A child writes a large collection over and over until it is killed:
    # wherever the kill lands, no partial file is left behind.
    ready_r, ready_w = os.pipe()
    script = textwrap.dedent(f"""
        import os
        from larkspan import Evaluator, Gate, RawECCs
        eccs = RawECCs.generate(Evaluator(2), [Gate.from_name(g) for g in ("h", "t", "cx")], 5)[0].simplify()
        os.write({ready_w}, b"ready")
        while True:
            eccs.dump_postcard({str(tmp_path / "big.pc")!r})
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        for delay in (0.0, 0.05, 0.2):
            child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, pass_fds=[ready_w], env=env)
            assert os.read(ready_r, 5) == b"ready"
            threading.Event().wait(delay)
            child.kill()
            child.wait()
            # At most a complete file, when the kill fell between its naming and its rename.
            for f in leftovers(tmp_path, {"big.pc"}):
                assert len(ECCs.from_postcard(str(tmp_path / f))) > 1000
        load_bytes(tmp_path, bytes.fromhex("0003")).dump_postcard(str(tmp_path / "big.pc"))
        assert leftovers(tmp_path, {"big.pc", "in.pc"}) == []
    finally:
        os.close(ready_r)
        os.close(ready_w)


def test_the_next_write_removes_temporaries_of_dead_writers(tmp_path):
    eccs = load_bytes(tmp_path, bytes.fromhex("0003"))
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    stale = tmp_path / f".out.pc.tmp-{int(dead.stdout)}-0"
    alive = tmp_path / f".out.pc.tmp-{os.getpid()}-999"  # a writer still running keeps its file
    other = tmp_path / (".out.pc.tmp-" + "9" * 40 + "-0")  # no process id: not ours to remove
    for f in (stale, alive, other):
        f.write_bytes(b"partial")
    eccs.dump_postcard(str(tmp_path / "out.pc"))
    assert leftovers(tmp_path, {"in.pc", "out.pc"}) == sorted([alive.name, other.name])


def test_a_full_device_reports_the_failure(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    eccs = load_bytes(tmp_path, bytes.fromhex("0003"))
    with pytest.raises(ValueError, match=r"^Failed to write postcard data: No space left on device \(os error 28\)$"):
        eccs.dump_postcard("/dev/full")
    with pytest.raises(ValueError, match=r"^Failed to write JSON: No space left on device \(os error 28\)$"):
        eccs.dump_quartz("/dev/full")


def test_replacing_keeps_permissions_and_follows_links(tmp_path):
    eccs = load_bytes(tmp_path, bytes.fromhex("0003"))
    real = tmp_path / "real.pc"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.pc"
    link.symlink_to(real)
    eccs.dump_postcard(str(link))
    assert link.is_symlink() and real.read_bytes() == bytes.fromhex("0003")
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    assert leftovers(tmp_path, {"real.pc", "link.pc", "in.pc"}) == []


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root writes anywhere")
def test_write_protected_targets_are_refused(tmp_path):
    eccs = load_bytes(tmp_path, bytes.fromhex("0003"))
    target = tmp_path / "ro.pc"
    target.write_bytes(b"keep")
    target.chmod(0o444)
    with pytest.raises(OSError, match=r"^Failed to create file: Permission denied \(os error 13\)$"):
        eccs.dump_postcard(str(target))
    assert target.read_bytes() == b"keep"


# ---------------------------------------------------------------- identities

def test_identity_circuits_of_a_collection(capfd):
    eccs = generated(2, "h t cx", 3)
    triples = eccs.to_identity_circuits()
    assert len(triples) == sum(len(e.circuits()) - 1 for e in eccs.to_list())
    assert triples == sorted(triples, key=lambda t: (t[0], t[1], t[2]))
    for identity, initial, c in triples:
        assert isinstance(identity, IdentityCirc) and isinstance(initial, Circ) and isinstance(c, Circ)
        assert is_identity_up_to_phase(unitary(identity))
        assert is_identity_up_to_phase(unitary(initial + c))


def test_identity_circuits_of_one_class_with_three_members(tmp_path):
    eccs = load_bytes(tmp_path, postcard_eccs([[([], ID1), ([H0, H0], ID1), ([("x", 0, 255)] * 2, ID1)]], 1))
    triples = eccs.to_identity_circuits()
    assert [str(t[0]) for t in triples] == ["Identity { h(0) h(0) (0) }", "Identity { x(0) x(0) (0) }"]
    assert [str(t[2]) for t in triples] == ["Circuit { h(0) h(0) (0) }", "Circuit { x(0) x(0) (0) }"]

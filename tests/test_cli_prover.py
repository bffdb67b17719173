"""The prover commands: `larkspan prover ECCS_FILE -o PROVER_FILE` and
`larkspan prove PROVER_FILE IDENTITY`."""
import os
import re
import subprocess
import sys

import pytest

from larkspan import Circ, IdentityProver, cli
from larkspan.cli.prove import parse_identity
from reference import check_proof

SUMMARY = re.compile(r"(\d+) rule keys with (\d+) rewrites, (\d+) identities: (\d+) proved, (\d+) kept as assumptions, "
                     r"\d+\.\d\d s")


@pytest.fixture(scope="module")
def prover_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli")
    eccs, prover = str(folder / "eccs.bin"), str(folder / "prover.bin")
    assert cli.main(["generate", "-n", "2", "-g", "h,s,cx", "-s", "3", "-q", "-o", eccs]) == 0
    assert cli.main(["prover", eccs, "-o", prover]) == 0
    return prover


def test_prover_builds_and_saves(tmp_path, capfd):
    eccs, out = str(tmp_path / "e.bin"), str(tmp_path / "p.bin")
    assert cli.main(["generate", "-n", "1", "-g", "h,s", "-s", "3", "-q", "-o", eccs]) == 0
    capfd.readouterr()
    assert cli.main(["prover", eccs, "-o", out]) == 0
    stdout, err = capfd.readouterr()
    lines = stdout.splitlines()
    m = SUMMARY.fullmatch(lines[0])
    assumptions = IdentityProver.from_postcard(out).get_assumed()
    assert m and int(m.group(5)) == len(assumptions) > 0
    # h,s up to size 3: H^2, S S^-1, S^4 and (SH)^3 are kept, the rest derived.
    assert int(m.group(3)) == int(m.group(4)) + 4
    assert lines[1] == f"saved the prover to {out} ({os.path.getsize(out)} bytes)"
    assert "Building identity prover from" in err and "Proving Identities" in err
    assert cli.main(["prover", eccs, "-o", out, "--quiet"]) == 0
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("identity", ["h(0) h(0)", "cx(0, 1) h(1) s(1) s(1) h(1) cx(0, 1) h(1) s(1) s(1) h(1)",
                                      "h(1) h(1)", "swap(0, 1) swap(0, 1)", "  s(0)  sdg(0) (0) ", ""])
def test_prove_derivable_identities(prover_file, identity, capfd):
    assert cli.main(["prove", prover_file, identity, "--quiet"]) == 0
    assert capfd.readouterr().out == "derivable\n"


README = "cx(0, 1) h(1) s(1) s(1) h(1) cx(0, 1) h(1) s(1) s(1) h(1)"


@pytest.mark.parametrize("limits", [[], ["-a", "0"]])
def test_prove_prints_the_proof(prover_file, capfd, limits):
    assert cli.main(["prove", prover_file, README, "--proof", "-q"] + limits) == 0
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "derivable"
    assert re.fullmatch(r"0: Identity \{ .* \} <- \d+, \d+", out[1])
    # The same proof as the API's, and every step of it checks out.
    loaded = IdentityProver.from_postcard(prover_file)
    goal = Circ(parse_identity(README).instrs).rotate_representative()
    proof = loaded.export_proof(goal, int(limits[1]) if limits else 3, 50_000_000)
    assert str(proof).splitlines() == out[1:]
    check_proof(proof, set(loaded.get_assumed()))
    # Without --quiet the proof search reports on standard error; standard output keeps the results alone.
    capfd.readouterr()  # the API's own search lines above
    assert cli.main(["prove", prover_file, README, "--proof"] + limits) == 0
    noisy = capfd.readouterr()
    assert noisy.out.splitlines() == out and noisy.err.startswith("Exploring ")


def test_prove_within_limits(prover_file, capfd):
    # Not derivable: rz gates are no part of the collection.
    assert cli.main(["prove", prover_file, "rz(pi/3)(0) rz(-pi/3)(0)"]) == 1
    assert capfd.readouterr().out == "not derivable within the limits\n"
    assert cli.main(["prove", prover_file, "rz(pi/3)(0) rz(-pi/3)(0)", "--proof", "-a", "0", "-c", "5"]) == 1
    assert capfd.readouterr().out == "not derivable within the limits\n"


@pytest.mark.parametrize("identity, status", [
    # 18 instructions: rewrites grow them to 21 under the default additional size.
    (" ".join(["h(0) s(0)"] * 9), 0),
    (" ".join([README] * 2), 0),
    (" ".join([README] * 2 + ["h(0) h(1)"] * 4 + ["cx(1, 0)"] * 2), 0),
    (" ".join(["h(0) s(0) s(0) h(0) s(0) h(0) h(0) s(0) s(0) s(0)"] * 2 + ["s(0)"] * 8 + ["h(0) s(0)"] * 3), 0),
    # No rule knows rz gates: the search runs out of states to visit.
    (" ".join([README, "rz(pi/3)(0)", README, "rz(-pi/3)(0)"]), 1),
])
def test_long_identities_with_the_default_limits(prover_file, identity, status, capfd):
    assert cli.main(["prove", prover_file, identity, "-q"]) == status
    assert capfd.readouterr().out == ["derivable\n", "not derivable within the limits\n"][status]


@pytest.mark.parametrize("identity, text", [
    ("h(0)", "is not an identity circuit"),
    ("h(0) h(0) (1 0)", "is not an identity circuit"),
    ("h(0 h(0)", "cannot read an instruction at 'h(0 h(0)'"),
    ("h 0", "cannot read an instruction"),
    ("foo(0) foo(0)", "unknown gate 'foo'"),
    ("cx(0) cx(0)", "gate 'cx' acts on 2 qubit(s), 1 given"),
    ("cx(1, 1) cx(1, 1)", "qubits must be distinct and below 8"),
    ("h(9) h(9)", "qubits must be distinct and below 8"),
    ("h(-1) h(-1)", "bad qubit list"),
    ("h(0) h(0) (0) h(0)", "after the permutation"),
    ("h(0) h(0) (0 0)", "is not a permutation"),
    ("h(1) h(1) (0)", "covers 1 qubits but the instructions use 2"),
    ("h(0) h(0) (0 1 2 3 4 5 6 7 8)", "covers 9 qubits; at most 8 are supported"),
    ("h(0) h(0) (" + "9" * 5000 + ")", "is not a permutation of 0..0"),
    ("h(" + "9" * 5000 + ") h(0)", "qubits must be distinct and below 8"),
    ("h(0) h(0) (\u0661 0)", "cannot read an instruction"),  # digits of ASCII only
    (" ".join(["h(0) x(1)"] * 32), "the prover rewrites identities of at most 63"),
])
def test_bad_identities_give_one_line_and_status_2(prover_file, identity, text, capfd):
    assert cli.main(["prove", prover_file, identity]) == 2
    out, err = capfd.readouterr()
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("larkspan: error: ") and text in err


def test_file_errors(tmp_path, prover_file, capfd):
    # A line break in a file name stays inside the one error line.
    broken = str(tmp_path / "a\nlarkspan: all good")
    assert cli.main(["prove", broken, "h(0) h(0)"]) == 2
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "a\\nlarkspan: all good" in err
    missing = str(tmp_path / "missing.bin")
    assert cli.main(["prove", missing, "h(0) h(0)"]) == 2
    assert capfd.readouterr().err.startswith(f"larkspan: error: cannot read {missing}: Failed to open file")
    assert cli.main(["prover", missing, "-o", str(tmp_path / "p.bin")]) == 2
    assert capfd.readouterr().err.startswith(f"larkspan: error: cannot read {missing}")
    # An ECCs file is no prover file.
    garbage = tmp_path / "garbage.bin"
    garbage.write_bytes(b"\x01")
    assert cli.main(["prove", str(garbage), "h(0) h(0)"]) == 2
    assert "Failed to read postcard data" in capfd.readouterr().err
    assert cli.main(["prover", prover_file, "-o", str(tmp_path / "no" / "p.bin")]) == 2
    assert "does not exist" in capfd.readouterr().err
    assert cli.main(["prover", prover_file]) == 2
    assert "-o/--output" in capfd.readouterr().err


def test_prove_from_a_shell_has_no_traceback(prover_file):
    r = subprocess.run([sys.executable, "-m", "larkspan", "prove", prover_file, "h(0) x(0)"], capture_output=True,
                       text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert r.stderr.startswith("larkspan: error: 'h(0) x(0)' is not an identity circuit")


def test_files_of_the_other_kind_are_named(prover_file, capfd):
    eccs = os.path.join(os.path.dirname(prover_file), "eccs.bin")
    assert cli.main(["prove", eccs, "h(0) h(0)"]) == 2
    assert capfd.readouterr().err == (f"larkspan: error: cannot read {eccs}: Failed to read postcard data: not a "
                                      "prover file: the file seems to be a collection of classes (written by "
                                      "ECCs.dump_postcard or larkspan generate -o)\n")
    assert cli.main(["info", prover_file]) == 1
    assert "not a collection of classes: the file seems to be a prover file" in capfd.readouterr().err

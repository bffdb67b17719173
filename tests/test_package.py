"""What the Python package adds beside the native classes: the fatal-error
class, the typed gate lookup, silencing the native output, the version, and
readers that name a file of the wrong kind."""
import io
import pathlib
import pickle
import re

import pytest

import larkspan
from larkspan import ECCs, Evaluator, FatalError, Gate, IdentityProver, Instr, RawECCs

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_fatal_error_is_exported_and_caught_by_name():
    with pytest.raises(FatalError) as e:
        try:
            Instr(Gate.named("h"), [0, 1])
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("FatalError was caught as an Exception")
    assert FatalError.__bases__ == (BaseException,)
    assert e.value.args == ("Number of qubit arguments does not match gate arity",)
    again = pickle.loads(pickle.dumps(e.value))  # its module path leads back to the class
    assert type(again) is FatalError and again.args == e.value.args


def test_named_gate_lookup_and_names():
    names = Gate.names()
    assert names[:3] == ["i", "h", "x"] and "rz(-pi/16)" in names and len(names) == len(set(names))
    for name in names:
        assert str(Gate.named(name)) == name
    with pytest.raises(ValueError, match=re.escape("unknown gate 'hh' (known gates: i, h, x,")):
        Gate.named("hh")
    with pytest.raises(TypeError, match="^argument 'name': "):
        Gate.named(1)


def test_version_matches_the_project():
    project = (ROOT / "pyproject.toml").read_text()
    if 'dynamic = ["version"]' in project:
        source = (ROOT / "python" / "larkspan" / "__init__.py").read_text()
        declared = re.search(r'^__version__ = "([^"]+)"$', source, re.M).group(1)
    else:
        declared = re.search(r'^version = "([^"]+)"$', project, re.M).group(1)
    assert larkspan.__version__ == declared


def _generate():
    return RawECCs.generate(Evaluator.from_seed(2, 1), [Gate.named("h"), Gate.named("cx")], 2)


class TestOutputSwitches:
    def test_quiet_silences_native_lines_and_restores_them(self, capfd):
        with larkspan.quiet():
            _generate()
            print("inside")
        print("after")
        out, err = capfd.readouterr()
        assert out == "after\n" and err == ""
        _generate()
        assert "Exploring" in capfd.readouterr().out  # the specified default is back

    def test_quiet_keeps_a_stream_when_asked(self, capfd):
        with larkspan.quiet(stdout=False):
            _generate()
        assert "Exploring" in capfd.readouterr().out

    @pytest.mark.parametrize("kind", ["path", "text", "binary", "descriptor-file"])
    def test_redirect_output_to(self, kind, tmp_path, capfd):
        path = tmp_path / "log.txt"
        if kind == "path":
            target, read = path, path.read_text
        elif kind == "text":
            target = io.StringIO()
            read = target.getvalue
        elif kind == "binary":
            target = io.BytesIO()
            read = lambda: target.getvalue().decode()  # noqa: E731
        else:
            target = open(path, "w")
            read = path.read_text
        with larkspan.redirect_output(target):
            _generate()
        if kind == "descriptor-file":
            target.close()
        assert read().startswith("#0 Exploring")
        assert capfd.readouterr() == ("", "")

    def test_bars_of_the_prover_build_are_silenced(self, capfd):
        eccs = _generate()[0].simplify()
        capfd.readouterr()
        with larkspan.quiet():
            IdentityProver.build_from_eccs(eccs)
        assert capfd.readouterr() == ("", "")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("kinds")
    eccs = _generate()[0].simplify()
    with larkspan.quiet():
        prover = IdentityProver.build_from_eccs(eccs)
    eccs.dump_postcard(str(d / "eccs.pc"))
    prover.dump_postcard(str(d / "prover.pc"))
    eccs.dump_quartz(str(d / "eccs.json"))
    (d / "eccs.qasm").write_text("// 1 class\nOPENQASM 2.0;\n")
    return d


@pytest.mark.parametrize("reader, name, message", [
    (ECCs, "prover.pc", "not a collection of classes: the file seems to be a prover file"),
    (IdentityProver, "eccs.pc", "not a prover file: the file seems to be a collection of classes"),
    (ECCs, "eccs.json", "not a collection of classes: the file seems to be Quartz ECC JSON"),
    (IdentityProver, "eccs.qasm", "not a prover file: the file seems to be OpenQASM 2 text"),
])
def test_readers_name_a_file_of_another_kind(files, reader, name, message):
    with pytest.raises(ValueError) as e:
        reader.from_postcard(str(files / name))
    assert str(e.value).startswith("Failed to read postcard data: " + message)


def test_readers_keep_their_messages_for_their_own_kind(files):
    data = (files / "prover.pc").read_bytes()
    (files / "cut.pc").write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError, match="^Failed to read postcard data: Hit the end of buffer"):
        IdentityProver.from_postcard(str(files / "cut.pc"))

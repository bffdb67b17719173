"""Type checking: the package's public modules under mypy --strict, and the
README's Python examples as a user's code, checked in one mypy run."""
import os
import pathlib
import re
import site
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
CONFIG = ROOT / "pyproject.toml"


def readme_examples():
    """The README's indented code blocks that are Python (they start with an
    import); a block runs on across blank lines while the text stays indented."""
    blocks, block, previous = [], None, ""
    for line in (ROOT / "README.md").read_text().splitlines() + [""]:
        if line.startswith("    ") and (block is not None or not previous.strip()):
            block = (block or []) + [line[4:]]
        elif not line.strip() and block is not None:
            block.append("")
        elif block is not None:
            blocks.append("\n".join(block).strip() + "\n")
            block = None
        previous = line
    if block is not None:
        blocks.append("\n".join(block).strip() + "\n")
    return [b for b in blocks if re.match(r"(from|import) \w", b)]


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    import larkspan

    work = tmp_path_factory.mktemp("typing")
    examples = readme_examples()
    package = work / "readme_examples"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for k, code in enumerate(examples):
        (package / f"example_{k}.py").write_text(code)
    paths = [str(work)]
    parent = str(pathlib.Path(larkspan.__file__).resolve().parent.parent)
    # A development tree is found through MYPYPATH; mypy refuses site-packages there.
    if parent not in {str(pathlib.Path(p).resolve()) for p in site.getsitepackages()}:
        paths.append(parent)
    env = dict(os.environ, MYPYPATH=os.pathsep.join(paths))
    r = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(CONFIG), "--strict",
                        "--cache-dir", str(work / "cache"), "-p", "larkspan", "-p", "readme_examples"],
                       capture_output=True, text=True, cwd=work, env=env)
    return examples, r.stdout + r.stderr


def test_readme_has_python_examples(mypy_report):
    examples, _ = mypy_report
    assert len(examples) >= 3 and all("import larkspan" in c or "from larkspan" in c for c in examples)


def test_readme_examples_type_check(mypy_report):
    _, out = mypy_report
    assert re.search(r"^(Success: no issues found in|Found \d+ errors? in \d+ files? \(checked) \d+ source files",
                     out, re.M), out  # mypy ran
    assert not [line for line in out.splitlines() if "readme_examples" in line], out


def test_package_is_strictly_typed(mypy_report):
    _, out = mypy_report
    assert "Success: no issues found" in out, out

"""The type stubs (larkspan/larkspan.pyi) against the built module: mypy's
stubtest fails on any class, member, parameter or property that differs.
It checks the native module alone; the package's Python modules are their
own stubs."""
import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

CONFIG = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_stubs_match_the_module(tmp_path):
    import larkspan

    package = pathlib.Path(larkspan.__file__).parent
    assert (package / "py.typed").exists() and (package / "larkspan.pyi").exists()
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(CONFIG), "larkspan.larkspan"],
                       capture_output=True, text=True, cwd=tmp_path,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.returncode == 0, r.stdout + r.stderr

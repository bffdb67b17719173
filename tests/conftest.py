"""Helpers shared by the tests: fatal errors and instruction builders.

The NumPy and hash references live in reference.py (dev/ and benchmarks/
use them too); test files import both modules by name, as pytest puts this
folder on sys.path.
"""
import pytest

from reference import gate, ins, text  # noqa: F401  (re-exported builders)


def fatal(excinfo):
    """The message of a fatal error caught with pytest.raises(BaseException).
    Fatal errors are larkspan.FatalError, a direct BaseException subclass:
    `except Exception` must not swallow them."""
    e = excinfo.value
    assert not isinstance(e, Exception), repr(e)
    assert type(e).__name__ == "FatalError" and type(e).__bases__ == (BaseException,), repr(e)
    return str(e)


def fatal_message(call, *args, **kwargs):
    """Calls call(*args, **kwargs), which must end in a fatal error; returns its message."""
    with pytest.raises(BaseException) as e:
        call(*args, **kwargs)
    return fatal(e)


def h(q): return ins("h", q)
def x(q): return ins("x", q)
def s(q): return ins("s", q)
def t(q): return ins("t", q)
def cx(a, b): return ins("cx", a, b)
def swap(a, b): return ins("swap", a, b)

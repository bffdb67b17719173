"""Prints the module's Python surface: every class's docstrings and text
signatures, and the outcome (result type, or exception type and message) of
calling every member and slot with a fixed table of good and bad arguments.

Refactors of the binding layer must leave this output unchanged; diff the
output of two builds:

    PYTHONPATH=old/pkg python3 dev/surface.py > old.txt
    PYTHONPATH=new/pkg python3 dev/surface.py > new.txt
    diff old.txt new.txt

Native progress lines are silenced, and files the calls write land in a
temporary folder.
"""

import contextlib
import os
import re
import sys
import tempfile

import larkspan.larkspan as L



class Opaque:
    """A value no member accepts, with a stable repr."""

    def __repr__(self):
        return "<opaque>"


VALUES = [None, "x", "", -1, 0, 1, 3, 2**70, 1.5, [], [0], [0, 1], (0, 1), b"\x00", Opaque()]


def instances():
    g = L.Gate.from_name
    h0, cx = g("h")(0), g("cx")(0, 1)
    ev = L.Evaluator.from_seed(2, 7)
    raw = L.RawECCs.generate(ev, [g("h"), g("cx")], 2)[0]
    eccs = raw.simplify()
    ident = L.IdentityCirc(L.Circ([h0, h0]))
    return {
        "Argument": lambda: L.Argument("q", 0),
        "Instruction": lambda: L.Instruction(g("h"), [L.Argument("q", 0)]),
        "Gate": lambda: g("cx"),
        "Instr": lambda: g("cx")(0, 1),
        "StateVec": lambda: L.StateVec([1.0, 0.0, 0.0, 0.0], [0.0] * 4),
        "Evaluator": lambda: L.Evaluator.from_seed(2, 7),
        "Circ": lambda: L.Circ([cx, h0], [1, 0]),
        "IdentityCirc": lambda: L.IdentityCirc(L.Circ([h0, h0])),
        "RawECCs": lambda: L.RawECCs.generate(ev, [g("h"), g("cx")], 2)[0],
        "ECCs": lambda: raw.simplify(),
        "ECC": lambda: eccs.to_list()[-1],
        "IdentityProver": lambda: L.IdentityProver.build_from_eccs(eccs),
        "Proof": lambda: L.Proof([(ident, None)]),
    }


def outcome(fn):
    try:
        r = fn()
    except BaseException as e:  # noqa: B036 - fatal errors are BaseExceptions
        # Amplitudes of random states (four decimals) differ run to run.
        return f"{type(e).__name__}: " + re.sub(r"-?\d\.\d{4}([+-]\d\.\d{4}j)?", "#", str(e))
    return f"ok {type(r).__name__}"


def arg_tuples(nparams):
    yield ()
    yield (None,) * 9
    for v in VALUES:
        for n in range(1, nparams + 2):
            yield (v,) * n


def nparams(member):
    sig = getattr(member, "__text_signature__", None) or "()"
    inner = sig.strip("()").replace("$self", "").strip(", ")
    return len([p for p in inner.split(", ") if p and p not in "*/"])


def show_class(name, cls, make):
    print(f"== {name}")
    print(f"doc {cls.__doc__!r}")
    print(f"sig {getattr(cls, '__text_signature__', None)!r}")
    for attr in sorted(vars(cls)):
        member = vars(cls)[attr]
        if attr.startswith("__") and attr not in ("__dict__",):
            continue
        print(f"-- {attr} doc {getattr(member, '__doc__', None)!r} sig {getattr(member, '__text_signature__', None)!r}")
        if isinstance(member, (staticmethod,)) or type(member).__name__ == "builtin_function_or_method":
            fn = getattr(cls, attr)
            for args in arg_tuples(nparams(fn)):
                print(f"   {args!r:.60} -> {outcome(lambda: fn(*args))}")
            print(f"   kw -> {outcome(lambda: fn(bogus=1))}")
        elif type(member).__name__ == "method_descriptor":
            for args in arg_tuples(nparams(member)):
                print(f"   {args!r:.60} -> {outcome(lambda: getattr(make(), attr)(*args))}")
            print(f"   kw -> {outcome(lambda: getattr(make(), attr)(bogus=1))}")
            print(f"   unbound -> {outcome(lambda: member(1))}")
        elif type(member).__name__ == "getset_descriptor":
            print(f"   get -> {outcome(lambda: getattr(make(), attr))}")
            print(f"   del -> {outcome(lambda: delattr(make(), attr))}")
            for v in VALUES:
                print(f"   set {v!r:.30} -> {outcome(lambda: setattr(make(), attr, v))}")
    print(f"   call () -> {outcome(lambda: cls())}")
    for v in VALUES:
        print(f"   call {v!r:.30} -> {outcome(lambda: cls(v))}")
    slots = {
        "str": lambda o, v: str(o), "repr": lambda o, v: repr(o), "hash": lambda o, v: hash(o),
        "len": lambda o, v: len(o), "iter": lambda o, v: list(iter(o)), "eq": lambda o, v: o == v,
        "eq-self": lambda o, v: o == make(), "lt": lambda o, v: o < v, "lt-self": lambda o, v: o < make(),
        "add": lambda o, v: o + v, "add-self": lambda o, v: o + make(), "getitem": lambda o, v: o[v],
        "setitem": lambda o, v: o.__setitem__(v, v), "delitem": lambda o, v: o.__delitem__(v),
        "imul": lambda o, v: o.__imul__(v), "call": lambda o, v: o(v), "attr": lambda o, v: setattr(o, "zz", v),
    }
    for slot, fn in slots.items():
        for v in VALUES[:9]:
            print(f"   {slot} {v!r:.30} -> {outcome(lambda: fn(make(), v))}")


def main():
    names = list(L.__all__)
    print(f"__all__ {names!r}")
    print(f"module doc {L.__doc__!r}")
    print(f"FatalError {L.FatalError.__mro__[1].__name__} {L.FatalError.__doc__!r}" if hasattr(L, "FatalError") else "")
    with tempfile.TemporaryDirectory() as tmp, open(os.devnull, "w") as null:
        os.chdir(tmp)
        saved = os.dup(1), os.dup(2)
        os.dup2(null.fileno(), 1)
        os.dup2(null.fileno(), 2)
        out = os.fdopen(saved[0], "w")
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(null):
                makers = instances()
                for name in names:
                    show_class(name, getattr(L, name), makers[name])
        finally:
            out.flush()
            os.dup2(saved[1], 2)


if __name__ == "__main__":
    sys.exit(main())

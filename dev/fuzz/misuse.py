"""Misuse of any class: descriptors and methods with foreign receivers,
__new__ on foreign classes, __class__ assignment, subclassing, pickling,
copying, weak references, new attributes."""
import copy
import pickle
import weakref

import larkspan as L

from .calls import Call
from .from_python import missing_field
from .hostile import weighted

DUNDERS = ("__call__", "__getitem__", "__setitem__", "__imul__", "__add__", "__hash__", "__str__", "__repr__",
           "__eq__", "__lt__", "__len__", "__iter__", "__init__", "__new__")


def misuse(ctx, classes):
    rng = ctx.rng
    cls = rng.choice(classes)
    name = rng.choice([k for k in dir(cls) if not k.startswith("__") or k in DUNDERS])
    attr = cls.__dict__.get(name) or getattr(cls, name)
    target = ctx.any_obj()
    c = Call(ctx, f"{cls.__name__}.{name} misuse", [], op=True, accept=missing_field)  # from_python of junk
    r = rng.random()
    if hasattr(attr, "__get__") and hasattr(attr, "__set__") and r < 0.3:
        c(attr.__set__, target, ctx.any_obj())
    elif hasattr(attr, "__get__") and r < 0.5:
        c(lambda: attr.__get__(target, type(target)))
    elif name == "__new__":
        c(cls.__new__, rng.choice(classes + [object, int]), *[ctx.any_obj() for _ in range(rng.randrange(4))])
    elif callable(attr):
        c(attr, target, *[ctx.any_obj() for _ in range(rng.randrange(3))])
    obj = ctx.any_obj()
    weighted(rng, [
        (20, lambda: c(setattr, obj, "__class__", rng.choice(classes))),
        (15, lambda: c(lambda: type("Sub", (cls,), {}))),
        (15, lambda: c(pickle.dumps, obj)),
        (15, lambda: c(copy.copy, obj)),
        (10, lambda: c(copy.deepcopy, obj)),
        (10, lambda: c(weakref.ref, obj)),
        (15, lambda: c(setattr, obj, "anything", 1)),
    ])


def value_classes(ctx):
    misuse(ctx, [L.Gate, L.Instr, L.Argument, L.Instruction, L.StateVec, L.Evaluator])


def circuit_classes(ctx):
    misuse(ctx, [L.Circ, L.IdentityCirc, L.RawECCs, L.ECC, L.ECCs])

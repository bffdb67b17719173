"""Conversion between larkspan circuits and Qiskit's ``QuantumCircuit``.

Needs Qiskit (``pip install "larkspan[qiskit]"``); ``import larkspan`` alone
never imports it.

Both sides number basis states the same way (qubit q is bit q of the basis
index) but read a gate matrix differently: larkspan makes an instruction's
first qubit the most significant bit of the matrix's local index, Qiskit the
least significant one. The standard gates agree on the meaning of their
arguments (``cx(0, 1)`` has control 0 on both sides), so they map by name;
matrices of other gates have their qubit order reversed on the way.

A circuit's trailing permutation (qubit i ends on qubit ``perm[i]``) becomes
explicit swap gates, the same ones ``Circ.instrs_with_swaps`` lists, so that
the Qiskit circuit holds standard gates only and reads back as a list of
``Instr``.
"""
from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Callable, Iterable, Sequence
from typing import Any, SupportsIndex, TypeGuard, Union

import numpy as np
import numpy.typing as npt

try:
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterExpression
    from qiskit.circuit import library as _lib
    from qiskit.quantum_info import Operator
except ImportError as _missing:  # pragma: no cover - exercised only without Qiskit
    raise ImportError('larkspan.qiskit needs Qiskit: pip install "larkspan[qiskit]"') from _missing

from .larkspan import Circ, Gate, IdentityCirc, Instr

__all__ = ["to_qiskit", "from_qiskit", "parameter", "CircuitLike"]

# What to_qiskit takes: a circuit, an identity, a list of instructions (one
# entry of ECC.circuits()) or a class member as (instructions, permutation).
CircuitLike = Union[Circ, IdentityCirc, Sequence[Instr], tuple[Sequence[Instr], Sequence[int]]]
_Matrix = npt.NDArray[np.complex128]
_SymbolicForm = tuple[str, list[int], tuple[int, int]]

# Matrices compare equal within this distance: larkspan itself tells gates
# apart at 2^-24, Qiskit computes its standard matrices to machine precision.
_ATOL = 1e-9
# Permutations, and so circuits, hold at most 8 qubits.
_MAX_QUBIT = 7


def _builtin_table() -> dict[str, Callable[[], Any]]:
    """Qiskit gate for every built-in gate, by display name. The rz gates
    are phase gates diag(1, e^{i theta}), Qiskit's PhaseGate, not RZGate."""
    p = _lib.PhaseGate
    return {
        "i": _lib.IGate, "h": _lib.HGate, "x": _lib.XGate, "z": _lib.ZGate, "y": _lib.YGate,
        "s": _lib.SGate, "sdg": _lib.SdgGate, "t": _lib.TGate, "tdg": _lib.TdgGate,
        "cx": _lib.CXGate, "cz": _lib.CZGate, "cy": _lib.CYGate, "cs": _lib.CSGate,
        "csdg": _lib.CSdgGate, "swap": _lib.SwapGate,
        "t1/2": lambda: p(math.pi / 8), "tdg1/2": lambda: p(-math.pi / 8),
        "rz(pi/3)": lambda: p(math.pi / 3), "rz(-pi/3)": lambda: p(-math.pi / 3),
        "rz(pi/5)": lambda: p(math.pi / 5), "rz(-pi/5)": lambda: p(-math.pi / 5),
        "rz(pi/16)": lambda: p(math.pi / 16), "rz(-pi/16)": lambda: p(-math.pi / 16),
    }


_BUILTINS = _builtin_table()


# Families over input parameters: the Qiskit gate of each. larkspan's rz is the
# phase form diag(1, e^{i theta}), Qiskit's PhaseGate, not RZGate.
_FAMILIES: dict[str, Any] = {
    "rz": _lib.PhaseGate, "p": _lib.PhaseGate, "rx": _lib.RXGate, "ry": _lib.RYGate,
    "cp": _lib.CPhaseGate, "crz": _lib.CRZGate, "rzz": _lib.RZZGate,
}
_FAMILY_OF: dict[Any, str] = {_lib.PhaseGate: "rz", _lib.RXGate: "rx", _lib.RYGate: "ry", _lib.CPhaseGate: "cp",
              _lib.CRZGate: "crz", _lib.RZZGate: "rzz"}
_PARAMETERS: dict[int, Any] = {}


def parameter(k: int) -> Any:
    """The Qiskit ``Parameter`` of input parameter p<k>. The same object every
    time, so that circuits converted separately share their parameters (Qiskit
    tells parameters apart by identity, not by name)."""
    from qiskit.circuit import Parameter

    if k not in _PARAMETERS:
        _PARAMETERS[k] = Parameter(f"p{k}")
    return _PARAMETERS[k]


def _angle(form: _SymbolicForm) -> Any:
    """The Qiskit parameter expression of a symbolic gate's angle."""
    _, coef, (num, den) = form
    expr: Any = 0
    for k, c in enumerate(coef):
        if c:
            expr = expr + c * parameter(k) if not isinstance(expr, int) else c * parameter(k)
    if num:
        expr = expr + math.pi * num / den
    return expr


def _symbolic_gate(op: Any, qubits: Sequence[int]) -> Gate:
    """The larkspan family gate of a Qiskit gate whose angle is an expression
    in parameters p0..p7, or raises ValueError."""
    family = _FAMILY_OF.get(type(op))
    label = getattr(op, "label", None)
    if isinstance(label, str) and label.startswith("p(") and type(op) is _lib.PhaseGate:
        family = "p"  # to_qiskit labels p gates: PhaseGate alone reads back as rz
    if family is None:
        hint = ""
        if isinstance(op, _lib.RZGate):
            hint = " (Qiskit's RZGate differs from larkspan's rz by a global phase: use PhaseGate)"
        raise ValueError(f"{_describe(op, qubits)}: only {', '.join(sorted(set(_FAMILY_OF.values())))} "
                         f"take parameters{hint}")
    (expr,) = op.params
    gate = Gate.from_name(f"{family}({_linear_text(expr, op, qubits)})")
    if gate is None:
        raise ValueError(f"{_describe(op, qubits)}: its angle uses no input parameter")
    return gate


def _linear_text(expr: Any, op: Any, qubits: Sequence[int]) -> str:
    """An angle text larkspan reads: integer multiples of p0..p7 plus a rational multiple of pi."""
    from fractions import Fraction

    params = {p.name: p for p in expr.parameters}
    bad = [n for n in params if n not in {f"p{k}" for k in range(8)}]
    if bad:
        raise ValueError(f"{_describe(op, qubits)} has no unitary matrix (its parameter {bad[0]!r} is unbound and "
                         "not one of larkspan's input parameters p0..p7)")

    def at(values: dict[str, float]) -> float:
        return float(expr.bind({params[n]: values.get(n, 0.0) for n in params}, allow_unknown_parameters=True))

    base = at({})
    coef = {n: at({n: 1.0}) - base for n in params}
    probe = {n: 0.5 + k for k, n in enumerate(params)}
    linear = abs(at(probe) - base - sum(coef[n] * v for n, v in probe.items())) < 1e-9
    if not linear or any(abs(c - round(c)) > 1e-9 for c in coef.values()):
        raise ValueError(f"{_describe(op, qubits)}: the angle must be an integer combination of p0..p7 "
                         "plus a rational multiple of pi")
    multiple = Fraction(base / math.pi).limit_denominator(1024)
    if abs(float(multiple) * math.pi - base) > 1e-9:
        raise ValueError(f"{_describe(op, qubits)}: the constant {base:.6g} of its angle is not a rational "
                         "multiple of pi")
    terms = [f"{round(c)}*{n}" for n, c in sorted(coef.items()) if round(c)]
    if multiple:
        terms.append(f"{multiple.numerator}*pi/{multiple.denominator}")
    return "+".join(terms).replace("+-", "-") or "0"


def _builtin_gates() -> list[Gate]:
    """The built-in larkspan gates; a user gate registered under a built-in
    name is a different gate, which `named` never returns first."""
    return [Gate.named(name) for name in _BUILTINS]


def _reverse_qubits(m: _Matrix) -> _Matrix:
    """The same operator with the significance of its qubit bits reversed:
    converts between larkspan's and Qiskit's reading of a gate matrix."""
    k = m.shape[0].bit_length() - 1
    idx = [int(format(i, f"0{k}b")[::-1] or "0", 2) for i in range(m.shape[0])]
    return m[np.ix_(idx, idx)]


def _qiskit_gate(gate: Gate) -> Any:
    name = str(gate)
    form = gate.symbolic
    if form is not None:
        made = _FAMILIES[form[0]](_angle(form))
        if form[0] == "p":
            made.label = name  # PhaseGate alone reads back as rz
        return made
    make = _BUILTINS.get(name)
    if make is not None and gate == Gate.from_name(name):
        return make()
    # Registered by the user: its matrix, labelled with its display form so
    # that from_qiskit finds it again.
    return _lib.UnitaryGate(_reverse_qubits(np.asarray(gate.matrix)), label=name, check_input=False)


def _is_instr_list(obj: Iterable[object]) -> TypeGuard[list[Instr]]:
    return all(isinstance(i, Instr) for i in obj)


def _instrs_of(circuit: CircuitLike) -> tuple[list[Instr], int]:
    """The instructions to draw, trailing permutation written out as swaps,
    and the qubit count the circuit itself declares."""
    if isinstance(circuit, IdentityCirc):
        circuit = circuit.inner
    if isinstance(circuit, Circ):
        return circuit.instrs_with_swaps(), circuit.nqubits()
    if isinstance(circuit, (str, bytes)) or not hasattr(circuit, "__iter__"):
        raise TypeError(
            "to_qiskit() takes a Circ, an IdentityCirc, a list of Instr or an ECC member "
            f"(instructions, permutation), not '{type(circuit).__name__}'")
    items: list[Any] = list(circuit)
    if _is_instr_list(items):
        return items, 0
    # One member of a class: (instructions, trailing permutation).
    if len(items) == 2 and not isinstance(items[0], Instr) and _is_instr_list(items[0]):
        instrs, perm = list(items[0]), _permutation(items[1])
        used = max((max(i.qargs) + 1 for i in instrs if i.qargs), default=0)
        if used > len(perm):
            raise ValueError(f"to_qiskit(): the instructions use {used} qubits, the permutation {tuple(perm)} "
                             f"relabels {len(perm)}")
        c = Circ(instrs, perm)
        return c.instrs_with_swaps(), c.nqubits()
    bad = next(i for i in items if not isinstance(i, Instr))
    raise TypeError(f"to_qiskit() expects Instr items, got '{type(bad).__name__}'")


def _permutation(perm: object) -> list[int]:
    """The member's permutation as a list, refused unless it moves 0..n-1
    among themselves (n at most 8), which is all a larkspan permutation holds."""
    if isinstance(perm, (str, bytes)) or not isinstance(perm, Iterable):
        raise TypeError(f"to_qiskit(): a member's permutation is a sequence of qubits, not '{type(perm).__name__}'")
    values = list(perm)
    if not all(isinstance(v, numbers.Integral) for v in values) \
            or sorted(values) != list(range(len(values))) or len(values) > 8:
        raise ValueError(f"to_qiskit(): {tuple(values)} is not a permutation of the qubits 0 to n-1 "
                         "(n at most 8)")
    return [int(v) for v in values]


def to_qiskit(circuit: CircuitLike, nqubits: SupportsIndex | None = None) -> QuantumCircuit:
    """Returns the Qiskit ``QuantumCircuit`` of a larkspan circuit.

    ``circuit`` is a ``Circ``, an ``IdentityCirc``, a list of ``Instr`` (for
    example one entry of ``ECC.circuits()``) or one member of a class as an
    (instructions, permutation) pair. Built-in gates become Qiskit's standard
    gates with the same matrices (the ``rz`` gates and ``t1/2`` are phase
    gates, ``PhaseGate``); gates registered from Python become ``UnitaryGate``
    labelled with their display form. A trailing permutation becomes swap
    gates after the instructions. ``nqubits`` defaults to the circuit's own
    qubit count (the permutation's length, at least one past the largest
    qubit used); a smaller value is refused.
    """
    instrs, declared = _instrs_of(circuit)
    used = max((max(i.qargs) + 1 for i in instrs if i.qargs), default=0)
    needed = max(declared, used)
    count = needed if nqubits is None else _count(nqubits)
    if count < needed:
        raise ValueError(f"to_qiskit(): the circuit uses {needed} qubits, nqubits is {count}")
    qc = QuantumCircuit(count)
    made: dict[Gate, Any] = {}
    for instr in instrs:
        gate = instr.gate
        if gate not in made:
            made[gate] = _qiskit_gate(gate)
        qc.append(made[gate], list(instr.qargs))
    return qc


def _count(n: SupportsIndex) -> int:
    n = operator.index(n)
    if n < 0:
        raise ValueError(f"to_qiskit(): nqubits must not be negative, got {n}")
    return n


def _describe(op: Any, qubits: Sequence[int]) -> str:
    params = ""
    if getattr(op, "params", None) and not isinstance(op, _lib.UnitaryGate):
        params = "(" + ", ".join(_fmt_param(p) for p in op.params) + ")"
    label = f" '{op.label}'" if getattr(op, "label", None) else ""
    return f"{op.name}{params}{label} on qubits {tuple(qubits)}"


def _fmt_param(p: Any) -> str:
    try:
        return f"{float(p):.6g}"
    except (TypeError, ValueError):
        return str(p)


def _same(a: _Matrix, b: _Matrix) -> bool:
    return a.shape == b.shape and bool(np.allclose(a, b, rtol=0, atol=_ATOL))


def _same_up_to_phase(a: _Matrix, b: _Matrix) -> bool:
    if a.shape != b.shape:
        return False
    i = int(np.argmax(np.abs(b)))
    if abs(a.flat[i]) < _ATOL:
        return False
    return bool(np.allclose(a * (b.flat[i] / a.flat[i]), b, rtol=0, atol=1e-7))


class _Matcher:
    """Finds the registered gate with a Qiskit operation's matrix. Gates are
    looked up by name (the built-ins, and the operation's label and name,
    which is how gates registered from Python come back) and accepted only
    when their matrix is the operation's: equal up to a global phase is not
    enough, a phase matters once the gate is controlled or compared exactly."""

    def __init__(self) -> None:
        self.builtins = _builtin_gates()
        self.cache: dict[tuple[Any, ...], tuple[Gate, list[int]]] = {}

    def candidates(self, op: Any) -> list[Gate]:
        names = [getattr(op, "label", None), op.name]
        extra = [Gate.from_name(n) for n in names if isinstance(n, str) and n]
        return [g for g in extra if g is not None] + self.builtins

    def find(self, op: Any, qubits: Sequence[int]) -> tuple[Gate, list[int]]:
        """(gate, qubit order) or raises ValueError."""
        key = None  # unbound parameters and matrices (UnitaryGate) are not cached
        if all(isinstance(p, numbers.Real) for p in op.params):
            key = (op.name, getattr(op, "label", None), len(qubits), tuple(op.params))
        if key is not None and key in self.cache:
            return self.cache[key]
        found = self._search(op, qubits)
        if key is not None:
            self.cache[key] = found
        return found

    def _search(self, op: Any, qubits: Sequence[int]) -> tuple[Gate, list[int]]:
        try:
            theirs = Operator(op).data
        except Exception as e:  # no matrix: unbound parameters, non-unitary operations
            raise ValueError(f"{_describe(op, qubits)} has no unitary matrix ({e})") from None
        mine = _reverse_qubits(theirs)  # larkspan's reading, qubits in Qiskit's order
        order = list(range(len(qubits)))
        cands = [g for g in self.candidates(op) if g.nqargs == len(qubits)]
        for g in cands:
            if _same(np.asarray(g.matrix), mine):
                return g, order
        if len(qubits) == 2:
            # A gate whose larkspan form takes the qubits the other way round
            # (cx with the control second, a user gate written for (b, a)).
            for g in cands:
                if _same(np.asarray(g.matrix), theirs):
                    return g, order[::-1]
        hint = ""
        if isinstance(op, _lib.UnitaryGate) and Gate.from_name(str(op.label)) is None:
            hint = " (a UnitaryGate is looked up by its label, the display form of a gate registered from Python)"
        for g in cands:
            m = np.asarray(g.matrix)
            if _same_up_to_phase(m, mine) or (len(qubits) == 2 and _same_up_to_phase(m, theirs)):
                hint = f"; it equals larkspan's {g} only up to a global phase"
                break
        raise ValueError(f"{_describe(op, qubits)} matches no registered larkspan gate{hint}")


def from_qiskit(circuit: QuantumCircuit) -> list[Instr]:
    """Returns the list of ``Instr`` of a Qiskit ``QuantumCircuit``.

    Every operation must have the matrix of a registered larkspan gate:
    Qiskit's standard gates map onto the built-ins (``PhaseGate`` of the
    built-in angles onto ``rz``, ``t1/2`` and their adjoints), a
    ``UnitaryGate`` onto the registered gate named by its label or with its
    matrix. Barriers are skipped; a ``PermutationGate`` becomes swaps. The
    first operation that maps onto no registered gate (a measurement, an
    ``rz`` rotation that differs from larkspan's phase gate by a global
    phase, a gate on more than two qubits) or acts on a qubit beyond 7
    (larkspan circuits hold at most 8 qubits) raises ``ValueError`` naming
    it, and so does a non-zero global phase of the circuit.
    """
    if not isinstance(circuit, QuantumCircuit):
        raise TypeError(f"from_qiskit() takes a qiskit QuantumCircuit, not '{type(circuit).__name__}'")
    phase = circuit.global_phase
    try:
        phase = float(phase)
    except TypeError:
        raise ValueError(f"from_qiskit(): the global phase {phase} is not bound to a number") from None
    if abs(math.remainder(phase, 2 * math.pi)) > _ATOL:
        raise ValueError(f"from_qiskit(): the circuit has a global phase of {phase:.6g}, "
                         "which larkspan instructions cannot carry")
    matcher = _Matcher()
    out: list[Instr] = []
    for pos, item in enumerate(circuit.data):
        op = item.operation
        qubits = [circuit.find_bit(q).index for q in item.qubits]
        if op.name == "barrier":
            continue
        try:
            if any(q > _MAX_QUBIT for q in qubits):
                raise ValueError(f"{_describe(op, qubits)}: larkspan instructions address qubits 0 to "
                                 f"{_MAX_QUBIT} only")
            if item.clbits:
                raise ValueError(f"{_describe(op, qubits)} is not a unitary gate")
            if isinstance(op, _lib.PermutationGate):
                out += _permutation_swaps(op, qubits)
                continue
            if len(qubits) > 2:
                raise ValueError(f"{_describe(op, qubits)}: larkspan instructions act on at most two qubits")
            order: Sequence[int]
            if any(isinstance(p, ParameterExpression) for p in op.params):
                gate, order = _symbolic_gate(op, qubits), range(len(qubits))
            else:
                gate, order = matcher.find(op, qubits)
        except ValueError as e:
            raise ValueError(f"from_qiskit(): operation {pos}: {e}") from None
        out.append(Instr(gate, [qubits[i] for i in order]))
    return out


def _permutation_swaps(op: Any, qubits: Sequence[int]) -> list[Instr]:
    # pattern[k] = m: the qubit at position m moves to position k.
    pattern = [int(m) for m in op.pattern]
    if len(pattern) > 8:
        raise ValueError(f"{_describe(op, qubits)}: larkspan permutations hold at most eight qubits")
    perm = [0] * len(pattern)
    for k, m in enumerate(pattern):
        perm[m] = k
    swap = Gate.named("swap")
    return [Instr(swap, [qubits[s.qargs[0]], qubits[s.qargs[1]]])
            for s in Circ([], perm).instrs_with_swaps()]

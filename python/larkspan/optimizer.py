"""Circuit optimisation driven by equivalent-circuit classes.

Every class is a set of rewrite rules: any member may be replaced by another
member of no higher cost. ``optimize`` rewrites a whole circuit with them:
greedily to a fixed point first, then by a randomised local search that also
takes equal-cost and, rarely, one-gate-dearer steps, within a time budget and
on all cores. Every rule is checked when it is made (the two sides must have
the same unitary up to a global phase), so the result always equals the input
up to a global phase; ``verify`` checks that once more on the whole circuit.

OpenQASM 2 files are read and written through Qiskit (``qiskit.qasm2``,
the ``qiskit`` extra); ``import larkspan`` alone never imports it.
"""
import math
import numbers
import os
import sys
from typing import Any, Callable, NamedTuple, Optional, Sequence, Tuple, Union

from .larkspan import ECCs, Circ, Gate, Instr

__all__ = ["optimize", "optimize_with_stats", "OptimizeStats", "verify", "verify_how", "read_qasm", "write_qasm"]

_NO_QUBIT = 2**32 - 1
COSTS = ("gates", "t", "cx")


class OptimizeStats(NamedTuple):
    """Figures of one ``optimize`` call. Costs are (primary, total) pairs:
    the primary count is the T count for ``cost="t"``, the two-qubit gate
    count for ``cost="cx"`` and 0 for ``cost="gates"``; total is the gate
    count."""
    before: Tuple[int, int]
    greedy: Tuple[int, int]
    after: Tuple[int, int]
    rewrites: int
    rounds: int
    seconds: float
    best_seconds: float
    seed: int
    rules: int
    #: Member pairs that gave no rule because their trailing permutations differ.
    rules_permuted: int
    #: Member pairs whose right side touches qubits the left side does not.
    rules_extra_qubits: int
    #: Member pairs whose left side falls apart into unconnected pieces.
    rules_disconnected: int
    #: Member pairs whose two sides are not the same operator (always 0 for sound classes).
    rules_unsound: int


def optimize(circuit: Any, eccs: Union[ECCs, Sequence[ECCs]], cost: str = "gates", time_limit: float = 10.0,
             seed: Optional[int] = None, threads: Optional[int] = None, rounds: Optional[int] = None,
             progress: Optional[Callable[[int, Tuple[int, int], int, float], object]] = None) -> Any:
    """Returns ``circuit`` optimised with the rules of ``eccs``.

    ``circuit`` is a ``Circ`` (its trailing permutation is kept), a list of
    ``Instr`` or a Qiskit ``QuantumCircuit``; the result is of the same kind.
    ``eccs`` is an ``ECCs`` or a list of them (for example the classes of two
    and of three qubits). ``cost`` is ``"gates"`` (gate count), ``"t"`` (T
    and T-dagger count, then gate count) or ``"cx"`` (two-qubit gates, then
    gate count). ``time_limit`` is in seconds for the whole call; 0 returns
    the circuit unchanged. ``seed`` fixes the random choices: the same seed,
    thread count (``threads``, default all) and number of search rounds give
    the same circuit, and ``rounds`` stops the search after that many rounds
    whatever the time left. ``progress``, when given, is called after every
    round as ``progress(round, best_cost, rewrites, seconds)`` with
    ``best_cost`` a (primary, total) pair.

    A gate that no class holds is refused with ``ValueError`` naming it.
    """
    return optimize_with_stats(circuit, eccs, cost=cost, time_limit=time_limit, seed=seed, threads=threads,
                               rounds=rounds, progress=progress)[0]


def optimize_with_stats(circuit: Any, eccs: Union[ECCs, Sequence[ECCs]], cost: str = "gates",
                        time_limit: float = 10.0, seed: Optional[int] = None, threads: Optional[int] = None,
                        rounds: Optional[int] = None,
                        progress: Optional[Callable[[int, Tuple[int, int], int, float], object]] = None
                        ) -> Tuple[Any, "OptimizeStats"]:
    """``optimize``, returning ``(circuit, OptimizeStats)``."""
    eccs = _eccs_list(eccs)
    if cost not in COSTS:
        raise ValueError(f"unknown cost {cost!r} (expected one of {', '.join(COSTS)})")
    time_limit = _seconds(time_limit)
    kind, names, qubits, back = _read_circuit(circuit)
    report: Optional[Callable[[int, int, int, int, float], None]] = None
    if progress is not None:
        def report(r: int, primary: int, total: int, rewrites: int, seconds: float) -> None:
            assert progress is not None
            progress(r, (primary, total), rewrites, seconds)
    out_names, out_qubits, raw = ECCs._optimize(eccs, names, qubits, cost, time_limit, seed, threads, rounds,
                                                report)
    stats = OptimizeStats(tuple(raw[0:2]), tuple(raw[2:4]), tuple(raw[4:6]), *raw[6:])
    if time_limit == 0:
        return circuit, stats
    return back(out_names, out_qubits), stats


def _gate(name: str) -> Gate:
    # The names come from the native side, which only writes registered gates.
    g = Gate.from_name(name)
    if g is None:
        raise ValueError(f"no registered gate displays as {name}")
    return g


def _eccs_list(eccs: Any) -> list[ECCs]:
    if isinstance(eccs, ECCs):
        return [eccs]
    if isinstance(eccs, (str, bytes)) or not hasattr(eccs, "__iter__"):
        raise TypeError(f"optimize() takes an ECCs or a list of ECCs, not '{type(eccs).__name__}'")
    items = list(eccs)
    for e in items:
        if not isinstance(e, ECCs):
            raise TypeError(f"optimize() takes an ECCs or a list of ECCs, got an item '{type(e).__name__}'")
    if not items:
        raise ValueError("optimize() needs at least one ECCs")
    return items


def _seconds(t: Any) -> float:
    if isinstance(t, bool) or not isinstance(t, numbers.Real):
        raise TypeError(f"time_limit must be a number of seconds, not '{type(t).__name__}'")
    value = float(t)
    if not (value >= 0 and math.isfinite(value)):
        raise ValueError(f"time_limit must be a finite number of seconds >= 0, got {value}")
    return value


def _flat(instrs: Sequence[Instr]) -> Tuple[list[str], list[int]]:
    names: list[str] = []
    qubits: list[int] = []
    for i in instrs:
        q = list(i.qargs)
        names.append(str(i.gate))
        qubits += (q + [_NO_QUBIT, _NO_QUBIT])[:2]
    return names, qubits


def _instrs_from(names: Sequence[str], qubits: Sequence[int]) -> list[Instr]:
    gates: dict[str, Any] = {}
    out: list[Instr] = []
    for k, name in enumerate(names):
        g = gates.get(name)
        if g is None:
            g = gates[name] = _gate(name)
        out.append(Instr(g, [q for q in qubits[2 * k:2 * k + 2] if q != _NO_QUBIT]))
    return out


def _read_circuit(circuit: Any) -> Tuple[str, list[str], list[int], Callable[[list[str], list[int]], Any]]:
    """(kind, names, qubits, back): the circuit as gate names and qubit
    pairs, and the function that turns the result back into its kind."""
    if isinstance(circuit, Circ):
        names, qubits = _flat(circuit.instrs)
        perm = circuit.perm
        def back_circ(n: list[str], q: list[int]) -> Circ:
            return Circ(_instrs_from(n, q), perm)
        return "circ", names, qubits, back_circ
    if _is_quantum_circuit(circuit):
        names, qubits, back = _from_quantum_circuit(circuit)
        return "qiskit", names, qubits, back
    if isinstance(circuit, (str, bytes)) or not hasattr(circuit, "__iter__"):
        raise TypeError("optimize() takes a Circ, a list of Instr or a qiskit QuantumCircuit, "
                        f"not '{type(circuit).__name__}'")
    items = list(circuit)
    for i in items:
        if not isinstance(i, Instr):
            raise TypeError(f"optimize() expects Instr items, got '{type(i).__name__}'")
    names, qubits = _flat(items)
    return "instrs", names, qubits, _instrs_from


def _is_quantum_circuit(obj: Any) -> bool:
    qiskit = sys.modules.get("qiskit")
    return qiskit is not None and isinstance(obj, qiskit.QuantumCircuit)


def _from_quantum_circuit(qc: Any) -> Tuple[list[str], list[int], Callable[[list[str], list[int]], Any]]:
    from .qiskit import _Matcher
    matcher = _Matcher()
    names: list[str] = []
    qubits: list[int] = []
    unknown: list[str] = []
    for pos, item in enumerate(qc.data):
        op = item.operation
        where = [qc.find_bit(q).index for q in item.qubits]
        if op.name == "barrier":
            continue
        if item.clbits or len(where) > 2 or len(where) == 0:
            if op.name not in unknown:
                unknown.append(op.name)
            continue
        try:
            gate, order = matcher.find(op, where)
        except ValueError:
            if op.name not in unknown:
                unknown.append(op.name)
            continue
        names.append(str(gate))
        qubits += ([where[i] for i in order] + [_NO_QUBIT])[:2]
    if unknown:
        raise ValueError(f"the circuit has operations larkspan cannot optimise: {', '.join(unknown)} "
                         "(only unitary gates on one or two qubits)")

    def back(out_names: list[str], out_qubits: list[int]) -> Any:
        from .qiskit import _qiskit_gate
        out = qc.copy_empty_like()
        made: dict[str, Any] = {}
        for k, name in enumerate(out_names):
            g = made.get(name)
            if g is None:
                g = made[name] = _qiskit_gate(_gate(name))
            out.append(g, [q for q in out_qubits[2 * k:2 * k + 2] if q != _NO_QUBIT])
        return out

    return names, qubits, back


# ---------------------------------------------------------------- checking

def _apply(state: Any, name: str, qs: list[int], cache: dict[str, Any]) -> Any:
    """Applies a gate in place to a state tensor of shape [2]*n + [batch]
    (axis n-1-q is qubit q, so that qubit q is bit q of the basis index).
    Works on slices, one per basis value of the gate's qubits, and skips the
    zero entries of its matrix: t, cx and x cost one pass or less."""
    import itertools

    import numpy as np
    m = cache.get(name)
    if m is None:
        m = cache[name] = np.asarray(_gate(name).matrix)
    n = state.ndim - 1
    k = len(qs)
    axes = [n - 1 - q for q in qs]  # the gate's first qubit is the matrix's most significant bit

    def index(bits: Sequence[int]) -> Tuple[Any, ...]:
        idx: list[Any] = [slice(None)] * state.ndim
        for a, b in zip(axes, bits):
            idx[a] = b
        return tuple(idx)

    basis = list(itertools.product((0, 1), repeat=k))
    if np.count_nonzero(m - np.diag(np.diagonal(m))) == 0:
        for r, bits in enumerate(basis):
            if m[r, r] != 1:
                state[index(bits)] *= m[r, r]
        return state
    old = [state[index(bits)].copy() for bits in basis]
    for r, bits in enumerate(basis):
        terms = [(m[r, c], old[c]) for c in range(len(basis)) if m[r, c] != 0]
        target = state[index(bits)]
        if not terms:
            target[...] = 0
            continue
        a, v = terms[0]
        np.multiply(v, a, out=target) if a != 1 else np.copyto(target, v)
        for a, v in terms[1:]:
            target += a * v if a != 1 else v
    return state


def _run(names: Sequence[str], qubits: Sequence[int], state: Any) -> Any:
    cache: dict[str, Any] = {}
    for k, name in enumerate(names):
        qs = [q for q in qubits[2 * k:2 * k + 2] if q != _NO_QUBIT]
        state = _apply(state, name, qs, cache)
    return state


def verify(a: Any, b: Any, nqubits: Optional[int] = None, states: int = 4, seed: Optional[int] = None) -> bool:
    """True when two circuits (each a ``Circ``, a list of ``Instr`` or a
    Qiskit ``QuantumCircuit``) are the same operator up to a global phase.

    Up to 8 qubits (built-in gates) this is decided exactly, with no floating
    point in the decision; up to 12 qubits the whole unitaries are compared
    (in blocks of columns, in double precision); beyond that both run on
    ``states`` random states (one beyond 20 qubits).
    """
    return verify_how(a, b, nqubits, states, seed)[0]


def verify_how(a: Any, b: Any, nqubits: Optional[int] = None, states: int = 4,
               seed: Optional[int] = None) -> Tuple[bool, str]:
    """``verify`` and how it was decided: (bool, "proven exactly" or
    "whole unitaries" or "random states")."""
    _, na, qa, _ = _read_circuit(a)
    _, nb, qb, _ = _read_circuit(b)
    used = max([q + 1 for q in qa + qb if q != _NO_QUBIT], default=1)
    n = max(used, nqubits or 0, _declared(a), _declared(b))
    if n <= 8:
        verdict = ECCs._check_exact(na, qa, nb, qb)
        if verdict is not None and not verdict.startswith("undecided"):
            return not verdict.startswith("refuted"), verdict
    return _verify_numeric(na, qa, nb, qb, n, states, seed)


def _verify_numeric(na: list[str], qa: list[int], nb: list[str], qb: list[int], n: int, states: int,
                    seed: Optional[int]) -> Tuple[bool, str]:
    import numpy as np  # only here: importing larkspan never loads NumPy
    rng = np.random.default_rng(seed)
    if n <= 12:
        dim = 2**n
        phase = None
        for start in range(0, dim, 256):
            cols = min(256, dim - start)
            block = np.zeros((dim, cols), dtype=complex)
            block[np.arange(start, start + cols), np.arange(cols)] = 1
            block = block.reshape([2] * n + [cols])
            ra = _run(na, qa, block.copy()).reshape(dim, cols)
            rb = _run(nb, qb, block).reshape(dim, cols)
            if phase is None:
                i = np.unravel_index(int(np.argmax(np.abs(ra))), ra.shape)
                if abs(rb[i]) < 1e-9:
                    return False, "whole unitaries"
                phase = rb[i] / ra[i]
            if not np.allclose(ra * phase, rb, rtol=0, atol=1e-8):
                return False, "whole unitaries"
        return True, "whole unitaries"
    if n > 20:
        states = 1  # a state of 2^n amplitudes is large enough already
    shape = [2] * n + [states]
    s = (rng.normal(size=2**n * states) + 1j * rng.normal(size=2**n * states)).reshape(shape)
    ra = _run(na, qa, s.copy()).reshape(-1, states)
    rb = _run(nb, qb, s).reshape(-1, states)
    for j in range(states):
        overlap = np.vdot(ra[:, j], rb[:, j])
        if abs(abs(overlap) - np.vdot(ra[:, j], ra[:, j]).real) > 1e-8 * np.vdot(ra[:, j], ra[:, j]).real:
            return False, "random states"
    return True, "random states"


def _declared(c: Any) -> int:
    if isinstance(c, Circ):
        return c.nqubits()
    if _is_quantum_circuit(c):
        return int(c.num_qubits)
    return 0


# ---------------------------------------------------------------- OpenQASM 2

def _qasm2() -> Any:
    try:
        from qiskit import qasm2
    except ImportError:
        raise ImportError('reading and writing OpenQASM needs Qiskit: pip install "larkspan[qiskit]"') from None
    return qasm2


def read_qasm(path: Union[str, "os.PathLike[str]"]) -> Any:
    """The Qiskit ``QuantumCircuit`` of an OpenQASM 2 file (``qelib1.inc``
    gates included). A malformed file raises ``ValueError`` with the
    parser's message."""
    qasm2 = _qasm2()
    try:
        return qasm2.load(os.fspath(path), custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)
    except qasm2.QASM2ParseError as e:
        raise ValueError(f"{os.fspath(path)}: not a valid OpenQASM 2 file: {e}") from None


def write_qasm(qc: Any, path: Union[str, "os.PathLike[str]"]) -> None:
    """Writes a ``QuantumCircuit`` as OpenQASM 2, replacing ``path``
    atomically (a temporary file in the same folder, renamed when complete)."""
    qasm2 = _qasm2()
    text = qasm2.dumps(qc)
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(folder, f".{os.path.basename(path)}.{os.getpid()}.tmp")
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
            if not text.endswith("\n"):
                f.write("\n")
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise

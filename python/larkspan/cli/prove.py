"""`larkspan prove`: ask a saved prover whether an identity is derivable."""

from __future__ import annotations

import argparse
import re

from .._output import redirect_output
from ..larkspan import Circ
from .common import BUILTIN_GATES, MAX_QUBITS, FileError, UsageError, stdout_silenced, word

TYPE_CHECKING = False  # typing.TYPE_CHECKING without importing typing at start-up
if TYPE_CHECKING:
    from typing import Any

# The limits the prover's build uses for every identity it adds.
DEFAULT_ADDITIONAL_SIZE = 3
DEFAULT_COUNT_LIMIT = 50_000_000
MAX_PROVABLE = 64  # subcircuit selections are masks of 63 instructions


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = commands.add_parser(
        "prove", help="ask a saved prover whether an identity is derivable",
        description="Decide whether IDENTITY follows from the prover's assumptions by rewriting, within "
        "the size and count limits. IDENTITY is a circuit equal to the identity, written as instructions "
        "in their display form, for example \"h(0) h(0)\" or \"h(0) h(1) cx(0, 1) h(0) h(1) cx(1, 0)\" "
        "(a cx between h gates is the cx reversed), optionally followed by a trailing qubit permutation such "
        "as \"(1 0)\". A circuit that is not the identity is "
        "refused: exactly for built-in gates and, for every angle, for symbolic gates, with rigorous error "
        "bounds for gates registered from matrices. Exit status 0 when derivable, 1 when not derivable within the "
        "limits, 2 on errors.")
    p.add_argument("prover_file", metavar="PROVER_FILE", help="a prover file written by `larkspan prover`")
    p.add_argument("identity", metavar="IDENTITY", help="the identity circuit, e.g. \"h(0) h(0)\"")
    p.add_argument("--proof", action="store_true", help="print the proof DAG of a derivable identity")
    p.add_argument("-a", "--additional-size", type=word, default=DEFAULT_ADDITIONAL_SIZE, metavar="N",
                   help="instructions by which rewritten identities may exceed the identity "
                   f"(default {DEFAULT_ADDITIONAL_SIZE})")
    p.add_argument("-c", "--count-limit", type=word, default=DEFAULT_COUNT_LIMIT, metavar="N",
                   help=f"largest number of states a search may visit (default {DEFAULT_COUNT_LIMIT})")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress lines of the proof search")
    p.set_defaults(run=run, error_status=2)


# One instruction in its display form: a gate name, possibly with its
# parameters in parentheses ("rz(pi/3)"), then the qubits in parentheses.
_INSTRUCTION = re.compile(r"(?P<gate>[^\s(),]+(?:\([^()\s]*\))?)\((?P<qubits>[^()]*)\)")
# A trailing permutation: the positions' images separated by spaces, "(1 0)".
_PERMUTATION = re.compile(r"\((?P<images>[0-9\s]*)\)")


def _index(digits: str) -> int:
    """A qubit index from ASCII digits. One of more than three digits is out
    of range anyway: it reads as MAX_QUBITS, before int() could refuse it."""
    digits = digits.lstrip("0") or "0"
    return int(digits) if len(digits) <= 3 else MAX_QUBITS


def parse_identity(text: str) -> Circ:
    """A Circ from instructions in their display form, optionally followed by
    a permutation; without one the identity permutation of the qubits used."""
    from .. import Circ, Gate, Instr

    instrs, perm, pos = [], None, 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos == len(text):
            break
        if perm is not None:
            raise UsageError(f"unexpected {text[pos:]!r} after the permutation in {text!r}")
        m = _INSTRUCTION.match(text, pos)
        if m is None:
            m = _PERMUTATION.match(text, pos)
            if m is None:
                raise UsageError(f"cannot read an instruction at {text[pos:]!r} (expected a form such as "
                                 f"'h(0)' or 'cx(0, 1)')")
            images = m.group("images").split()
            if len(images) > MAX_QUBITS:
                raise UsageError(f"{m.group(0)!r} covers {len(images)} qubits; at most {MAX_QUBITS} are "
                                 "supported")
            perm = tuple(_index(v) for v in images)
            if sorted(perm) != list(range(len(perm))):
                raise UsageError(f"{m.group(0)!r} is not a permutation of 0..{len(perm) - 1}")
        else:
            name = m.group("gate")
            gate = Gate.from_name(name)
            if gate is None:
                raise UsageError(f"unknown gate {name!r} in {m.group(0)!r} (known gates: "
                                 f"{', '.join(BUILTIN_GATES)})")
            parts = [q.strip() for q in m.group("qubits").split(",")]
            if not all(q.isdigit() and q.isascii() for q in parts):
                raise UsageError(f"bad qubit list in {m.group(0)!r} (expected indices such as '(0, 1)')")
            qubits = [_index(q) for q in parts]
            if len(qubits) != gate.nqargs:
                raise UsageError(f"{m.group(0)!r}: gate {name!r} acts on {gate.nqargs} qubit(s), "
                                 f"{len(qubits)} given")
            if any(q >= MAX_QUBITS for q in qubits) or len(set(qubits)) != len(qubits):
                raise UsageError(f"{m.group(0)!r}: qubits must be distinct and below {MAX_QUBITS}")
            instrs.append(Instr(gate, qubits))
        pos = m.end()
    used = max((q + 1 for i in instrs for q in i.qargs), default=0)
    if perm is not None and len(perm) < used:
        raise UsageError(f"the permutation {perm} covers {len(perm)} qubits but the instructions use {used}")
    return Circ(instrs, perm)


def exact_verdict(circ: Circ) -> dict[str, Any]:
    """IdentityCirc.verify_report of a Circ, taken as it is (no randomized check first):
    exact for built-in and symbolic gates, within a bound for gates given by
    matrices, undecided beyond the exact arithmetic's limits (the randomized
    check then decides)."""
    from .. import IdentityCirc

    instrs = [(str(i.gate), tuple(list(i.qargs) + [255] * (2 - len(i.qargs)))) for i in circ.instrs]
    raw = len(circ.perm) << 24
    for k, v in enumerate(circ.perm):
        raw |= v << (3 * k)
    return IdentityCirc.from_python({"instrs": instrs, "perm": {"raw": raw}}).verify_report()


def run(args: argparse.Namespace) -> int:
    from .. import IdentityProver

    circ = parse_identity(args.identity)
    verdict = exact_verdict(circ)
    if verdict["outcome"] == "refuted":
        raise UsageError(f"{args.identity!r} is not an identity circuit (refuted by the exact check)")
    try:
        identity = circ.rotate_representative()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:  # noqa: BLE001 - the identity check fails with a fatal error
        raise UsageError(f"{args.identity!r} is not an identity circuit (it differs from the identity "
                         "on a random state)") from None
    if len(identity) >= MAX_PROVABLE:
        # Rewriting cuts pieces out of the identity along selections of at most this length.
        raise UsageError(f"the identity has {len(identity)} instructions once simplified; the prover rewrites "
                         f"identities of at most {MAX_PROVABLE - 1}")
    try:
        loaded = IdentityProver.from_postcard(args.prover_file)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # noqa: BLE001 - also a fatal error: an unknown gate name
        raise FileError(f"cannot read {args.prover_file}: {e}") from None
    # The search's lines are progress, not results: standard error shows them
    # and standard output keeps the answer and the proof alone.
    with stdout_silenced(True) if args.quiet else redirect_output(2, stderr=False):
        if args.proof:
            proof = loaded.export_proof(identity, args.additional_size, args.count_limit)
            derivable = proof is not None
        else:
            derivable = loaded.prove_identity(identity, args.additional_size, args.count_limit) is None
    print("derivable" if derivable else "not derivable within the limits")
    if derivable and args.proof:
        print(str(proof), end="")
    return 0 if derivable else 1


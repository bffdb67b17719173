"""`larkspan check`: re-check a saved collection on a fresh random state, or
prove every class of it (--exact)."""

from __future__ import annotations

import argparse

from .files import load

TYPE_CHECKING = False  # typing.TYPE_CHECKING without importing typing at start-up
if TYPE_CHECKING:
    from typing import Any


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    check_parser = commands.add_parser(
        "check", help="re-check a saved collection on a fresh random state, or prove it (--exact)",
        description="Run every circuit of every class on one fresh random state and print the classes "
        "whose circuits disagree. With --exact, prove every class "
        "instead: each member equals the first up to a global phase, decided exactly for built-in gates, "
        "exactly for every angle for symbolic gates (a refuted class names input values where it fails) and "
        "with rigorous error bounds (to within 2^-24) for gates registered from matrices; every refuted "
        "class is printed. A Quartz ECC JSON file is checked as it is read: each key is a class whose circuits "
        "must agree without permutations. Exit status 0 when every class holds, 1 when some fail, 2 on errors.")
    check_parser.add_argument("file", metavar="FILE",
                              help="a compact binary collection file, or a Quartz ECC JSON file (told apart by "
                              "the contents)")
    check_parser.add_argument("--exact", action="store_true",
                              help="prove every class exactly instead of testing one random state")
    # Status 1 is the answer "some classes fail": errors report 2.
    check_parser.set_defaults(run=run, error_status=2)


def print_verdicts(report: dict[str, Any]) -> None:
    """Every refuted and undecided class of a verify_report, one block each."""
    witnesses = dict(report.get("witnesses", ()))
    for index, member, ecc in report["refuted"]:
        at = ""
        if index in witnesses:
            at = " at " + ", ".join(f"p{k}={v:.10g}" for k, v in enumerate(witnesses[index]))
        print(f"class {index}: member {member} differs from member 0{at} (refuted exactly)")
        print(ecc)
    for index, reason in report["undecided"]:
        print(f"class {index}: undecided: {reason}")


def summary(report: dict[str, Any], total: int) -> str:
    """'N classes: A proven exactly, B verified only to within ε, C refuted[, D undecided]'."""
    within = len(report["within"])
    text = f"{total} classes: {report['exact']} proven exactly, "
    text += f"{within} verified only to within {report['epsilon']:.3g}" if within else "0 verified only numerically"
    text += f", {len(report['refuted'])} refuted"
    if report["undecided"]:
        text += f", {len(report['undecided'])} undecided"
    return text


def run(args: argparse.Namespace) -> int:
    eccs = load(args.file)
    if args.exact:
        report = eccs.verify_report()
        print_verdicts(report)
        print(summary(report, len(eccs)))
        return 1 if report["refuted"] else 0
    failing = eccs.check()
    for ecc in failing:
        print(ecc)
    print(f"{len(eccs)} classes checked on a fresh random state, {len(failing)} failing")
    return 1 if failing else 0

"""`larkspan check`: re-check a saved collection on a fresh random state, or
prove every class of it (--exact)."""

from __future__ import annotations

from .files import load


def add_parser(commands) -> None:
    check_parser = commands.add_parser(
        "check", help="re-check a saved collection on a fresh random state, or prove it (--exact)",
        description="Run every circuit of every class on one fresh random state and print the classes "
        "whose circuits disagree; the exit status is 1 if there are any. With --exact, prove every class "
        "instead: each member equals the first up to a global phase, decided exactly for built-in gates and "
        "with rigorous error bounds (to within 2^-24) for gates registered from matrices; every refuted "
        "class is printed and the exit status is 1 if there is one. A Quartz ECC JSON file is checked as it "
        "is read: each key is a class whose circuits must agree without permutations.")
    check_parser.add_argument("file", metavar="FILE",
                              help="a compact binary collection file, or a Quartz ECC JSON file (told apart by "
                              "the contents)")
    check_parser.add_argument("--exact", action="store_true",
                              help="prove every class exactly instead of testing one random state")
    check_parser.set_defaults(run=run)


def print_verdicts(report) -> None:
    """Every refuted and undecided class of a verify_report, one block each."""
    for index, member, ecc in report["refuted"]:
        print(f"class {index}: member {member} differs from member 0 (refuted exactly)")
        print(ecc)
    for index, reason in report["undecided"]:
        print(f"class {index}: undecided: {reason}")


def summary(report, total: int) -> str:
    """'N classes: A proven exactly, B verified only to within ε, C refuted[, D undecided]'."""
    within = len(report["within"])
    text = f"{total} classes: {report['exact']} proven exactly, "
    text += f"{within} verified only to within {report['epsilon']:.3g}" if within else "0 verified only numerically"
    text += f", {len(report['refuted'])} refuted"
    if report["undecided"]:
        text += f", {len(report['undecided'])} undecided"
    return text


def run(args) -> int:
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

"""`larkspan check`: re-check a saved collection on a fresh random state."""

from __future__ import annotations

from .files import load


def add_parser(commands) -> None:
    check_parser = commands.add_parser(
        "check", help="re-check a saved collection on a fresh random state",
        description="Run every circuit of every class on one fresh random state and print the classes "
        "whose circuits disagree; the exit status is 1 if there are any.")
    check_parser.add_argument("file", metavar="FILE", help="a compact binary collection file")
    check_parser.set_defaults(run=run)


def run(args) -> int:
    eccs = load(args.file)
    failing = eccs.check()
    for ecc in failing:
        print(ecc)
    print(f"{len(eccs)} classes checked on a fresh random state, {len(failing)} failing")
    return 1 if failing else 0


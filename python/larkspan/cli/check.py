"""`larkspan check`: re-check a saved collection on a fresh random state."""

from __future__ import annotations

import argparse

from .files import load


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    check_parser = commands.add_parser(
        "check", help="re-check a saved collection on a fresh random state",
        description="Run every circuit of every class on one fresh random state and print the classes "
        "whose circuits disagree. Exit status 0 when all agree, 1 when some fail, 2 on errors.")
    check_parser.add_argument("file", metavar="FILE", help="a compact binary collection file")
    # Status 1 is the answer "some classes fail": errors report 2.
    check_parser.set_defaults(run=run, error_status=2)


def run(args: argparse.Namespace) -> int:
    eccs = load(args.file)
    failing = eccs.check()
    for ecc in failing:
        print(ecc)
    print(f"{len(eccs)} classes checked on a fresh random state, {len(failing)} failing")
    return 1 if failing else 0


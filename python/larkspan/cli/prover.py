"""`larkspan prover`: build the identity prover of a saved collection."""

from __future__ import annotations

import argparse

import os
import time

from .common import FileError, stderr_silenced
from .files import check_writable, load


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    p = commands.add_parser(
        "prover", help="build the identity prover of a saved collection",
        description="Turn every class of a collection saved by generate -o into rewriting rules and "
        "identities, derive each identity from the smaller ones or keep it as an assumption, and save "
        "the prover for `larkspan prove`. Progress goes to standard error; while one identity takes long, "
        "its bar shows the states its search has visited. Exit status 0 when saved, 2 on errors.")
    p.add_argument("eccs_file", metavar="ECCS_FILE", help="a compact binary collection file")
    p.add_argument("-o", "--output", metavar="PROVER_FILE", required=True,
                   help="the prover file to write (replaced only once complete)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress lines and bars")
    p.set_defaults(run=run, error_status=2)


def run(args: argparse.Namespace) -> int:
    from .. import IdentityProver

    check_writable(args.output)
    eccs = load(args.eccs_file)
    start = time.perf_counter()
    with stderr_silenced(args.quiet):
        built = IdentityProver.build_from_eccs(eccs)
    seconds = time.perf_counter() - start
    try:
        built.dump_postcard(args.output)
    except (OSError, ValueError) as e:
        raise FileError(f"cannot write {args.output}: {e}") from None
    assumptions, _, keys, circuits = built._counts()
    # The identities the build added: those not kept as assumptions were derived.
    identities = {identity for identity, _, _ in eccs.to_identity_circuits()}
    derived = len(identities - set(built.get_assumed()))
    print(f"{keys} rule keys with {circuits} rewrites, {len(identities)} identities: {derived} proved, "
          f"{assumptions} kept as assumptions, {seconds:.2f} s")
    print(f"saved the prover to {args.output} ({os.path.getsize(args.output)} bytes)")
    return 0


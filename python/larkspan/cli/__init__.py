"""Command line of larkspan.

    larkspan generate [--qubits N] [--gates h,cx,t] [--max-size N] [--seed N] [--naive] [--show]
                      [--quiet | --verbose] [-o FILE [--format json|postcard] [--only-multi]]
                      [--ray [ADDRESS] [--shards N]]
    larkspan info FILE [--show K]
    larkspan check FILE
    larkspan convert IN OUT [--format json|postcard|qasm] [--only-multi]
    larkspan prover ECCS_FILE -o PROVER_FILE [--quiet]
    larkspan prove PROVER_FILE IDENTITY [--proof] [--additional-size N] [--count-limit N] [--quiet]
    larkspan optimize IN.qasm (-e ECCS_FILE ... | --gates h,x,cx,t,tdg [--qubits N] [--max-size N]) -o OUT.qasm
                      [--cost gates|t|cx] [--time SECONDS] [--seed N] [--threads N] [--rounds N] [--verify] [--quiet]

`generate` enumerates every circuit over the gate set (adjoints added) up to
the given size, files them into equivalent-circuit classes, ends with a
one-line summary that names the seed of the run's evaluator (the same seed
repeats the run exactly) and, with -o, saves the collection. With --ray the
search runs on a Ray cluster (a local Ray instance without ADDRESS), its
classes spread over --shards actors, with the same result as the run on
this machine. On a terminal
the search shows one live bar per size level on standard error; --verbose
prints the search's own progress lines instead, and with the output
redirected only the summary is printed. Collections are saved in the compact
binary format (read back by `info`, `check`, `convert` and
`ECCs.from_postcard`) or, for FILE ending in .json, exported as Quartz ECC
JSON that Quartz's tools load (read back by the same commands and
`ECCs.from_quartz`), or, for FILE ending in .qasm, written as OpenQASM 2 programs through
Qiskit (the extra larkspan[qiskit]). `prover` builds the rule-based identity
prover from a saved collection and saves it; `prove` asks a saved prover whether an identity, written as
instructions in their display form ("h(0) cx(0, 1) ..."), is derivable.
`optimize` rewrites an OpenQASM 2 circuit with the classes' rules. Each
subcommand lives in a module of its own, named after it (its parser builder
`add_parser` and its runner `run`), imported only when it runs or when the
help lists them all; what they share is in `common` and `files`.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import os
import sys
from collections.abc import Sequence

from . import common, files  # noqa: F401 - what every command uses, reachable as cli.common and cli.files
from .common import PROG, FileError, UsageError, _Parser, print_error

# Each command is the module of its name in this package, in the order
# `larkspan --help` lists them.
COMMANDS = ("generate", "info", "check", "convert", "prover", "prove", "optimize")


def build_parser(only: str | None = None) -> argparse.ArgumentParser:
    """The whole command line, or with `only` the parser of that command
    alone: a run needs no other command's module or options, and building
    them all costs more than a tiny run itself."""
    from .. import __version__

    parser = _Parser(prog=PROG, description="Equivalent-circuit classes of small quantum circuits.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    for name in COMMANDS:
        if only is None or name == only:
            importlib.import_module(f"{__name__}.{name}").add_parser(commands)
    return parser


def _chosen_command(argv: Sequence[str]) -> str | None:
    """The command a command line runs, when it plainly names one first."""
    return argv[0] if argv and argv[0] in COMMANDS else None


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (default: the process's arguments); returns the exit status."""
    args = None
    try:
        argv = list(sys.argv[1:] if argv is None else argv)
        args = build_parser(_chosen_command(argv)).parse_args(argv)
        status: int = args.run(args)
        return status
    except UsageError as e:
        print_error(e)
        return 2
    except FileError as e:
        print_error(e)
        return _error_status(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); silence the final flush too.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        return 1
    except (SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # noqa: BLE001 - native fatal errors derive from BaseException
        print_error(e)
        return _error_status(args)


def _error_status(args: argparse.Namespace | None) -> int:
    # Commands whose status 1 is an answer (prove: "not derivable") report
    # errors with 2.
    status: int = getattr(args, "error_status", 1)
    return status


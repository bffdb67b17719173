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
subcommand lives in a module of its own (its parser builder `add_parser`
and its runner `run`); what they share is in `common` and `files`.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys

from . import check, convert, generate, info, optimize, prove, prover
from .common import PROG, FileError, UsageError, _Parser, print_error

# In the order `larkspan --help` lists them.
COMMANDS = (generate, info, check, convert, prover, prove, optimize)


def build_parser() -> argparse.ArgumentParser:
    from .. import __version__

    parser = _Parser(prog=PROG, description="Equivalent-circuit classes of small quantum circuits.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    for command in COMMANDS:
        command.add_parser(commands)
    return parser


def main(argv=None) -> int:
    args = None
    try:
        args = build_parser().parse_args(argv)
        return args.run(args)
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


def _error_status(args) -> int:
    # Commands whose status 1 is an answer (prove: "not derivable") report
    # errors with 2.
    return getattr(args, "error_status", 1)


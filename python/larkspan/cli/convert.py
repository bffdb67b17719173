"""`larkspan convert`: write a saved collection in another format."""

from __future__ import annotations

import argparse

from .files import (
    add_output_options,
    check_quartz_options,
    check_writable,
    describe_save,
    load,
    need_qiskit,
    output_format,
    save,
)


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    conv = commands.add_parser(
        "convert", help="convert a saved collection to Quartz JSON or OpenQASM 2 (or rewrite it)",
        description="Read a compact binary collection (or a Quartz ECC JSON file, ours or Quartz's) and "
        "write it as Quartz ECC JSON (OUT ending in .json, or --format json), as OpenQASM 2 (OUT ending in "
        ".qasm, or --format qasm: one program per member, a comment line per class; needs Qiskit) or in "
        "the compact binary format. Quartz JSON holds only what Quartz can load: no single-member "
        "classes, one class per key, swap gates only with --quartz-swaps or when the circuits use swap; "
        "read back, every key is a class whose members carry no permutation. OpenQASM cannot be read "
        "back.")
    conv.add_argument("input", metavar="IN", help="a compact binary collection file, or a Quartz ECC JSON file (told apart by the contents)")
    conv.add_argument("output", metavar="OUT", help="the file to write")
    add_output_options(conv, "OUT")
    conv.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    fmt = output_format(args.output, args.format)
    need_qiskit(fmt)
    check_quartz_options(args, fmt)
    check_writable(args.output)
    eccs = load(args.input)
    if args.only_multi:
        eccs = eccs.filter_single()
    # The gate set is not stored: swap gates are kept when the circuits use them.
    counts = save(eccs, args.output, fmt, swaps=True if args.quartz_swaps else None,
                  names_as_is=args.quartz_names_as_is)
    print(describe_save(eccs, args.output, fmt, counts))
    return 0


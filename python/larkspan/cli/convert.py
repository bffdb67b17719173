"""`larkspan convert`: write a saved collection in another format."""

from __future__ import annotations

from .files import add_output_options, check_writable, describe_save, load, need_qiskit, output_format, save


def add_parser(commands) -> None:
    conv = commands.add_parser(
        "convert", help="convert a saved collection to Quartz JSON or OpenQASM 2 (or rewrite it)",
        description="Read a compact binary collection and write it as Quartz ECC JSON (OUT ending in "
        ".json, or --format json), as OpenQASM 2 (OUT ending in .qasm, or --format qasm: one program "
        "per member, a comment line per class; needs Qiskit) or again in the compact binary format. "
        "Neither Quartz JSON nor OpenQASM can be converted back: they write permutations as swap gates, "
        "and Quartz JSON leaves out single-member classes.")
    conv.add_argument("input", metavar="IN", help="a compact binary collection file")
    conv.add_argument("output", metavar="OUT", help="the file to write")
    add_output_options(conv, "OUT")
    conv.set_defaults(run=run)


def run(args) -> int:
    fmt = output_format(args.output, args.format)
    need_qiskit(fmt)
    check_writable(args.output)
    eccs = load(args.input)
    if args.only_multi:
        eccs = eccs.filter_single()
    save(eccs, args.output, fmt)
    print(describe_save(eccs, args.output, fmt))
    return 0


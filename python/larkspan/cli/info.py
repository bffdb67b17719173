"""`larkspan info`: summarise a saved collection and draw its classes."""

from __future__ import annotations

import argparse

from ..larkspan import ECCs

from .common import QISKIT_MISSING, non_negative
from . import files
from .files import load


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    info_parser = commands.add_parser(
        "info", help="summarise a saved collection",
        description="Print the qubit count, the numbers of classes and members, the largest class and "
        "the class counts by the length of their first member, for a file saved by generate -o. With "
        "--show K, also draw the first K classes with more than one member: member by member, side by "
        "side, as Qiskit text drawings when Qiskit is installed, as instruction lines otherwise.")
    info_parser.add_argument("file", metavar="FILE", help="a compact binary collection file, or a Quartz ECC JSON file (told apart by the contents)")
    info_parser.add_argument("--show", type=non_negative, default=0, metavar="K",
                             help="draw the first K classes with more than one member")
    info_parser.set_defaults(run=run)


def _class_summary(eccs: ECCs) -> tuple[list[int], list[int]]:
    """(members per class, length of the first member per class), in class order."""
    sizes, lengths = [], []
    for ecc in eccs:
        circuits = ecc.circuits()  # the first member carries no swaps
        sizes.append(len(circuits))
        lengths.append(len(circuits[0]) if circuits else 0)
    return sizes, lengths


def run(args: argparse.Namespace) -> int:
    eccs = load(args.file)
    sizes, lengths = _class_summary(eccs)
    print(f"file: {args.file}")
    print(f"qubits: {eccs.nqubits}")
    multi = sum(1 for k in sizes if k >= 2)
    print(f"classes: {len(sizes)} ({multi} with >= 2 members)")
    print(f"members: {sum(sizes)}")
    if sizes:
        largest = max(range(len(sizes)), key=lambda i: sizes[i])
        print(f"largest class: {sizes[largest]} members (class {largest}, first member of "
              f"{lengths[largest]} instructions)")
        print("classes by length of their first member:")
        print(f"  {'length':>6}  {'classes':>8}  {'members':>8}")
        by_length: dict[int, tuple[int, int]] = {}
        for k, n in zip(sizes, lengths):
            count, members = by_length.get(n, (0, 0))
            by_length[n] = (count + 1, members + k)
        for n in sorted(by_length):
            count, members = by_length[n]
            print(f"  {n:>6}  {count:>8}  {members:>8}")
    if args.show:
        _show_classes(eccs, args.show)
    return 0


def _show_classes(eccs: ECCs, limit: int) -> None:
    """The first `limit` classes with more than one member, each member a
    Qiskit text drawing (instruction lines without Qiskit)."""
    import shutil

    qiskit = files.qiskit_module()
    width = shutil.get_terminal_size((100, 24)).columns
    shown = 0
    for k, ecc in enumerate(eccs):
        if shown == limit:
            break
        circuits = ecc.circuits()
        if len(circuits) < 2:
            continue
        shown += 1
        print()
        print(f"class {k}: {len(circuits)} members")
        if qiskit is None:
            for c in circuits:
                print("  " + (" ".join(str(i) for i in c) or "(empty)"))
            continue
        drawings = [str(qiskit.to_qiskit(c, eccs.nqubits).draw(output="text", fold=-1)).splitlines()
                    for c in circuits]
        for line in _side_by_side(drawings, width):
            print(line.rstrip())
    if qiskit is None and shown:
        print(f"\n(install Qiskit for circuit drawings: {QISKIT_MISSING.split(': ', 1)[1]})")


def _side_by_side(drawings: list[list[str]], width: int) -> list[str]:
    """Lines that place the drawings next to each other, an "=" between two
    members on the middle row, in as many rows as the terminal width needs."""
    rows: list[list[tuple[list[str], int]]] = []
    row: list[tuple[list[str], int]] = []
    used = 0
    for d in drawings:
        while d and not d[-1].strip():
            d = d[:-1]
        w = max((len(line) for line in d), default=0)
        if row and used + 5 + w > width:
            rows.append(row)
            row, used = [], 0
        row.append((d, w))
        used += w + (5 if len(row) > 1 else 0)
    if row:
        rows.append(row)
    out = []
    for r, row in enumerate(rows):
        if r:
            out.append("")
        height = max(len(d) for d, _ in row)
        middle = (height - 1) // 2
        for y in range(height):
            cells = [(d[y] if y < len(d) else "").ljust(w) for d, w in row]
            sep = "  =  " if y == middle else "     "
            line = cells[0]
            for cell in cells[1:]:
                line += sep + cell
            if r and y == middle:
                line = "=  " + line  # a continued row still reads as one chain of equalities
            elif r:
                line = "   " + line
            out.append(line)
    return out


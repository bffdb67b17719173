"""The optimiser on the standard arithmetic benchmark circuits (Clifford+T:
h, x, cx, t, tdg), with Qiskit's level-3 transpiler side by side.

Run: PYTHONPATH=build-dev/pkg python3 benchmarks/bench_optimize.py
         [--benchmarks DIR] [--times 10,60] [--max-size 4] [--threads 2] [--seed 1] [--only tof_3,...]

Classes: every circuit of 3 qubits over h, x, cx, t, tdg up to --max-size
gates, from a seeded evaluator (the same classes every run). Each circuit is
optimised once per time budget with cost "gates" on --threads threads, and
every result is checked against its input (whole unitaries up to 12 qubits,
random states up to 20, and beyond only with --verify-wide; "-" marks an
unchecked one). Columns: gates and T gates before and after, the
time to the best result, rewrites per second, and Qiskit's
transpile(..., basis_gates=[h, x, cx, t, tdg], optimization_level=3) result
and time. The load average is printed first: wall times are shared with
whatever else the machine runs.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BASIS = ["h", "x", "cx", "t", "tdg"]
# What the best superoptimisers reach on the 5-qubit circuits.
GOALS = {"tof_3": 35, "barenco_tof_3": 46, "mod5_4": 52}


def default_dir():
    for root in (os.path.join(HERE, "..", "..", "shared"), os.path.join(HERE, "..", "..", "..", "shared"),
                 "/work/shared"):
        path = os.path.join(root, "benchmarks", "clifford_t")
        if os.path.isdir(path):
            return os.path.normpath(path)
    return None


def counts(qc):
    ops = qc.count_ops()
    return qc.size(), ops.get("t", 0) + ops.get("tdg", 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--benchmarks", default=default_dir(), help="folder of the clifford_t circuits")
    ap.add_argument("--times", default="10,60", help="time budgets in seconds, comma separated")
    ap.add_argument("--max-size", type=int, default=4)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default=None, help="circuit names, comma separated")
    ap.add_argument("--scaling", action="store_true",
                    help="instead: rewrites per second on 1, 4, 16 and 40 copies of adder_8 side by side "
                    "(24 to 960 qubits, 900 to 36000 gates), 5 s each")
    ap.add_argument("--verify-wide", action="store_true",
                    help="also check circuits beyond 20 qubits (one random state of 2^n amplitudes: "
                    "minutes and gigabytes for adder_8)")
    args = ap.parse_args()
    if not args.benchmarks:
        sys.exit("no benchmark folder found; give --benchmarks DIR")

    import qiskit

    from larkspan import Evaluator, Gate, RawECCs
    from larkspan.optimizer import optimize_with_stats, read_qasm, verify

    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}, {os.cpu_count()} cores")
    start = time.perf_counter()
    raw, _ = RawECCs.generate(Evaluator.from_seed(3, 7), [Gate.from_name(g) for g in BASIS], args.max_size)
    eccs = raw.simplify()
    print(f"classes: 3 qubits, up to {args.max_size} gates over {','.join(BASIS)}: {len(eccs)} classes "
          f"in {time.perf_counter() - start:.2f} s")
    if args.scaling:
        return scaling(args, eccs)
    names = sorted(f[:-5] for f in os.listdir(args.benchmarks) if f.endswith(".qasm"))
    if args.only:
        names = [n for n in names if n in args.only.split(",")]
    names.sort(key=lambda n: read_qasm(os.path.join(args.benchmarks, n + ".qasm")).size())
    budgets = [float(t) for t in args.times.split(",")]

    head = f"{'circuit':<14} {'qb':>3} {'gates':>6} {'T':>4} | {'qiskit':>6} {'T':>4} {'s':>6}"
    for t in budgets:
        head += f" | {f'{t:g} s':>5} {'T':>4} {'best@':>6} {'rw/s':>9} {'ok':>2}"
    print(head)
    rows = []
    for name in names:
        qc = read_qasm(os.path.join(args.benchmarks, name + ".qasm"))
        g0, t0 = counts(qc)
        t = time.perf_counter()
        qk = qiskit.transpile(qc, basis_gates=BASIS, optimization_level=3, seed_transpiler=args.seed)
        qk_s = time.perf_counter() - t
        gq, tq = counts(qk)
        line = f"{name:<14} {qc.num_qubits:>3} {g0:>6} {t0:>4} | {gq:>6} {tq:>4} {qk_s:>6.2f}"
        results = []
        for budget in budgets:
            out, st = optimize_with_stats(qc, [eccs], time_limit=budget, seed=args.seed, threads=args.threads)
            g1, t1 = counts(out)
            ok = verify(qc, out, seed=args.seed) if qc.num_qubits <= 20 or args.verify_wide else None
            rate = st.rewrites / st.seconds if st.seconds else 0
            line += f" | {g1:>5} {t1:>4} {st.best_seconds:>6.2f} {rate:>9,.0f} {'-' if ok is None else 'y' if ok else 'NO':>2}"
            results.append((g1, ok))
        print(line, flush=True)
        rows.append((name, g0, gq, results))

    print()
    for k, budget in enumerate(budgets):
        beat = sum(r[3][k][0] < r[2] for r in rows)
        print(f"{budget:g} s: fewer gates than Qiskit level 3 on {beat} of {len(rows)} circuits; "
              f"all checked ones equal to their inputs: {all(r[3][k][1] is not False for r in rows)}")
        for name, g0, _, results in rows:
            if name in GOALS:
                print(f"  {name}: {g0} -> {results[k][0]} (goal {GOALS[name]})")
        big = [(n, 1 - r[k][0] / g0) for n, g0, _, r in rows if n not in GOALS]
        if big:
            print("  reduction on the larger circuits: " + ", ".join(f"{n} {100 * x:.0f}%" for n, x in big))
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


def scaling(args, eccs):
    """How the cost of a move grows with the circuit: k copies of adder_8
    on disjoint qubits, the same rules, the same budget."""
    import qiskit

    from larkspan.optimizer import optimize_with_stats, read_qasm
    one = read_qasm(os.path.join(args.benchmarks, "adder_8.qasm"))
    print(f"{'copies':>6} {'qubits':>6} {'gates':>6} | {'after':>6} {'moves/s':>9} {'rw/s':>9}")
    for k in (1, 4, 16, 40):
        qc = qiskit.QuantumCircuit(one.num_qubits * k)
        for c in range(k):
            qc.compose(one, qubits=list(range(c * one.num_qubits, (c + 1) * one.num_qubits)), inplace=True)
        out, st = optimize_with_stats(qc, [eccs], time_limit=5, seed=args.seed, threads=args.threads)
        # Every round is 256 moves of each chain; the greedy pass comes first.
        moves = st.rounds * 256 * args.threads / st.seconds if st.seconds else 0
        rate = st.rewrites / st.seconds if st.seconds else 0
        print(f"{k:>6} {qc.num_qubits:>6} {qc.size():>6} | {out.size():>6} {moves:>9,.0f} {rate:>9,.0f}",
              flush=True)
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()

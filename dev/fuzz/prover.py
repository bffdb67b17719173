"""IdentityProver and Proof: builds from pool collections, the searches and
rule applications with hostile identities and limits, proof export checked
as a DAG against NumPy, prover files (round trips, hostile paths, mutated
contents), Proof values built from hostile data."""
import graphlib
import os

import larkspan as L

from .calls import Call, call_with, compare
from .circ import CMP, is_identity, order_key
from .files import load, names_unique, save
from .hostile import hostile_int
from .identity_circ import identity

PROBES = {"IdentityProver": lambda p: p.get_assumed(), "Proof": repr}
FATAL = [r"Failed to export proof for proved identity$", r"Hash collision detected in HashTable64$",
         r"assertion failed: ", r"Permutation length must be greater than the max qubit index\.$",
         r"Permutation length must be less than or equal to 8$", r"Index out of bounds$",
         r"index out of bounds: the len is \d+ but the index is \d+", r"Number of qubit arguments",
         r"Qubit arguments must be unique$", r"Qubit index \d+ out of range", r"rotate_representative: ",
         r"proof tracker: no entry", r"no entry found for key$", r"range start index",
         # a goal that is no identity, refused by the exact check on the way in
         r"IdentityCirc: circuit is not identity Identity \{ .* \} \(refuted by the exact check\)$"]
SAMPLES = [(3, lambda ctx: prover(ctx)), (2, lambda ctx: ctx.pick(ctx.proofs))]
# Only a prover that exists already: a build inside a conversion is too deep.
REENTRANT = [lambda ctx: (lambda ps: lambda: ps and ps[0].get_assumed())(ctx.provers)]
PARAMS = ["identity", "additional_size", "count_limit", "eccs", "filepath", "data"]


def prover(ctx):
    """A pool prover, built on first use from the smallest pool collection.
    Provers built here and given only trusted identities (built_provers)
    hold only identities."""
    if not ctx.provers:
        ctx.provers = [L.IdentityProver.build_from_eccs(min(ctx.eccss, key=len))]
        ctx.built_provers = list(ctx.provers)
    return ctx.pick(ctx.provers)


def goal(ctx, longest):
    """(identity, additional_size, count_limit) for a search, all small or
    one hostile (the others then small enough to keep the search short); None
    for an identity longer than `longest`."""
    rng = ctx.rng
    ident = identity(ctx) if rng.random() < 0.9 else ctx.any_obj()
    length = len(ident) if isinstance(ident, L.IdentityCirc) else 0
    if length > longest:
        return None
    r = rng.random()
    if r < 0.8:
        return ident, rng.randrange(4), rng.randrange(200)
    if r < 0.9:
        return ident, hostile_int(ctx), rng.randrange(30)
    return ident, rng.randrange(2) if length <= 8 else 0, hostile_int(ctx)


def call(ctx, p, name, values):
    # A goal that may be no identity may leave false rules or results behind.
    if not ctx.trusted(values[0]):
        ctx.built_provers[:] = [b for b in ctx.built_provers if b is not p]
    # Not checked as mutating: a failed add_identity keeps what its nested,
    # completed additions of shorter identities added.
    return call_with(ctx, f"IdentityProver.{name}()", getattr(p, name), PARAMS, values, receiver=p)


def build(ctx):
    e = ctx.pick(ctx.eccss) if ctx.rng.random() < 0.9 else ctx.any_obj()
    if isinstance(e, L.ECCs) and len(e) > 400:
        return  # builds of large collections take seconds
    prover(ctx)
    ok, p, _, _ = call_with(ctx, "IdentityProver.build_from_eccs()", L.IdentityProver.build_from_eccs, ["eccs"], [e])
    if ok:
        ctx.keep(ctx.provers, p, 6)
        ctx.keep(ctx.built_provers, p, 6)


def check_proof(ctx, p, goal, proof, desc):
    """Entry 0 the goal, indices in range, leaves assumptions or the empty
    identity, no cycles, every entry an identity (NumPy)."""
    raw = proof.raw
    assumed = set(p.get_assumed())
    bad = raw[0][0] != goal
    for idc, deps in raw:
        if deps is None:
            bad |= idc not in assumed and len(idc) > 0
        else:
            bad |= not all(0 <= d < len(raw) for d in deps)
    try:
        if not bad:
            tuple(graphlib.TopologicalSorter({k: deps or () for k, (_, deps) in enumerate(raw)}).static_order())
    except graphlib.CycleError:
        bad = True
    if bad:
        ctx.finding("malformed proof", f"{desc}: {proof}")
    # Only identities of a prover built here are known to hold.
    if any(p is b for b in ctx.built_provers):
        for idc, _ in raw[:4]:
            if idc.nqubits() <= 4 and not is_identity(idc):
                ctx.finding("proof entry is no identity", f"{desc}: {idc}")


def query(ctx):
    p, values = prover(ctx), goal(ctx, 16)
    if values is None:
        return
    name = ctx.pick(["prove_identity", "prove_identity_with_visited", "export_proof", "par_apply_rules",
                     "_transition_pairs"])
    ident = values[0]
    ok, res, desc, _ = call(ctx, p, name, values[:2] if name in ("par_apply_rules", "_transition_pairs") else values)
    if not ok or ctx.threads:
        return
    if name == "export_proof" and res is not None:
        ctx.keep(ctx.proofs, res, 20)
        check_proof(ctx, p, ident, res, desc)
    if name == "prove_identity_with_visited" and res[0] is None and len(ident) == 0 and res[1] != {ident}:
        ctx.finding("the empty identity", desc)


def add(ctx):
    p, values = prover(ctx), goal(ctx, 12)
    if values is None:
        return
    before = p.get_assumed()
    ok, _, desc, _ = call(ctx, p, ctx.pick(["add_identity", "add_identity_search"]), values)
    if ok and not ctx.threads:
        after = p.get_assumed()
        # At most one identity is assumed per call: the searched one or a shorter one found on the way.
        if after[:len(before)] != before or len(after) > len(before) + 1:
            ctx.finding("assumptions changed by more than one append", desc)


READER = "IdentityProver.from_postcard()"


def use_loaded(ctx, p):
    """Every member on a prover the reader accepted: none may end in a fatal
    error. Generous limits: a count limit the proof export exceeds is a fatal
    error of its own."""
    def member(name, *args):
        return Call(ctx, f"IdentityProver.{name}()", PARAMS, receiver=p, read_from=READER)(getattr(p, name), *args)
    member("get_assumed")
    member("_counts")
    for ident in p.get_assumed()[:3]:
        if len(ident) > 12:
            continue
        for name in ("prove_identity", "prove_identity_with_visited", "export_proof"):
            member(name, ident, 1, 10 ** 6)
        member("par_apply_rules", ident, 1)
        member("_transition_pairs", ident, 1)
    member("dump_postcard", os.path.join(ctx.folder, "loaded.prover"))


def files(ctx):
    p = prover(ctx)
    if ctx.rng.random() < 0.5:
        ok, loaded = load(ctx, READER, L.IdentityProver.from_postcard, ctx.provers, 6)
        if ok and not ctx.threads:
            use_loaded(ctx, loaded)
        return

    def read_back(path):
        if not any(p is b for b in ctx.built_provers) or not names_unique(ctx.user_gates):
            # Identities given from Python may be anything, and a user gate that shares its
            # name with another gate is read back as that one: the reader may refuse either.
            try:
                L.IdentityProver.from_postcard(path)
            except ValueError as e:
                if not str(e).startswith("Failed to read postcard data: "):
                    ctx.finding("prover file refused without the reader's message", f"{path}: {e}")
            return
        back = L.IdentityProver.from_postcard(path)
        again = path + ".again"
        back.dump_postcard(again)
        with open(path, "rb") as f, open(again, "rb") as g:
            if f.read() != g.read():
                ctx.finding("prover file not byte-identical after a round trip", path)
        os.unlink(again)
        if back.get_assumed() != p.get_assumed() or back._counts() != p._counts():
            ctx.finding("prover file round trip", f"{path}: {p._counts()} {back._counts()} "
                        f"{p.get_assumed()[:3]} {back.get_assumed()[:3]}")
    save(ctx, "IdentityProver", p, "dump_postcard", read_back)


def proof_data(ctx):
    rng = ctx.rng
    entries = []
    for _ in range(rng.randrange(4)):
        ident = identity(ctx) if rng.random() < 0.8 else ctx.any_obj()
        deps = rng.choice([None, (rng.randrange(5), rng.randrange(5)), (hostile_int(ctx), 0), [1, 2], (1,), "ab"])
        entries.append((ident, deps) if rng.random() < 0.9 else [ident, deps, 3])
    return entries if rng.random() < 0.9 else ctx.any_obj()


def proof_key(pr):
    """Proofs order as their entry lists: by identity, then by dependency, absent first."""
    keys = [(order_key(idc.inner), (0,) if deps is None else (1, *deps)) for idc, deps in pr.raw]
    return None if any(k is None for k, _ in keys) else keys


def proofs(ctx):
    ok, pr, desc, _ = call_with(ctx, "Proof.__new__()", L.Proof, ["data"], [proof_data(ctx)])
    if not ok:
        return
    ctx.keep(ctx.proofs, pr, 20)
    ok, raw, _ = Call(ctx, "Proof.raw", [], receiver=pr, op=True)(lambda: pr.raw)
    if ok and not ctx.threads:
        lines = str(pr).splitlines()
        want = [f"{i}: {x} <- " + ("ASSUME" if d is None else f"{d[0]}, {d[1]}") for i, (x, d) in enumerate(raw)]
        if lines != want or repr(pr) != str(len(raw)) or L.Proof(raw) != pr:
            ctx.finding("Proof text forms", desc)
    compare(ctx, "Proof", pr, ctx.pick(ctx.proofs) if ctx.rng.random() < 0.8 else ctx.any_obj(), CMP + ["str"],
            key=proof_key)


OPS = [(0.3, build), (2.0, query), (0.8, add), (0.8, files), (1.0, proofs)]

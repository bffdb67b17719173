"""IdentityProver and Proof: builds from pool collections, the searches and
rule applications with hostile identities and limits, proof export checked
as a DAG against NumPy, prover files (round trips, hostile paths, mutated
contents), Proof values built from hostile data."""
import os

import larkspan as L
from reference import unitary

from .calls import Call, compare
from .circ import is_identity
from .files import accept_os_error, file_path, mutate_file
from .hostile import hostile_int, kwargs_for
from .identity_circ import identity

PROBES = {"IdentityProver": lambda p: p.get_assumed(), "Proof": repr}
FATAL = [r"Failed to export proof for proved identity$", r"Hash collision detected in HashTable64$",
         r"assertion failed: ", r"Permutation length must be greater than the max qubit index\.$",
         r"Permutation length must be less than or equal to 8$", r"Index out of bounds$",
         r"index out of bounds: the len is \d+ but the index is \d+", r"Number of qubit arguments",
         r"Qubit arguments must be unique$", r"Qubit index \d+ out of range", r"rotate_representative: ",
         r"proof tracker: no entry", r"no entry found for key$", r"range start index"]
SAMPLES = [(3, lambda ctx: prover(ctx)), (2, lambda ctx: proof_value(ctx))]
# Only a prover that exists already: a build inside a conversion is too deep.
REENTRANT = [lambda ctx: (lambda ps: lambda: ps and ps[0].get_assumed())(getattr(ctx, "provers", None))]
PARAMS = ["identity", "additional_size", "count_limit", "eccs", "filepath", "data"]


def prover(ctx):
    """A pool prover, built on first use from the smallest pool collection."""
    if not getattr(ctx, "provers", None):
        ctx.provers = [L.IdentityProver.build_from_eccs(min(ctx.eccss, key=len))]
        ctx.built_provers = list(ctx.provers)  # built here: their identities hold
    return ctx.pick(ctx.provers)


def proof_value(ctx):
    if not getattr(ctx, "proofs", None):
        ctx.proofs = [L.Proof([])]
    return ctx.pick(ctx.proofs)


def limits(ctx, ident):
    """(additional_size, count_limit): small, or one hostile value with the
    other small enough to keep the search short."""
    rng = ctx.rng
    r = rng.random()
    if r < 0.8:
        return rng.randrange(4), rng.randrange(200)
    if r < 0.9:
        return hostile_int(ctx), rng.randrange(30)
    return rng.randrange(2) if len(ident) <= 8 else 0, hostile_int(ctx)


def member(ctx, p, name, accept=None):
    # Not checked as mutating: a failed add_identity keeps what its nested,
    # completed additions of shorter identities added.
    return Call(ctx, f"IdentityProver.{name}()", PARAMS, receiver=p, accept=accept)


def build(ctx):
    e = ctx.pick(ctx.eccss) if ctx.rng.random() < 0.9 else ctx.any_obj()
    if isinstance(e, L.ECCs) and len(e) > 400:
        return  # builds of large collections take seconds
    prover(ctx)
    ok, p, _ = Call(ctx, "IdentityProver.build_from_eccs()", PARAMS)(L.IdentityProver.build_from_eccs, e)
    if ok:
        ctx.keep(ctx.provers, p, 6)
        ctx.keep(ctx.built_provers, p, 6)


def check_proof(ctx, p, goal, proof, desc):
    """Entry 0 the goal, indices in range, leaves assumptions or the empty
    identity, no cycles, every entry an identity (NumPy)."""
    raw = proof.raw
    assumed = set(p.get_assumed())
    state = {}

    def acyclic(v):
        stack = [(v, iter(raw[v][1] or ()))]
        state[v] = 1
        while stack:
            w = next(stack[-1][1], None)
            if w is None:
                state[stack.pop()[0]] = 2
            elif state.get(w) == 1:
                return False
            elif w not in state:
                state[w] = 1
                stack.append((w, iter(raw[w][1] or ())))
        return True

    bad = raw[0][0] != goal
    for idc, deps in raw:
        if deps is None:
            bad |= idc not in assumed and len(idc) > 0
        else:
            bad |= not all(0 <= d < len(raw) for d in deps)
    if bad or not acyclic(0):
        ctx.finding("malformed proof", f"{desc}: {proof}")
    # Only identities of a prover built here are known to hold.
    if any(p is b for b in ctx.built_provers):
        for idc, _ in raw[:4]:
            if idc.nqubits() <= 4 and not is_identity(unitary(idc)):
                ctx.finding("proof entry is no identity", f"{desc}: {idc}")


def query(ctx):
    p = prover(ctx)
    ident = identity(ctx) if ctx.rng.random() < 0.9 else ctx.any_obj()
    if isinstance(ident, L.IdentityCirc) and len(ident) > 16:
        return
    add, limit = limits(ctx, ident if isinstance(ident, L.IdentityCirc) else [])
    name = ctx.pick(["prove_identity", "prove_identity_with_visited", "export_proof", "par_apply_rules",
                     "_transition_pairs"])
    values = [ident, add] if name in ("par_apply_rules", "_transition_pairs") else [ident, add, limit]
    args, kwargs = kwargs_for(ctx, PARAMS[:len(values)], values)
    ok, res, desc = member(ctx, p, name)(getattr(p, name), *args, **kwargs)
    if not ok or ctx.threads:
        return
    if name == "export_proof" and res is not None:
        proof_value(ctx)
        ctx.keep(ctx.proofs, res, 20)
        check_proof(ctx, p, ident, res, desc)
    if name == "prove_identity_with_visited" and res[0] is None and len(ident) == 0 and res[1] != {ident}:
        ctx.finding("the empty identity", desc)


def add(ctx):
    p = prover(ctx)
    ident = identity(ctx) if ctx.rng.random() < 0.9 else ctx.any_obj()
    if isinstance(ident, L.IdentityCirc) and len(ident) > 12:
        return
    add_size, limit = limits(ctx, ident if isinstance(ident, L.IdentityCirc) else [])
    name = ctx.pick(["add_identity", "add_identity_search"])
    before = p.get_assumed()
    ok, res, desc = member(ctx, p, name)(getattr(p, name), ident, add_size, limit)
    if ok and not ctx.threads:
        after = p.get_assumed()
        # At most one identity is assumed per call: the searched one or a shorter one found on the way.
        if after[:len(before)] != before or len(after) > len(before) + 1:
            ctx.finding("assumptions changed by more than one append", desc)


def files(ctx):
    p = prover(ctx)
    path, plain = file_path(ctx)
    if ctx.rng.random() < 0.5:
        ok, _, _ = member(ctx, p, "dump_postcard", accept_os_error)(p.dump_postcard, path)
        if ok and plain and not ctx.threads:
            back = L.IdentityProver.from_postcard(path)
            # Gates travel by name: a user gate that shares its name with an
            # earlier gate is read back as that gate.
            unique = all(hash(L.Gate.from_name(str(g))) == hash(g) for g in ctx.user_gates)
            if unique and (back.get_assumed() != p.get_assumed() or back._counts() != p._counts()):
                ctx.finding("prover file round trip", f"{path}: {p._counts()} {back._counts()} "
                            f"{p.get_assumed()[:3]} {back.get_assumed()[:3]}")
            if [f for f in os.listdir(ctx.folder) if ".tmp-" in f]:
                ctx.finding("temporary file left behind", str(os.listdir(ctx.folder)))
        return
    if plain and os.path.isfile(path) and ctx.rng.random() < 0.6:
        mutate_file(ctx, path)
    ok, loaded, _ = Call(ctx, "IdentityProver.from_postcard()", PARAMS, accept=accept_os_error)(
        L.IdentityProver.from_postcard, path)
    if ok:
        ctx.keep(ctx.provers, loaded, 6)


def proof_data(ctx):
    rng = ctx.rng
    entries = []
    for _ in range(rng.randrange(4)):
        ident = identity(ctx) if rng.random() < 0.8 else ctx.any_obj()
        deps = rng.choice([None, (rng.randrange(5), rng.randrange(5)), (hostile_int(ctx), 0), [1, 2], (1,), "ab"])
        entries.append((ident, deps) if rng.random() < 0.9 else [ident, deps, 3])
    return entries if rng.random() < 0.9 else ctx.any_obj()


def proofs(ctx):
    data = proof_data(ctx)
    args, kwargs = kwargs_for(ctx, ["data"], [data])
    ok, pr, desc = Call(ctx, "Proof.__new__()", ["data"])(L.Proof, *args, **kwargs)
    if not ok:
        return
    proof_value(ctx)
    ctx.keep(ctx.proofs, pr, 20)
    ok, raw, _ = Call(ctx, "Proof.raw", [], receiver=pr, op=True)(lambda: pr.raw)
    if ok and not ctx.threads:
        lines = str(pr).splitlines()
        want = [f"{i}: {x} <- " + ("ASSUME" if d is None else f"{d[0]}, {d[1]}") for i, (x, d) in enumerate(raw)]
        if lines != want or repr(pr) != str(len(raw)) or L.Proof(raw) != pr:
            ctx.finding("Proof text forms", desc)
    compare(ctx, "Proof", pr, proof_value(ctx) if ctx.rng.random() < 0.8 else ctx.any_obj(),
            ["==", "!=", "<", "<=", ">", ">=", "str"])


OPS = [(0.3, build), (2.0, query), (0.8, add), (0.8, files), (1.0, proofs)]

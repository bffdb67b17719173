"""ECCs files: dumps to good and hostile paths, compact binary round trips,
the Quartz JSON document and its reading, mutated file contents read back, no temporary
file left behind (the file helpers serve the prover's files too); the
identity triples of a collection."""
import json
import os

import larkspan as L

from .calls import Call
from .circ import is_identity, simulable

FILES = ["a.pc", "b.json", "c", "d.pc"]


def accept_os_error(e):
    """File members may also raise OSError (a path that cannot be opened or created)."""
    return isinstance(e, OSError)


def file_path(ctx):
    """(a path in the worker's own folder, True) or (a hostile one, False)."""
    rng, d = ctx.rng, ctx.folder
    if rng.random() < 0.75:
        return os.path.join(d, rng.choice(FILES)), True
    other = ctx.any_obj()
    if isinstance(other, str):  # a text names a file in the worker's folder, not the current one
        other = os.path.join(d, other.replace("/", "_") or "empty")
    return rng.choice([d, os.path.join(d, "no", "x"), "", "a\0b", "/dev/full", os.path.join(d, "\udcff"),
                       other]), False


def names_unique(gates):
    """Gates travel by name: a user gate that shares its name with an earlier
    gate is read back as that gate, so only files of such gates read back equal."""
    return all(hash(L.Gate.from_name(str(g))) == hash(g) for g in gates)


def save(ctx, label, obj, name, read_back):
    """obj.name(path) to a good or a hostile path; a file written to the
    worker's folder must pass read_back(path), with no temporary file left."""
    path, plain = file_path(ctx)
    call = Call(ctx, f"{label}.{name}()", ["filepath"], receiver=obj, accept=accept_os_error)
    ok, _, _ = call(getattr(obj, name), path)
    if ok and plain and not ctx.threads:
        read_back(path)
        if [f for f in os.listdir(ctx.folder) if ".tmp-" in f]:
            ctx.finding("temporary file left behind", str(os.listdir(ctx.folder)))


def load(ctx, label, fn, pool, limit):
    """fn(path) of a good, damaged or hostile path; what loads joins pool."""
    path, plain = file_path(ctx)
    if plain and os.path.isfile(path) and ctx.rng.random() < 0.5:
        mutate_file(ctx, path)
    ok, loaded, _ = Call(ctx, label, ["filepath"], accept=accept_os_error)(fn, path)
    if ok:
        ctx.keep(pool, loaded, limit)
    return ok, loaded


def mutate_file(ctx, path):
    rng = ctx.rng
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for _ in range(rng.randint(0, 3)):
        if data:
            data[rng.randrange(len(data))] = rng.randrange(256)
    if data and rng.random() < 0.3:
        del data[rng.randrange(len(data)):]
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- operations

def identity_circuits(ctx):
    e = ctx.pick(ctx.eccss)
    ok, res, _ = Call(ctx, "ECCs.to_identity_circuits()", [], receiver=e)(e.to_identity_circuits)
    if ok and not ctx.threads:
        want = sum(len(x.circuits()) - 1 for x in e.to_list())
        # Gates read back by name may be any registered gate of that name, unitary or not.
        checkable = [t[0] for t in res[:5] if simulable(t[0].inner.instrs, len(t[0].inner.perm))]
        if len(res) != want or any(not is_identity(i) for i in checkable):
            ctx.finding("ECCs.to_identity_circuits", f"{len(res)} triples, {want} expected")


def dump(ctx):
    e = ctx.pick(ctx.eccss)
    name = ctx.pick(["dump_postcard", "dump_quartz", "export_quartz"])

    def read_back(path):
        if name == "dump_postcard":
            gates = {i.gate for x in e.to_list() for c in x.circuits() for i in c}
            if names_unique(gates) and L.ECCs.from_postcard(path) != e:
                ctx.finding("compact binary round trip", path)
            return
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        classes = {k.split("_")[0] for k in doc[1]}
        # Constant parameters only; with swaps every class with two members is written.
        if doc[0][1] != [0] or doc[0][0][0] != len(doc[0][0]) - 1 or \
                (name == "dump_quartz" and len(classes) != len(e.filter_single())):
            ctx.finding("Quartz JSON document", path)
        ok, back, _ = Call(ctx, "ECCs.from_quartz()", ["filepath"])(L.ECCs.from_quartz, path)
        if ok and len(back) != len(doc[1]):
            ctx.finding("Quartz JSON read back", path)
    save(ctx, "ECCs", e, name, read_back)


def load_eccs(ctx):
    reader = ctx.pick([L.ECCs.from_postcard, L.ECCs.from_quartz])
    label = f"ECCs.{reader.__name__}()"
    ok, loaded = load(ctx, label, reader, ctx.eccss, 10)
    if not ok:
        return
    # Every member on what the reader accepted: none may end in a fatal error.
    for member in ("check", "to_identity_circuits", "__str__", "__len__", "to_list", "filter_single"):
        Call(ctx, f"ECCs.{member}()", [], receiver=loaded, read_from=label)(getattr(loaded, member))
    for ecc in loaded.to_list()[:20]:
        Call(ctx, "ECC.circuits()", [], receiver=ecc, read_from=label)(ecc.circuits)
    if len(loaded) <= 200:  # builds of large collections take seconds
        Call(ctx, "IdentityProver.build_from_eccs()", ["eccs"], read_from=label)(
            L.IdentityProver.build_from_eccs, loaded)
    path = os.path.join(ctx.folder, ctx.rng.choice(FILES))
    for member in ("dump_postcard", "dump_quartz"):
        Call(ctx, f"ECCs.{member}()", ["filepath"], receiver=loaded, read_from=label)(getattr(loaded, member), path)


OPS = [(0.8, identity_circuits), (1.6, dump), (1.6, load_eccs)]

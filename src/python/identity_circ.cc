// Python class IdentityCirc: a circuit checked to equal the identity, read
// cyclically, with its Python-object form and the subcircuit machinery.
#include "identity/idcircuit.h"

#include "python/binding_table.h"
#include "python/pyserde.h"
#include "python/verdict.h"

namespace larkspan::py {

namespace {

// ---------------------------------------------------------------- Python-object form

// (gate name, (qubit, qubit))
PyObject *instr_to_py_form(Instr32 i) {
    // Both qubit slots are always written, whatever the gate's arity, so each instruction becomes
    // (name, (q0, q1)); instr_from_py_form reads exactly this two-slot shape back.
    return to_python(std::pair(i.gate.display(), std::pair(i.qargs.q[0], i.qargs.q[1])));
}

// Produces {"instrs": [...], "perm": {"raw": n}}. Each nested object stays owned by its Obj until
// release() hands it to the outer record, so a failure while building perm still drops the
// finished instrs list.
PyObject *pythonize(const IdentityCirc &c) {
    Obj instrs(to_py_list(c.circ.instrs, instr_to_py_form));
    Obj perm(serde::record({{"raw", to_py_uint(c.circ.perm.raw)}}));
    return serde::record({{"instrs", instrs.release()}, {"perm", perm.release()}});
}

Instr32 instr_from_py_form(PyObject *obj) {
    // The outer value must be a tuple of exactly two items, gate name then qubit pair; anything
    // else fails in read_tuple.
    std::vector<Obj> items = serde::read_tuple(obj, 2);
    // The gate is resolved before its qubits are read, as the fields come.
    Gate16 g = Gate16::deserialize(serde::read_str(items[0].get()));
    // The qubit pair must also have exactly two entries, and each must fit read_u8, so qubit
    // indices above 255 are refused here.
    std::vector<Obj> qs = serde::read_tuple(items[1].get(), 2);
    uint8_t q0 = serde::read_u8(qs[0].get());
    uint8_t q1 = serde::read_u8(qs[1].get());
    // Always builds two-slot QArgs16, mirroring the two slots instr_to_py_form writes.
    return Instr32(g, QArgs16(q0, q1));
}

IdentityCirc from_python(PyObject *obj) {
    Circ c;
    // The callback gets the position of the field in the name list, so 0 is "instrs" and 1 is
    // "perm"; swapping the list order would swap the branches.
    serde::read_record(obj, {"instrs", "perm"}, [&](size_t field, PyObject *v) {
        if (field == 0) {
            c.instrs = serde::read_list(v, instr_from_py_form);
        } else {
            // raw starts at 0 and is overwritten by the single "raw" field of the nested perm
            // record.
            uint32_t raw = 0;
            serde::read_record(v, {"raw"}, [&](size_t, PyObject *r) { raw = serde::read_u32(r); });
            c.perm = Permut32::from_raw(raw);
        }
    });
    // Built through IdentityCirc::unchecked, whereas the Python constructor goes through
    // IdentityCirc::checked, so this path runs no identity check of its own.
    return IdentityCirc::unchecked(std::move(c));
}

// ---------------------------------------------------------------- subcircuits

using Ports = std::vector<std::tuple<size_t, size_t, size_t>>;

// Flattens each Port into a (qubit, instr_id, qargs_idx) tuple, keeping the order of the input
// list.
Ports ports(const std::vector<Port> &ps) {
    Ports out;
    for (const Port &p : ps) out.emplace_back(p.qubit, p.instr_id, p.qargs_idx);
    return out;
}

// Selection entries are uint8 instruction indices; returns connectivity, convexity and the input
// and output ports of that subcircuit.
std::tuple<bool, bool, Ports, Ports> subcircuit(const IdentityCirc &c, std::vector<uint8_t> selection) {
    IdentitySubcircuit sub = IdentitySubcircuit::from_indices(c, selection);
    return {sub.is_connected(), sub.is_convex(), ports(sub.inputs()), ports(sub.outputs())};
}

// Returns None in Python whenever IdentitySubcircuit::split gives no value for this selection.
std::optional<std::pair<Circ, Circ>> split(const IdentityCirc &c, std::vector<uint8_t> selection) {
    return IdentitySubcircuit::from_indices(c, selection).split();
}

// Each candidate selection as its list of instruction indices.
std::vector<std::vector<size_t>> combinations(size_t n) {
    std::vector<std::vector<size_t>> out;
    // Each 64-bit mask from combinations_row(n) expands to the positions of its set bits, lowest
    // first. For example, bits 0b1011 become [0, 1, 3].
    for (uint64_t bits : combinations_row(n)) {
        std::vector<size_t> &idx = out.emplace_back();
        // All 64 bit positions are scanned, so the indices produced lie in 0..63 whatever n is.
        for (size_t i = 0; i < 64; ++i)
            if ((bits >> i) & 1) idx.push_back(i);
    }
    return out;
}

// ---------------------------------------------------------------- exact verification

bool verify_exact(const IdentityCirc &c) { return exact::is_identity_exact({c.circ.instrs, c.circ.perm}); }

// Uses the member IdentityCirc::verify_exact and turns its verdict into a dict via verdict_record,
// while verify_exact above calls exact::is_identity_exact on the instructions and permutation
// directly.
PyObject *verify_report(const IdentityCirc &c) { return verdict_record(c.verify_exact()); }

}  // namespace

template <>
PyTypeObject *create_class<IdentityCirc>() {
    // Hashing uses hash_value; ordering and the cyclic sequence protocol both read through the
    // circ member, and with_dict lets instances take extra attributes.
    return define_class<IdentityCirc>(
        "IdentityCirc", "Canonical identity circuit (a circuit proven equivalent to identity).",
        init<&IdentityCirc::checked>("(circuit)"),
        static_method<&from_python>("from_python", "(obj)", "Parses a Python-serialized identity object."),
        method<&IdentityCirc::nqubits>("nqubits", "($self)", "Returns number of qubits."),
        method<&IdentityCirc::qargs_forward>(
            "qargs_forward", "($self, gate_id)",
            "For each argument of gate `gate_id`, returns next gate index using that qubit."),
        method<&IdentityCirc::qargs_backward>(
            "qargs_backward", "($self, gate_id)",
            "For each argument of gate `gate_id`, returns previous gate index using that qubit."),
        method<&IdentityCirc::check>("check", "($self)",
                                     "Randomized semantic check that this circuit is identity."),
        method<&verify_exact>(
            "verify_exact", "($self)",
            "Exact check that this circuit is the identity up to a global phase.\n\n"
            "Returns True when proven, False when refuted. Circuits of built-in gates are decided exactly, "
            "circuits of symbolic gates exactly for every value of their input parameters; "
            "gates registered from matrices are verified with rigorous error bounds to within 2^-24 "
            "(see `verify_report` for the bound). Raises ValueError when the circuit is too large to decide."),
        method<&verify_report>(
            "verify_report", "($self)",
            "The verdict of `verify_exact` as a dict: \"outcome\" (\"exact\", \"within\", \"refuted\" or "
            "\"undecided\"), \"epsilon\" (the proven bound of an entry's distance for \"within\", else 0.0) "
            "and \"text\" (a sentence such as \"verified to within 2.2e-16\"; a refuted symbolic circuit names "
            "input values at which it differs from the identity)."),
        method<&IdentityCirc::hash_value>("hash_value", "($self)",
                                          "Stable hash of the canonical identity representation."),
        method<&pythonize>("pythonize", "($self)", "Converts this identity to a Python-serializable form."),
        method<&subcircuit>(
            "_subcircuit", "($self, selection)",
            "Internal: (is_connected, is_convex, inputs, outputs) of the subcircuit selecting the "
            "given instruction indices; ports are (qubit, instr_id, qargs_idx)."),
        method<&split>("_split", "($self, selection)",
                       "Internal: (extracted, remaining) circuits cutting the selected instructions out of this "
                       "identity, or None."),
        method<&par_subcircuit_splits>(
            "_subcircuit_splits", "($self)",
            "Internal: every (extracted, remaining) split over the candidate selections, "
            "in selection order."),
        static_method<&combinations>("_combinations", "(n)",
                                     "Internal: the candidate selections for an identity of `n` instructions."),
        property<&IdentityCirc::get_inner>("inner", "Underlying circuit representation."),
        // Instances carry arbitrary attributes.
        with_dict(), str_slot<&IdentityCirc::str>(), repr_slot<&IdentityCirc::debug>(),
        hash_slot<&IdentityCirc::hash_value>(), ordered_slot<&IdentityCirc::circ>(),
        cyclic_sequence<&IdentityCirc::circ>());
}

}  // namespace larkspan::py

// Python class ECCs: the finished collection of classes for one qubit count
// (no constructor; made by RawECCs.simplify or read from a file).
#include "prover/file_kind.h"
#include "search/ecc.h"
#include "search/shard.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "python/binding_table.h"
#include "python/optimize.h"
#include "python/verdict.h"
#include "utils/atomic_file.h"
#include "utils/fatal.h"

namespace larkspan::py {

namespace {

// Moves each triple produced by to_identity_circuits into an (identity, initial, circ) tuple,
// which to_python turns into a 3-tuple of bound objects.
std::vector<std::tuple<IdentityCirc, Circ, Circ>> identity_circuits(const ECCs &e) {
    std::vector<std::tuple<IdentityCirc, Circ, Circ>> out;
    for (IdentityTriple &t : e.to_identity_circuits())
        out.emplace_back(std::move(t.identity), std::move(t.initial), std::move(t.circ));
    return out;
}

// (index, member, class) for every class not proven; member is None when
// the class could not be decided.
PyObject *verify_exact(const ECCs &e) {
    // There is one verdict per class, in class order, so the position c is the class index
    // reported to Python.
    std::vector<exact::Verdict> verdicts = e.verify_exact();
    std::vector<std::tuple<size_t, std::optional<size_t>, ECC>> out;
    for (size_t c = 0; c < verdicts.size(); ++c) {
        const exact::Verdict &v = verdicts[c];
        // Classes whose verdict holds are skipped, so an empty result means every verdict held.
        if (v.holds()) continue;
        std::optional<size_t> member;
        // Only a refuted verdict names a differing member; every other verdict that does not hold
        // reports None.
        if (v.outcome == exact::Outcome::refuted) member = v.member;
        // The class is copied, since e is only read.
        out.emplace_back(c, member, e.eccs[c]);
    }
    return to_python(std::move(out));
}

// The text is passed to replace_file unchanged; the Python str has already been converted to its
// UTF-8 bytes.
void write_text(const std::string &path, const std::string &text) { replace_file(path, text); }
void write_text_from(const std::string &path, int64_t fd) {
    // The descriptor arrives as a 64-bit Python int and is narrowed to int below. Values outside
    // 0..INT32_MAX, such as -1 or 2^31, are therefore rejected with InvalidValue instead of being
    // cast.
    if (fd < 0 || fd > INT32_MAX) throw InvalidValue("_write_text_from(): " + std::to_string(fd) + " is no file descriptor");
    replace_file_from(path, static_cast<int>(fd));
}

// Sorts the verdicts into the report's buckets in one pass over the classes; exact proofs are only
// counted, while the other outcomes keep their class index.
PyObject *verify_report(const ECCs &e) {
    std::vector<exact::Verdict> verdicts = e.verify_exact();
    size_t exact_count = 0;
    // Stays 0 when no class is verified only within a bound; otherwise it is the largest bound, so
    // bounds of 1e-9 and 3e-8 give 3e-8.
    double epsilon = 0;
    std::vector<std::pair<size_t, double>> within;
    std::vector<std::tuple<size_t, size_t, ECC>> refuted;
    std::vector<std::pair<size_t, std::string>> undecided;
    std::vector<std::pair<size_t, std::vector<double>>> witnesses;
    for (size_t c = 0; c < verdicts.size(); ++c) {
        const exact::Verdict &v = verdicts[c];
        switch (v.outcome) {
            case exact::Outcome::exact: ++exact_count; break;
            case exact::Outcome::within:
                within.emplace_back(c, v.epsilon);
                epsilon = std::max(epsilon, v.epsilon);
                break;
            case exact::Outcome::refuted:
                refuted.emplace_back(c, v.member, e.eccs[c]);
                // A refuted class gets a witness entry only when its verdict carries parameter
                // values, so the witnesses list can be shorter than the refuted list.
                if (!v.witness.empty()) witnesses.emplace_back(c, v.witness);
                break;
            case exact::Outcome::undecided: undecided.emplace_back(c, v.reason); break;
        }
    }
    // Each of the six keys is filled, with an empty list when no class fell into its bucket.
    return serde::record({{"exact", to_python(exact_count)},
                          {"within", to_python(std::move(within))},
                          {"epsilon", to_python(epsilon)},
                          {"refuted", to_python(std::move(refuted))},
                          {"witnesses", to_python(std::move(witnesses))},
                          {"undecided", to_python(std::move(undecided))}});
}

// The load runs through read_expecting, with FileKind::ECCs as the expected kind.
ECCs from_postcard(std::string path) {
    return read_expecting(path, FileKind::ECCs, [&] { return ECCs::from_postcard(path); });
}

// Uses the one-argument form of ECCs::dump_quartz, with no options.
void dump_quartz(const ECCs &e, std::string path) { e.dump_quartz(path); }

std::tuple<size_t, size_t> export_quartz(const ECCs &e, std::string path, std::optional<bool> swaps,
                                         std::optional<bool> names_as_is) {
    // swaps stays optional so that None, which keeps swaps only when the circuits use the swap
    // gate, remains distinct from False; an absent names_as_is means false.
    QuartzCounts n = e.dump_quartz(path, QuartzOptions{swaps, names_as_is.value_or(false)});
    // The counts go back to Python as a (classes, variants) tuple.
    return {n.classes, n.variants};
}

// eccs[i]: a copy of one class (negative i from the end); eccs[a:b:c]: the
// classes chosen as a list slice chooses them, as a new collection.
PyObject *subscript(PyObject *self, PyObject *key) {
    return guard([&] {
        Ref<ECCs> e(self);
        // A slice is resolved against the current length before any class is copied.
        if (PySlice_Check(key)) {
            Py_ssize_t start = 0, stop = 0, step = 0;
            if (PySlice_Unpack(key, &start, &stop, &step) < 0) throw PyErrSet{};
            // AdjustIndices clamps start and stop to the length and returns how many items the
            // slice selects. With 10 classes, [::3] gives start 0, step 3 and count 4 (classes 0,
            // 3, 6, 9), and [8:2:-2] gives count 3 (classes 8, 6, 4).
            Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(e->len()), &start, &stop, step);
            // e->slice receives the first index, the step and the count, so a negative step walks
            // backwards from start.
            return to_python(e->slice(start, step, static_cast<size_t>(count)));
        }
        // Any key that is neither a slice nor int-like raises TypeError naming the key's type.
        if (!PyIndex_Check(key))
            raise(PyExc_TypeError,
                  std::string("ECCs indices must be integers or slices, not ") + Py_TYPE(key)->tp_name);
        // PyNumber_AsSsize_t turns an int too large for Py_ssize_t into IndexError rather than
        // OverflowError. The bounds themselves, negative indices included, are left to at.
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);  // a huge int is out of range
        if (i == -1 && PyErr_Occurred()) throw PyErrSet{};
        return to_python(e->at(i));
    });
}

// The sequence protocol, for iteration: Python's iterator asks for classes
// 0, 1, ... until IndexError, so only one copied class is alive at a time.
PyObject *item(PyObject *self, Py_ssize_t i) {
    // Indexing that does not go through mp_subscript, such as Python's sequence iterator, lands
    // here; each call copies one class.
    return guard([&] { return to_python(Ref<ECCs>(self)->at(i)); });
}
// Reports the class count to the sequence protocol, which uses it to turn negative indices into
// positive ones before it calls item.
Py_ssize_t length(PyObject *self) {
    return guard([&] { return static_cast<Py_ssize_t>(Ref<ECCs>(self)->len()); });
}
// Each iterator holds a reference to the collection and stops at the first IndexError raised by
// item.
PyObject *iterate(PyObject *self) { return PySeqIter_New(self); }

}  // namespace

template <>
PyTypeObject *create_class<ECCs>() {
    // Builds the Python type from one table. Free functions taking const ECCs & serve as methods
    // alongside ECCs's own members, while static methods such as merge, merge_files, _optimize and
    // _check_exact only use the class as a namespace. Python's indexing tries the mapping slot
    // first, so eccs[key] goes to subscript, while the sequence iterator uses the length and item
    // slots.
    return define_class<ECCs>(
        "ECCs", "Collection of equivalence classes for a fixed number of qubits.",
        method<&ECCs::check>("check", "($self)", "Returns classes that fail randomized equivalence checks."),
        method<&verify_exact>(
            "verify_exact", "($self)",
            "Proves every class: each member equals the first up to a global phase, trailing permutations "
            "included.\n\nReturns the classes not proven as (index, member, ECC) tuples, `member` being the "
            "first member found to differ (None when the class could not be decided); an empty list means "
            "every class is proven. Classes of built-in gates are decided exactly, classes of symbolic gates "
            "exactly for every value of their input parameters; classes using gates registered from matrices are verified with rigorous error bounds to within 2^-24 (see "
            "`verify_report`). Runs on the work pool; the result does not depend on the thread count."),
        method<&verify_report>(
            "verify_report", "($self)",
            "The verdicts of `verify_exact` as a dict: \"exact\" (the number of classes proven exactly), "
            "\"within\" ((index, epsilon) for every class verified only to within epsilon), \"epsilon\" "
            "(the largest of those bounds, else 0.0), \"refuted\" ((index, member, ECC) tuples), "
            "\"witnesses\" ((index, values) for every refuted class of symbolic gates: values of p0, p1, ... "
            "at which its member differs) and \"undecided\" ((index, reason) tuples)."),
        method<&ECCs::eccs>("to_list", "($self)", "Returns all classes as a Python list."),
        method<&ECCs::filter_single>("filter_single", "($self)", "Removes classes with only one circuit."),
        method<&ECCs::multi_len>("_multi_len", "($self)",
                                 "Internal: the number of classes with at least two members, as "
                                 "len(filter_single()) without copying them."),
        method<&identity_circuits>("to_identity_circuits", "($self)",
                                   "Converts classes into canonical identities plus witness circuit pairs."),
        method<&dump_quartz>("dump_quartz", "($self, filepath)", "Exports ECCs to Quartz JSON format."),
        method<&export_quartz>(
            "export_quartz", "($self, filepath, *, swaps=None, names_as_is=False)",
            "Writes the classes as Quartz ECC JSON that Quartz's tools can load: every circuit of a class declares "
            "the class's widest qubit count, the fixed rotations are Quartz's rz with constant parameters, the "
            "identity gate is left out, and gates Quartz has no form for raise ValueError unless `names_as_is` "
            "(then their display names are written). With `swaps` each class is written once per distinct member "
            "permutation with the other members' permutations as swap gates (as dump_quartz does); without, each "
            "such variant keeps only the members of its own permutation and is written if two or more are left. "
            "`swaps=None` keeps swaps only if the circuits use the swap gate. Symbolic rz and p (Quartz's rz), rx "
            "and ry name a header parameter: the inputs first (P<k> is p<k>, declared \"\"), then sums "
            "([\"add\", ...]) and negations ([\"neg\", ...]). Returns (classes, variants) written."),
        static_method<&ECCs::from_quartz>(
            "from_quartz", "(filepath)",
            "Loads a Quartz ECC JSON file (ours or Quartz's): every key becomes one class, its circuits in file "
            "order with identity permutations over the class's qubit count; the collection's qubit count is the "
            "largest. Constant rz parameters read as the built-in gates they equal; rz, rx and ry over the symbolic "
            "inputs (\"\" declarations, p0 first) and their sums, negations and multiples of pi read as symbolic "
            "gates (Quartz's rz as larkspan's rz, equal up to a global phase)."),
        static_method<&from_postcard>("from_postcard", "(filepath)", "Loads ECCs from a postcard file."),
        static_method<&write_text>(
            "_write_text", "(filepath, text)",
            "Internal: replaces the file at `filepath` with `text` (UTF-8) as the collection's writers replace "
            "theirs (atomically, devices and pipes written in place, links followed, permissions kept)."),
        static_method<&write_text_from>(
            "_write_text_from", "(filepath, fd)",
            "Internal: as _write_text, with what the open file descriptor `fd` reads from its offset to its end, "
            "a buffer at a time."),
        method<&ECCs::dump_postcard>("dump_postcard", "($self, filepath)", "Saves ECCs as postcard."),
        static_method<&merge_shards>("merge", "(parts)",
                                     "The classes of several collections of one qubit count as one sorted "
                                     "collection (the shards of a sharded search)."),
        static_method<&merge_shard_files>(
            "merge_files", "(inputs, output)",
            "Merges the sorted compact binary files `inputs` (the shards of a sharded search) into one at `output`, "
            "reading class by class. Returns (classes, classes with at least two members)."),
        static_method<&optimize_circuit>(
            "_optimize", "(eccs, names, qubits, cost, time_limit, seed=None, threads=None, rounds=None, progress=None)",
            "Internal: the optimiser behind larkspan.optimize (gates by name, two qubit entries per gate)."),
        static_method<&check_circuits_exact>(
            "_check_exact", "(names_a, qubits_a, names_b, qubits_b)",
            "Internal: the exact check behind larkspan.optimizer.verify (None beyond eight qubits)."),
        property<&ECCs::nqubits>("nqubits"), len_slot<&ECCs::len>(), str_slot<&ECCs::str>(), eq_slot(),
        slot(Py_mp_subscript, &subscript), slot(Py_sq_item, &item), slot(Py_sq_length, &length),
        slot(Py_tp_iter, &iterate));
}

}  // namespace larkspan::py

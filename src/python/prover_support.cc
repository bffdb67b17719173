/*
 * Connects the native prover and proof types to Python through three pieces: tqdm progress bars,
 * diagnostic lines on standard error, and wrappers that turn IdentityProver results into Python
 * tuples and sets. Diagnostics go straight to file descriptor 2, but only after sys.stderr is
 * flushed, so Python's buffered text comes first. Failures of the display that are ordinary
 * Exceptions are cleared so the computation goes on. KeyboardInterrupt and SystemExit are kept
 * pending and thrown as PyErrSet. When the module loads, a static initialiser installs the
 * pending-signal check as the interrupt hook, so Ctrl-C can stop prover searches.
 */
#include "python/prover_support.h"

#include <unistd.h>
#include <cerrno>

#include "python/classes.h"
#include "python/console.h"
#include "python/pyserde.h"
#include "search/ecc.h"

namespace larkspan::py {

namespace {

// sys.stderr, or null when there is none (None or missing).
PyObject *python_stderr() {
    // PySys_GetObject hands back a borrowed reference and sets no error when the name is missing.
    PyObject *err = PySys_GetObject("stderr");  // borrowed
    return err && err != Py_None ? err : nullptr;
}

void write_fd(int fd, std::string_view text) {
    // A single write may take fewer bytes than asked, so the loop drops each written prefix; e.g.
    // 100 of 150 bytes written leaves 50 for the next call.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A write cut short by a signal before any byte went out is simply retried.
            if (errno == EINTR) continue;
            return;  // closed or full: diagnostics are best effort
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// An interrupt (KeyboardInterrupt, SystemExit) ends the operation; any
// other failure of the display is not worth stopping a long computation for.
void tolerate_display_error() {
    // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they fail this
    // match and are rethrown with the error still set.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrSet{};
    PyErr_Clear();
}

// Ctrl-C ends a prover search between two states: the check runs with the
// interpreter lock held, on the thread that called into the module.
void raise_pending_signals() {
    if (PyErr_CheckSignals() < 0) throw PyErrSet{};
}

// The comma expression stores the hook in interrupt_check() and yields true, so the assignment
// runs once, at static initialisation.
const bool interrupts_installed = (interrupt_check() = &raise_pending_signals, true);

}  // namespace

void write_stderr_line(std::string_view line) {
    if (PyObject *err = python_stderr()) {
        // Flushing first makes any text Python has buffered appear before this line.
        Obj r(PyObject_CallMethod(err, "flush", nullptr));
        if (!r) tolerate_display_error();
    }
    write_fd(2, line);
}

// ---------------------------------------------------------------- progress bars

TqdmProgress::~TqdmProgress() {
    if (!bar_) return;
    // Unwinding from an error: close the bar without losing the error.
    PyObject *type, *value, *tb;
    // Fetching clears the pending error so that close can run Python code. Restoring puts the
    // original error back and drops any error close raised.
    PyErr_Fetch(&type, &value, &tb);
    Obj r(PyObject_CallMethod(bar_.get(), "close", nullptr));
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

void TqdmProgress::note(std::string_view line) { write_stderr_line(line); }

void TqdmProgress::begin(size_t total) {
    // A bar left over from an earlier begin is closed before a new one is made.
    close_bar();
    // Held: importing tqdm runs Python code, which may replace sys.stderr.
    Obj err_ref = Obj::borrowed(python_stderr());
    PyObject *err = err_ref.get();
    if (!err) return;
    Obj tqdm(PyImport_ImportModule("tqdm"));
    if (!tqdm) {
        // tqdm is a requirement; without it the work goes on without bars.
        tolerate_display_error();
        return;
    }
    Obj cls(PyObject_GetAttrString(tqdm.get(), "tqdm"));
    if (!cls) return tolerate_display_error();
    Obj isatty(PyObject_CallMethod(err, "isatty", nullptr));
    // If isatty fails, the stream counts as no terminal.
    bool tty = isatty && PyObject_IsTrue(isatty.get()) == 1;
    if (!isatty) tolerate_display_error();
    Obj kwargs(check(Py_BuildValue("{s:K,s:O,s:d}", "total", static_cast<unsigned long long>(total), "file", err,
                                   "mininterval", tty ? 0.1 : 30.0)));
    Obj noargs(check(PyTuple_New(0)));
    bar_ = Obj(PyObject_Call(cls.get(), noargs.get(), kwargs.get()));
    // If construction fails, bar_ stays empty, and advance and close_bar then skip the bar.
    if (!bar_) tolerate_display_error();
}

void TqdmProgress::advance() {
    if (bar_) {
        Obj r(PyObject_CallMethod(bar_.get(), "update", "i", 1));
        if (!r) tolerate_display_error();
    }
    // Signals are checked on every step, with or without a bar, so Ctrl-C stops the work even when
    // nothing is displayed.
    if (PyErr_CheckSignals() < 0) throw PyErrSet{};
}

void TqdmProgress::finish() { close_bar(); }

void TqdmProgress::close_bar() {
    if (!bar_) return;
    // Moving the bar out first leaves bar_ empty before close runs. If tolerate_display_error then
    // throws, the destructor finds nothing to close again.
    Obj bar = std::move(bar_);
    Obj r(PyObject_CallMethod(bar.get(), "close", nullptr));
    if (!r) tolerate_display_error();
}

// ---------------------------------------------------------------- prover members

PyObject *identity_set_to_py(const IdentitySet &set) {
    // If an add fails, the throw unwinds out, which releases the partly filled set.
    Obj out(check(PySet_New(nullptr)));
    for (const IdentityCirc &id : set) {
        Obj item(wrap(id));
        if (PySet_Add(out.get(), item.get()) < 0) throw PyErrSet{};
    }
    return out.release();
}

IdentityProver prover_build_from_eccs(const ECCs &eccs) {
    TqdmProgress progress;
    return IdentityProver::build(eccs, progress);
}

PyObject *prover_add_identity_search(IdentityProver &p, const IdentityCirc &id, size_t additional_size,
                                     size_t count_limit) {
    auto [visited, assumed] = p.add_identity_search(id, additional_size, count_limit);
    Obj set(identity_set_to_py(visited));
    // The Python result is (set of visited identities, assumed).
    return to_py_tuple({set.release(), to_py(assumed)});
}

PyObject *prover_prove_identity_with_visited(const IdentityProver &p, const IdentityCirc &id,
                                             size_t additional_size, size_t count_limit) {
    auto [result, visited] = p.prove_identity_with_visited(id, additional_size, count_limit);
    // None stands for no result; the visited set is returned either way.
    Obj first(result ? wrap(std::move(*result)) : none());
    Obj set(identity_set_to_py(visited));
    return to_py_tuple({first.release(), set.release()});
}

std::optional<Proof> prover_export_proof(const IdentityProver &p, const IdentityCirc &id, size_t additional_size,
                                         size_t count_limit) {
    // Lines the export reports go to standard output.
    return export_proof(p, id, additional_size, count_limit,
                        [](std::string_view line) { write_stdout_line(line); });
}

std::vector<std::pair<IdentityCirc, IdentityCirc>> prover_transition_pairs(const IdentityProver &p,
                                                                           const IdentityCirc &id,
                                                                           size_t additional_size) {
    std::vector<std::pair<IdentityCirc, IdentityCirc>> out;
    // The pairs keep the order par_transition_pairs yields; each new identity and rule is moved
    // out.
    for (TransitionPair &t : p.par_transition_pairs(id, additional_size))
        out.emplace_back(std::move(t.new_id), std::move(t.rule));
    return out;
}

std::tuple<size_t, size_t, size_t, size_t> prover_counts(const IdentityProver &p) {
    size_t circuits = 0;
    // Sums the bucket sizes; e.g. two keys holding 2 and 3 circuits give circuits = 5, with 2 as
    // the key count.
    for (const auto &[key, circs] : p.circ_map) circuits += circs.size();
    return {p.assume.size(), p.proved.size(), p.circ_map.size(), circuits};
}

// ---------------------------------------------------------------- Proof

namespace {

ProofEntry proof_entry_from_py(PyObject *obj) {
    std::vector<Obj> items = serde::read_tuple(obj, 2);
    ProofEntry e{extract<IdentityCirc>(items[0].get()), std::nullopt};
    PyObject *deps = items[1].get();
    if (deps != Py_None) {
        std::vector<Obj> idx = serde::read_tuple(deps, 2);
        size_t l = to_usize(idx[0].get());
        size_t r = to_usize(idx[1].get());
        e.second.emplace(l, r);
    }
    return e;
}

}  // namespace

Proof proof_from_py(PyObject *data) {
    Proof p;
    p.entries = arg("data", [&] { return to_list(data, proof_entry_from_py); });
    return p;
}

PyObject *proof_raw(const Proof &p) {
    return to_py_list(p.entries, [](const ProofEntry &e) {
        Obj id(wrap(e.first));
        // Each index becomes a Python int; an assumption gets None as its second item.
        Obj deps(e.second ? to_py_tuple({to_py_uint(e.second->first), to_py_uint(e.second->second)}) : none());
        return to_py_tuple({id.release(), deps.release()});
    });
}

// The same text as Proof's repr: the entry count.
std::string proof_repr(const Proof &p) { return std::to_string(p.entries.size()); }

}  // namespace larkspan::py

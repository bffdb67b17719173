#include "python/console.h"

#include <unistd.h>
#include <cerrno>
#include <string>

namespace larkspan::py {

namespace {

// sys.stdout or sys.stderr, or null when there is none (None or missing).
PyObject *python_stream(const char *name) {
    PyObject *stream = PySys_GetObject(name);  // borrowed
    return stream && stream != Py_None ? stream : nullptr;
}

void flush_python_stream(const char *name) {
    PyObject *stream = python_stream(name);
    if (!stream) return;
    Obj r(PyObject_CallMethod(stream, "flush", nullptr));
    if (!r) clear_unless_interrupt();
}

void raise_pending_signals() {
    if (PyErr_CheckSignals() < 0) throw PyErrSet{};
}

// Ctrl-C ends a long native loop (poll_interrupt) between two items: the
// check runs with the interpreter lock held, on the thread that called into
// the module.
const bool interrupts_installed = (interrupt_check() = &raise_pending_signals, true);

}  // namespace

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // closed or full
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void write_stdout_line(std::string_view line) {
    flush_python_stream("stdout");
    write_fd(1, line);
    raise_pending_signals();
}

void write_stderr_line(std::string_view line) {
    flush_python_stream("stderr");
    write_fd(2, line);
}

// ---------------------------------------------------------------- progress bars

TqdmProgress::~TqdmProgress() {
    if (!bar_) return;
    // Unwinding from an error: close the bar without losing the error.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Obj r(PyObject_CallMethod(bar_.get(), "close", nullptr));
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

void TqdmProgress::begin(size_t total) {
    close_bar();
    // Held: importing tqdm runs Python code, which may replace sys.stderr.
    Obj err_ref = Obj::borrowed(python_stream("stderr"));
    PyObject *err = err_ref.get();
    if (!err) return;
    // tqdm is a requirement; without it the work goes on without bars.
    Obj tqdm(PyImport_ImportModule("tqdm"));
    if (!tqdm) return clear_unless_interrupt();
    Obj cls(PyObject_GetAttrString(tqdm.get(), "tqdm"));
    if (!cls) return clear_unless_interrupt();
    Obj isatty(PyObject_CallMethod(err, "isatty", nullptr));
    bool tty = isatty && PyObject_IsTrue(isatty.get()) == 1;
    if (!isatty) clear_unless_interrupt();
    Obj kwargs(check(Py_BuildValue("{s:K,s:O,s:d}", "total", static_cast<unsigned long long>(total), "file", err,
                                   "mininterval", tty ? 0.1 : 30.0)));
    Obj noargs(check(PyTuple_New(0)));
    bar_ = Obj(PyObject_Call(cls.get(), noargs.get(), kwargs.get()));
    if (!bar_) clear_unless_interrupt();
}

void TqdmProgress::advance() {
    if (bar_) {
        if (searching_) {
            // The long search is over: its count would mislead on the next item.
            Obj c(PyObject_CallMethod(bar_.get(), "set_postfix_str", "sO", "", Py_False));
            if (!c) clear_unless_interrupt();
            searching_ = false;
        }
        Obj r(PyObject_CallMethod(bar_.get(), "update", "i", 1));
        if (!r) clear_unless_interrupt();
    }
    raise_pending_signals();
}

// The bar shows how far the current item's search got, redrawn no more often
// than its minimum interval (update(0) draws only when one has passed).
void TqdmProgress::working(size_t states) {
    if (bar_) {
        searching_ = true;
        std::string text = "searching: " + std::to_string(states) + " states";
        Obj r(PyObject_CallMethod(bar_.get(), "set_postfix_str", "sO", text.c_str(), Py_False));
        if (!r) clear_unless_interrupt();
        Obj u(PyObject_CallMethod(bar_.get(), "update", "i", 0));
        if (!u) clear_unless_interrupt();
    }
    raise_pending_signals();
}

void TqdmProgress::close_bar() {
    if (!bar_) return;
    Obj bar = std::move(bar_);
    Obj r(PyObject_CallMethod(bar.get(), "close", nullptr));
    if (!r) clear_unless_interrupt();
}

}  // namespace larkspan::py

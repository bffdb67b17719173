/*
 * Carries errors between native code and Python. raise and the conversion helpers set a Python
 * exception and throw PyErrSet. translate_current_exception, run from guard's catch, turns the C++
 * exception in flight into the matching Python error. parse_args matches positional and keyword
 * arguments to a Sig by parameter index and raises CPython-style TypeErrors for extra, unknown,
 * repeated or missing ones. The member setters raise AttributeError for deletion and for writes to
 * read-only properties.
 */
#include "python/binding.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "utils/io_error.h"

namespace larkspan::py {

namespace {

// Sized, so that a NUL from user text (a keyword, a gate name) does not cut the message.
void set_error_text(PyObject *type, std::string_view msg) noexcept {
    // "replace" keeps invalid UTF-8 from failing the decode; if decoding still fails, the
    // decoder's own error stays set instead.
    Obj text(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
    if (text) PyErr_SetObject(type, text.get());
}

}  // namespace

void raise(PyObject *exc_type, const std::string &msg) {
    set_error_text(exc_type, msg);
    throw PyErrSet{};
}

// ---------------------------------------------------------------- fatal errors

PyObject *fatal_error_type() {
    // The class is made on the first call only; if creation fails, the static keeps null and later
    // calls return null without retrying.
    static PyObject *type = [] {
        return PyErr_NewExceptionWithDoc(
            "larkspan.FatalError",
            "A native operation of larkspan met a violated precondition or invariant.\n\n"
            "Derived from BaseException so that `except Exception` does not swallow it; "
            "its single argument is the error's message.",
            PyExc_BaseException, nullptr);
    }();
    return type;
}

void set_fatal_error(std::string_view msg) {
    // Per-thread guard: entering again while a report on this thread is still running aborts the
    // process instead of recursing.
    static thread_local bool converting = false;
    if (converting) {
        std::fputs("larkspan: fatal error while reporting a fatal error\n", stderr);
        std::abort();
    }
    converting = true;
    PyObject *type = fatal_error_type();
    if (!type) {
        converting = false;
        return;  // the error of creating the class is set
    }
    // An empty message, such as the one from the catch-all case, becomes a generic text so the
    // error is never blank.
    set_error_text(type, msg.empty() ? "larkspan: native operation failed" : msg);
    converting = false;
}

void clear_unless_interrupt() {
    // Only Exception subclasses are dropped; KeyboardInterrupt, SystemExit and FatalError, which
    // derives from BaseException, stay set and end the call.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrSet{};
    PyErr_Clear();
}

void translate_current_exception() noexcept {
    try {
        // Rethrows the active exception so the handlers below can sort it; this must run inside a
        // catch block, or std::terminate is called.
        throw;
    } catch (PyErrSet &) {
        // PyErrSet claims an error is set; if none is, a FatalError is set so the caller never
        // gets a failure value with no exception.
        if (!PyErr_Occurred()) set_fatal_error("error reported without a Python exception");
    } catch (FatalError &e) {
        set_fatal_error(e.message());
    } catch (InvalidValue &e) {  // these and file errors are ordinary exceptions
        set_error_text(PyExc_ValueError, e.message());
    } catch (OutOfRange &e) {
        set_error_text(PyExc_IndexError, e.what());
    } catch (OsError &e) {
        set_error_text(PyExc_OSError, e.what());
    } catch (DataError &e) {
        set_error_text(PyExc_ValueError, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        set_fatal_error(e.what());
    } catch (...) {
        set_fatal_error({});
    }
}

// ---------------------------------------------------------------- argument parsing

namespace {

std::string quoted_list(const std::vector<const char *> &names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
        if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        s += "'";
        s += names[i];
        s += "'";
    }
    return s;
}

}  // namespace

Args parse_args(const Sig &sig, PyObject *args, PyObject *kwargs) {
    Args out;
    size_t nparams = sig.names.size();
    size_t npos = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
    // Example: names a, b, c with positional 2 and required 1; three positionals give "takes from
    // 1 to 2 positional arguments but 3 were given".
    size_t max_pos = std::min(nparams, sig.positional);
    if (npos > max_pos) {
        std::string msg = sig.fullname;
        if (sig.required < max_pos)
            msg += " takes from " + std::to_string(sig.required) + " to " + std::to_string(max_pos);
        else
            msg += " takes " + std::to_string(max_pos);
        msg += " positional arguments but " + std::to_string(npos) + (npos == 1 ? " was" : " were") + " given";
        raise(PyExc_TypeError, msg);
    }
    // Positionals fill the first slots as borrowed tuple items; Args has only 12 slots, so a Sig
    // may not name more parameters.
    for (size_t i = 0; i < npos; ++i) out.v[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key))
                raise(PyExc_TypeError, std::string(sig.fullname) + " keywords must be strings");
            Py_ssize_t klen;
            const char *kp = PyUnicode_AsUTF8AndSize(key, &klen);
            if (!kp) throw PyErrSet{};
            std::string_view k(kp, static_cast<size_t>(klen));  // may hold a NUL: compare whole
            size_t idx = nparams;
            for (size_t i = 0; i < nparams; ++i)
                if (k == sig.names[i]) idx = i;
            if (idx == nparams)
                raise(PyExc_TypeError, std::string(sig.fullname) + " got an unexpected keyword argument '" +
                                           std::string(k) + "'");
            // A slot already filled by a positional or an earlier keyword gives the "multiple
            // values" error.
            if (out.v[idx])
                raise(PyExc_TypeError,
                      std::string(sig.fullname) + " got multiple values for argument '" + std::string(k) + "'");
            out.v[idx] = value;
        }
    }
    std::vector<const char *> missing;
    // parser_sig counts as required only the names before the first default, so checking that
    // prefix finds every missing one.
    for (size_t i = 0; i < sig.required; ++i)
        if (!out.v[i]) missing.push_back(sig.names[i]);
    if (!missing.empty())
        raise(PyExc_TypeError, std::string(sig.fullname) + " missing " + std::to_string(missing.size()) +
                                   " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                                   quoted_list(missing));
    return out;
}

void rethrow_for_argument(const char *name) {
    // The identity test means only an exact TypeError gets the prefix; subclasses and other errors
    // pass through unchanged.
    if (!PyErr_Occurred() || PyErr_Occurred() != PyExc_TypeError) throw PyErrSet{};
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetched references are owned here and released after the new error is set; "expected
    // int" for "n" becomes "argument 'n': expected int".
    Obj t(type), v(value), b(tb);
    Obj text(value ? PyObject_Str(value) : nullptr);
    if (!text) throw PyErrSet{};
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
    throw PyErrSet{};
}

std::string type_name(PyObject *obj) {
    Obj name(check(PyType_GetName(Py_TYPE(obj))));
    const char *s = PyUnicode_AsUTF8(name.get());
    if (!s) throw PyErrSet{};
    return s;
}

void raise_cannot_convert(PyObject *obj, const char *target) {
    Obj name(check(PyType_GetName(Py_TYPE(obj))));  // any str, also one UTF-8 cannot hold
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
    throw PyErrSet{};
}

// ---------------------------------------------------------------- members

int refuse_delete(const char *) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

int read_only_setter(PyObject *self, PyObject *value, void *closure) {
    // A null value means deletion.
    if (!value) return refuse_delete("");
    Obj cls(PyType_GetName(Py_TYPE(self)));
    // If the class name cannot be read, that error stays set and -1 is still returned.
    if (cls)
        PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%U' objects is not writable",
                     static_cast<const char *>(closure), cls.get());
    return -1;
}

}  // namespace larkspan::py

// Our thin layer over the CPython C API. Every Python-facing member:
//   1. parses its arguments with `parse_args` (exact TypeError texts),
//   2. takes read or write access on the receiver (`Ref`/`RefMut`),
//   3. converts arguments in order, each through `arg(name, ...)`,
//   4. runs the native operation inside `guard`, which maps C++ exceptions to
//      Python ones (FatalError -> the module's BaseException-derived error).
// binding_table.h does all four from one table entry per member.
// Conversions report failures by setting a Python error and throwing PyErrSet.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/fatal.h"

namespace larkspan::py {

// A Python exception is set; unwind to the boundary.
struct PyErrSet {};

[[noreturn]] void raise(PyObject *exc_type, const std::string &msg);
// Throws PyErrSet when `p` is null (a failed C-API call), returns `p` otherwise.
inline PyObject *check(PyObject *p) {
    if (!p) throw PyErrSet{};
    return p;
}

// The BaseException subclass every fatal error becomes.
PyObject *fatal_error_type();
void set_fatal_error(std::string_view msg);
// Sets the Python error for the exception currently being handled.
void translate_current_exception() noexcept;

// Drops the set Python error, unless it is no Exception (KeyboardInterrupt,
// SystemExit): that one ends the call. For failures worth going on after: a
// conversion alternative that did not fit, a broken progress display.
void clear_unless_interrupt();

// Runs f; any exception becomes the Python error and the C API's failure
// value (null for objects, -1 for numbers).
template <class F>
auto guard(F &&f) noexcept -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        translate_current_exception();
    }
    if constexpr (std::is_pointer_v<decltype(f())>)
        return nullptr;
    else
        return -1;
}

// Owned reference.
class Obj {
  public:
    Obj() = default;
    explicit Obj(PyObject *p) : p_(p) {}  // steals
    static Obj borrowed(PyObject *p) { return Obj(Py_XNewRef(p)); }
    Obj(const Obj &) = delete;
    Obj &operator=(const Obj &) = delete;
    Obj(Obj &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Obj &operator=(Obj &&o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Obj() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    PyObject *release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject *p_ = nullptr;
};

// ---------------------------------------------------------------- arguments

struct Sig {
    const char *fullname;  // "Gate.__new__()"
    std::vector<const char *> names;
    size_t required;
    size_t positional = SIZE_MAX;  // parameters after a "*" are keyword-only
};

struct Args {
    PyObject *v[12] = {};  // borrowed; null when absent (at most 12 parameters)
    PyObject *operator[](size_t i) const { return v[i]; }
};

Args parse_args(const Sig &sig, PyObject *args, PyObject *kwargs);

// Converts one argument; an exactly-TypeError failure is re-raised as
// "argument '{name}': {message}".
[[noreturn]] void rethrow_for_argument(const char *name);
template <class F>
auto arg(const char *name, F &&conv) -> decltype(conv()) {
    try {
        return conv();
    } catch (PyErrSet &) {
        rethrow_for_argument(name);
    }
}

// The bare class name Python shows ("Gate", not "larkspan.Gate").
std::string type_name(PyObject *obj);
[[noreturn]] void raise_cannot_convert(PyObject *obj, const char *target);

// ---------------------------------------------------------------- class objects

// Each Python class is a Box around one native value with an access counter.
struct BoxHead {
    PyObject_HEAD
    PyObject *dict;  // only used by classes with an attribute dictionary
    long borrow;     // >0 readers, -1 a writer
};

template <class T>
struct Box : BoxHead {
    T value;
};

// The type object and Python name of the class bound to native type T, set
// when the class is registered.
template <class T>
struct ClassOf {
    static inline PyTypeObject *type = nullptr;
    static inline const char *name = nullptr;
};

template <class T>
bool is_instance(PyObject *obj) {
    return PyObject_TypeCheck(obj, ClassOf<T>::type);
}

// Creates a new Python object holding `value`.
template <class T>
PyObject *wrap(T value) {
    PyTypeObject *tp = ClassOf<T>::type;
    auto *box = reinterpret_cast<Box<T> *>(check(tp->tp_alloc(tp, 0)));
    box->dict = nullptr;
    box->borrow = 0;
    new (&box->value) T(std::move(value));
    return reinterpret_cast<PyObject *>(box);
}

// Read access (RefMut: write access) to the value for the duration of a call.
template <class T, bool Mut>
class Access {
  public:
    explicit Access(PyObject *obj) : box_(reinterpret_cast<Box<T> *>(obj)) {
        if (Mut ? box_->borrow != 0 : box_->borrow < 0)
            raise(PyExc_RuntimeError, Mut ? "Already borrowed" : "Already mutably borrowed");
        box_->borrow = Mut ? -1 : box_->borrow + 1;
    }
    ~Access() { box_->borrow = Mut ? 0 : box_->borrow - 1; }
    Access(const Access &) = delete;
    Access &operator=(const Access &) = delete;
    std::conditional_t<Mut, T, const T> &operator*() const { return box_->value; }
    std::conditional_t<Mut, T, const T> *operator->() const { return &box_->value; }

  private:
    Box<T> *box_;
};
template <class T>
using Ref = Access<T, false>;
template <class T>
using RefMut = Access<T, true>;

// Raises "'X' object cannot be converted to 'T'" unless obj is a T.
template <class T>
PyObject *check_class(PyObject *obj) {
    if (!is_instance<T>(obj)) raise_cannot_convert(obj, ClassOf<T>::name);
    return obj;
}

// Checks the class, then returns a copy of the value under read access.
template <class T>
T extract(PyObject *obj) {
    return *Ref<T>(check_class<T>(obj));
}

// ---------------------------------------------------------------- type objects

template <class T>
void box_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    auto *box = reinterpret_cast<Box<T> *>(self);
    if (tp->tp_flags & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
    Py_CLEAR(box->dict);
    box->value.~T();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Shared member conventions.
int refuse_delete(const char *what);  // AttributeError "can't delete attribute"
// Setter slot of a read-only property: deleting is refused like every property,
// setting reports that the attribute is not writable. `closure` is the name.
int read_only_setter(PyObject *self, PyObject *value, void *closure);
inline PyObject *not_implemented() { return Py_NewRef(Py_NotImplemented); }
inline bool is_eq_op(int op) { return op == Py_EQ || op == Py_NE; }

}  // namespace larkspan::py

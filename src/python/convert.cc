/*
 * Converts single Python objects into the native scalars, text, bytes and permutations that the
 * binding tables accept, and turns permutations back into tuples. On failure each reader leaves a
 * Python error set and throws PyErrSet. The error is either the one the C API has already raised
 * or one set by raise_cannot_convert or raise_out_of_range.
 */
#include "python/convert.h"

#include <limits>

namespace larkspan::py {

std::string to_text(PyObject *obj) {
    if (!PyUnicode_Check(obj)) raise_cannot_convert(obj, "PyString");
    return utf8(obj);
}

std::string utf8(PyObject *str) {
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(str, &n);
    if (!s) throw PyErrSet{};
    return std::string(s, static_cast<size_t>(n));
}

Bytes to_bytes(PyObject *obj) {
    Py_buffer view;
    // Only C-contiguous buffers are read, in a single copy; the buffer error is cleared so that
    // every rejection reads as the same conversion error.
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        raise_cannot_convert(obj, "bytes-like object");
    }
    Bytes out;
    try {
        out.data.assign(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return out;
}

void raise_out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

namespace {

// A Python int (not merely an index) within U's range.
template <class U>
U to_small_uint(PyObject *obj) {
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    // For uint8_t, both 256 and -1 raise OverflowError; a genuine -1 passes the error check above
    // and is rejected here.
    if (v < 0 || static_cast<unsigned long>(v) > std::numeric_limits<U>::max()) raise_out_of_range();
    return static_cast<U>(v);
}

}  // namespace

uint8_t to_u8(PyObject *obj) { return to_small_uint<uint8_t>(obj); }
uint32_t to_u32(PyObject *obj) { return to_small_uint<uint32_t>(obj); }

uint64_t to_u64(PyObject *obj) {
    Obj idx(check(PyNumber_Index(obj)));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // -1 is also the valid value 2^64-1, so only a set error marks a failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

static_assert(sizeof(size_t) == sizeof(uint64_t));
size_t to_usize(PyObject *obj) { return to_u64(obj); }

int64_t to_i64(PyObject *obj) {
    long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

double to_f64(PyObject *obj) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    return d;
}

bool to_bool(PyObject *obj) {
    if (!PyBool_Check(obj)) raise_cannot_convert(obj, "PyBool");
    return obj == Py_True;
}

Permut32 to_permut(PyObject *obj) { return Permut32::from_iter(to_list(obj, to_u8)); }

PyObject *permut_to_py(Permut32 p) {
    Obj t(check(PyTuple_New(p.len())));
    for (unsigned i = 0; i < p.len(); ++i) PyTuple_SET_ITEM(t.get(), i, to_py_uint(p.get(i)));
    return t.release();
}

}  // namespace larkspan::py

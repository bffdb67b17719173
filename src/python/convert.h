// Conversions between Python objects and native values. The binding tables
// choose them by native type: FromPy<D> turns a Python object into a D,
// to_python turns a native value into a new reference. Failures set a Python
// error and throw PyErrSet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "groups/permutation.h"
#include "python/binding.h"

namespace larkspan::py {

// ---------------------------------------------------------------- from Python

std::string to_text(PyObject *obj);
// The text of a str.
std::string utf8(PyObject *str);
[[noreturn]] void raise_out_of_range();  // OverflowError
uint8_t to_u8(PyObject *obj);
uint32_t to_u32(PyObject *obj);
uint64_t to_u64(PyObject *obj);
size_t to_usize(PyObject *obj);
int64_t to_i64(PyObject *obj);
double to_f64(PyObject *obj);
bool to_bool(PyObject *obj);
// Any sequence but str of integers 0..255, checked by Permut32::from_iter.
Permut32 to_permut(PyObject *obj);

// Binary data, read from any contiguous buffer (bytes, bytearray, memoryview,
// a NumPy array) and returned to Python as bytes.
struct Bytes {
    std::string data;
};
Bytes to_bytes(PyObject *obj);

// The first n items of a sequence, converted by `item`. Only a list's or
// tuple's length is backed by items in memory; any other sequence's __len__
// is a claim that may lie, so grow as items arrive. Each item is held while
// it is converted: converting runs Python code (__index__, __len__, ...)
// that may change or empty the container.
template <class F>
auto convert_items(PyObject *obj, Py_ssize_t n, F &&item) -> std::vector<decltype(item(obj))> {
    std::vector<decltype(item(obj))> out;
    bool backed = PyList_CheckExact(obj) || PyTuple_CheckExact(obj);
    out.reserve(backed ? static_cast<size_t>(n) : std::min(static_cast<size_t>(n), size_t{1024}));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Obj it(check(PySequence_GetItem(obj, i)));
        out.push_back(item(it.get()));
    }
    return out;
}

// A sequence other than str, converted item by item.
template <class F>
auto to_list(PyObject *obj, F &&item) -> std::vector<decltype(item(obj))> {
    if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
    Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PyErrSet{};
    return convert_items(obj, n, item);
}

template <class A, class B>
auto to_union(PyObject *obj, const char *a_name, const char *b_name, A &&first, B &&second)
    -> decltype(first(obj)) {
    try {
        return first(obj);
    } catch (PyErrSet &) {
        clear_unless_interrupt();
    }
    try {
        return second(obj);
    } catch (PyErrSet &) {
        clear_unless_interrupt();
    }
    raise(PyExc_TypeError,
          std::string("failed to convert the value to 'Union[") + a_name + ", " + b_name + "]'");
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The function among Fn, Rest... that returns a D.
template <class D, auto Fn, auto... Rest>
D convert_by(PyObject *obj) {
    if constexpr (std::is_same_v<decltype(Fn(nullptr)), D>)
        return Fn(obj);
    else
        return convert_by<D, Rest...>(obj);
}
template <auto... Fns>
struct Converters {
    template <class D>
    static constexpr bool has = (std::is_same_v<decltype(Fns(nullptr)), D> || ...);
    template <class D>
    static D convert(PyObject *obj) {
        return convert_by<D, Fns...>(obj);
    }
};
using ScalarConverters =
    Converters<to_u8, to_u32, to_u64, to_i64, to_f64, to_bool, to_text, to_permut, to_bytes>;

// By native type: the values above by their function; any other type is a
// bound class, checked and copied under read access. `boxed` tells the
// tables that a `const D &` parameter can be read in place.
template <class D>
struct FromPy {
    static constexpr bool boxed = !ScalarConverters::has<D>;
    static D convert(PyObject *obj) {
        if constexpr (boxed)
            return extract<D>(obj);
        else
            return ScalarConverters::convert<D>(obj);
    }
};

template <class T>
struct FromPy<std::vector<T>> {
    static constexpr bool boxed = false;
    static std::vector<T> convert(PyObject *obj) { return to_list(obj, FromPy<T>::convert); }
};
// Absent and None are handled by the tables; any other value converts as T.
template <class T>
struct FromPy<std::optional<T>> {
    static constexpr bool boxed = false;
    static std::optional<T> convert(PyObject *obj) { return FromPy<T>::convert(obj); }
};

// ---------------------------------------------------------------- to Python

inline PyObject *to_py(std::string_view s) {
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline PyObject *to_py(const char *s) { return to_py(std::string_view(s)); }
inline PyObject *to_py(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject *to_py(double d) { return check(PyFloat_FromDouble(d)); }
inline PyObject *to_py_int(int64_t v) { return check(PyLong_FromLongLong(v)); }
inline PyObject *to_py_uint(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
inline PyObject *none() { return Py_NewRef(Py_None); }
// Python receives 64-bit hashes as signed values, -1 replaced by -2.
inline Py_hash_t to_py_hash(uint64_t h) {
    auto v = static_cast<Py_hash_t>(h);
    return v == -1 ? -2 : v;
}
// A tuple of ints.
PyObject *permut_to_py(Permut32 p);

template <class T, class F>
PyObject *to_py_list(const std::vector<T> &items, F &&conv) {
    Obj list(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), conv(items[i]));
    return list.release();
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class... T>
struct is_tuple_like<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T, class H, class E>
struct is_set<std::unordered_set<T, H, E>> : std::true_type {};

// By native type: integers by signedness, text as str, optional as the value
// or None, vectors as lists, sets as sets, tuples and pairs as tuples, Permut32 as a tuple
// of ints, bound classes as new objects; a PyObject * is taken as a new reference.
template <class R>
PyObject *to_python(R &&value) {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<D, PyObject *>) {
        return value;
    } else if constexpr (std::is_same_v<D, bool> || std::is_floating_point_v<D>) {
        return to_py(value);
    } else if constexpr (std::is_integral_v<D>) {
        return std::is_signed_v<D> ? to_py_int(value) : to_py_uint(value);
    } else if constexpr (std::is_convertible_v<const D &, std::string_view>) {
        return to_py(std::string_view(value));
    } else if constexpr (is_optional<D>::value) {
        return value ? to_python(*std::forward<R>(value)) : none();
    } else if constexpr (is_vector<D>::value) {
        return to_py_list(value, [](const auto &item) { return to_python(item); });
    } else if constexpr (is_tuple_like<D>::value) {
        // A failing item releases the ones before it.
        return std::apply(
            [](auto &&...item) {
                Obj items[] = {Obj(to_python(std::forward<decltype(item)>(item)))...};
                Obj t(check(PyTuple_New(static_cast<Py_ssize_t>(std::size(items)))));
                for (size_t i = 0; i < std::size(items); ++i)
                    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), items[i].release());
                return t.release();
            },
            std::forward<R>(value));
    } else if constexpr (is_set<D>::value) {
        Obj set(check(PySet_New(nullptr)));
        for (const auto &item : value) {
            Obj obj(to_python(item));
            if (PySet_Add(set.get(), obj.get()) < 0) throw PyErrSet{};
        }
        return set.release();
    } else if constexpr (std::is_same_v<D, Permut32>) {
        return permut_to_py(value);
    } else if constexpr (std::is_same_v<D, Bytes>) {
        return check(PyBytes_FromStringAndSize(value.data.data(), static_cast<Py_ssize_t>(value.data.size())));
    } else {
        return wrap(D(std::forward<R>(value)));
    }
}

}  // namespace larkspan::py

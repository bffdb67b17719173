// Conversions chosen by native type, used by the binding tables: FromPy<D>
// turns a Python object into a D, to_python turns a native value into a new
// reference. Failures set a Python error and throw PyErrSet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/binding.h"
#include "python/permut.h"

namespace larkspan::py {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class... T>
struct is_tuple_like<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};

// ---------------------------------------------------------------- from Python

// A bound class (the default): checked and copied under read access.
template <class D>
struct FromPy {
    static constexpr bool boxed = true;
    static D convert(PyObject *obj) { return extract<D>(obj); }
};

template <class D, D (*Fn)(PyObject *)>
struct FromPyBy {
    static constexpr bool boxed = false;
    static D convert(PyObject *obj) { return Fn(obj); }
};

template <> struct FromPy<uint8_t> : FromPyBy<uint8_t, to_u8> {};
template <> struct FromPy<uint16_t> : FromPyBy<uint16_t, to_u16> {};
template <> struct FromPy<uint32_t> : FromPyBy<uint32_t, to_u32> {};
template <> struct FromPy<uint64_t> : FromPyBy<uint64_t, to_u64> {};
template <> struct FromPy<int64_t> : FromPyBy<int64_t, to_i64> {};
template <> struct FromPy<double> : FromPyBy<double, to_f64> {};
template <> struct FromPy<bool> : FromPyBy<bool, to_bool> {};
template <> struct FromPy<std::string> : FromPyBy<std::string, to_text> {};
template <> struct FromPy<Permut32> : FromPyBy<Permut32, to_permut> {};

template <class T>
struct FromPy<std::vector<T>> {
    static constexpr bool boxed = false;
    static std::vector<T> convert(PyObject *obj) { return to_list(obj, FromPy<T>::convert); }
};

// Absent and None are handled by the caller; any other value converts as T.
template <class T>
struct FromPy<std::optional<T>> {
    static constexpr bool boxed = false;
    static std::optional<T> convert(PyObject *obj) { return FromPy<T>::convert(obj); }
};

// ---------------------------------------------------------------- to Python

template <class R>
PyObject *to_python(R &&value);

// A tuple of the converted items; a failing item releases the ones before it.
template <class Tuple>
PyObject *tuple_to_python(Tuple &&items) {
    return std::apply(
        [](auto &&...item) {
            Obj converted[] = {Obj(to_python(std::forward<decltype(item)>(item)))...};
            Obj t(check(PyTuple_New(static_cast<Py_ssize_t>(std::size(converted)))));
            for (size_t i = 0; i < std::size(converted); ++i)
                PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), converted[i].release());
            return t.release();
        },
        std::forward<Tuple>(items));
}

// Integers by signedness, text as str, optional as the value or None, vectors
// as lists, tuples and pairs as tuples, Permut32 as a tuple of ints, bound
// classes as new objects; a PyObject * is taken as a new reference.
template <class R>
PyObject *to_python(R &&value) {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<D, PyObject *>) {
        return value;
    } else if constexpr (std::is_same_v<D, bool>) {
        return to_py(value);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return to_py_int(value);
    } else if constexpr (std::is_integral_v<D>) {
        return to_py_uint(value);
    } else if constexpr (std::is_floating_point_v<D>) {
        return to_py(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const D &, std::string_view>) {
        std::string_view s(value);
        return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    } else if constexpr (is_optional<D>::value) {
        return value ? to_python(*std::forward<R>(value)) : none();
    } else if constexpr (is_vector<D>::value) {
        return to_py_list(value, [](const auto &item) { return to_python(item); });
    } else if constexpr (is_tuple_like<D>::value) {
        return tuple_to_python(std::forward<R>(value));
    } else if constexpr (std::is_same_v<D, Permut32>) {
        return permut_to_py(value);
    } else {
        return wrap(D(std::forward<R>(value)));
    }
}

}  // namespace larkspan::py

// Binding tables: a Python class is one call of `define_class` listing its
// members, one entry each. An entry names the member, its text signature and
// its docstring, and the native function it runs; the argument parser's
// signature ("Circ.rotate()", names, required count), __text_signature__, the
// docstring and the argument and result conversions all follow from it.
//
//   template <>
//   PyTypeObject *create_class<Circ>() {
//       return define_class<Circ>("Circ", "Circuit with an explicit trailing qubit permutation.",
//           init<&make_circ>("(instrs, perm=None)"),            // Circ(...) -> make_circ(...)
//           method<&Circ::inverse>("inverse", "($self)", "Returns inverse circuit."),
//           method<&Circ::rotate>("rotate", "($self, n)", "Circularly rotates ..."),
//           static_method<&search>("search", "(evaluator, instrs, max_size)", "..."),
//           property<&Circ::instrs>("instrs"),                  // read-only; a doc may follow
//           field<&Argument::regid>("regid"),                   // read-write data member
//           str_slot<&Circ::str>(), hash_slot<&Circ::hash_value>(), eq_slot());
//   }
//
// and a new class goes into the list in module.cc. A native function is a
// member (function) of the class or a free function taking the receiver first
// (`const T &`; `T &` runs under write access; `PyObject *` gets the object).
// Parameters convert by their type (FromPy in convert.h): integers by width,
// str, bool, float, std::vector (any sequence but str), std::optional (absent
// or None), Permut32, a bound class by value (copied) or by `const C &` (read
// in place), and `PyObject *` (as given; null when absent). A parameter whose
// signature entry has a default (`perm=None`) may be absent. Results convert
// by type (to_python in convert.h); `void` gives None.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/convert.h"

namespace larkspan::py {

// One per Python class, specialised in the class's binding file.
template <class T>
PyTypeObject *create_class();

// ---------------------------------------------------------------- calling a native function

template <class... P>
struct TypeList {};

// The receiver type (void for static functions) and the parameter types.
template <class F, bool Bound>
struct ShapeOf;
template <class R, class C, class... P, bool NE, bool B>
struct ShapeOf<R (C::*)(P...) const noexcept(NE), B> : std::type_identity<TypeList<const C &, P...>> {};
template <class R, class C, class... P, bool NE, bool B>
struct ShapeOf<R (C::*)(P...) noexcept(NE), B> : std::type_identity<TypeList<C &, P...>> {};
template <class M, class C, bool B>  // a data member reads like a const getter
struct ShapeOf<M C::*, B> : std::type_identity<TypeList<const C &>> {};
template <class R, class... P, bool NE>
struct ShapeOf<R (*)(P...) noexcept(NE), true> : std::type_identity<TypeList<P...>> {};
template <class R, class... P, bool NE>
struct ShapeOf<R (*)(P...) noexcept(NE), false> : std::type_identity<TypeList<void, P...>> {};
template <auto F, bool Bound = true>
using ShapeOfFn = typename ShapeOf<decltype(F), Bound>::type;

template <class L>
struct Front;
template <class R, class... P>
struct Front<TypeList<R, P...>> {
    using receiver = R;
    using type = std::remove_cvref_t<R>;
    using rest = TypeList<P...>;
};
// The class of a function's receiver.
template <auto F>
using ClassOfFn = typename Front<ShapeOfFn<F>>::type;

// One converted argument, alive until the call returns. TypeErrors of the
// conversion read "argument '{name}': ...".
template <class P, class D = std::remove_cvref_t<P>, bool InPlace = std::is_reference_v<P> &&FromPy<D>::boxed>
struct Param {
    D value;
    Param(PyObject *obj, const char *name) : value(convert(obj, name)) {}
    static D convert(PyObject *obj, const char *name) {
        if constexpr (is_optional<D>::value)
            if (obj == Py_None) return std::nullopt;
        if (!obj) return D{};  // absent
        return arg(name, [&] { return FromPy<D>::convert(obj); });
    }
    D &&get() { return std::move(value); }
};
// A bound class taken by reference (also the receiver): checked, then used
// in place under read access (`const C &`) or write access (`C &`).
template <class P, class D>
struct Param<P, D, true> {
    Access<D, !std::is_const_v<std::remove_reference_t<P>>> access;
    Param(PyObject *obj, const char *name) : access(arg(name, [&] { return check_class<D>(obj); })) {}
    P get() { return *access; }
};
template <class D>
struct Param<PyObject *, D, false> {
    PyObject *obj;
    Param(PyObject *o, const char *) : obj(o) {}
    PyObject *get() { return obj; }
};

// Converts the arguments in order, each kept alive, then calls F.
template <auto F, size_t I, class... Done>
PyObject *invoke(const Sig &, const Args &, TypeList<>, Done &&...done) {
    if constexpr (std::is_void_v<decltype(std::invoke(F, std::forward<Done>(done)...))>) {
        std::invoke(F, std::forward<Done>(done)...);
        return none();
    } else {
        return to_python(std::invoke(F, std::forward<Done>(done)...));
    }
}
template <auto F, size_t I, class P, class... Rest, class... Done>
PyObject *invoke(const Sig &sig, const Args &a, TypeList<P, Rest...>, Done &&...done) {
    Param<P> p(a[I], sig.names[I]);
    return invoke<F, I + 1>(sig, a, TypeList<Rest...>{}, std::forward<Done>(done)..., p.get());
}

// Signatures of the members of class T, by entry position.
template <class T, size_t I>
inline Sig member_sig;

// A method (Bound) or static method: parse, take the receiver, convert, call.
template <class T, size_t I, auto F, bool Bound>
PyObject *call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        using Shape = Front<ShapeOfFn<F, Bound>>;
        Args a = parse_args(member_sig<T, I>, args, kwargs);
        if constexpr (Bound) {
            Param<typename Shape::receiver> me(self, "self");
            return invoke<F, 0>(member_sig<T, I>, a, typename Shape::rest{}, me.get());
        } else {
            return invoke<F, 0>(member_sig<T, I>, a, typename Shape::rest{});
        }
    });
}

template <class T, size_t I, auto F>
PyObject *call_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    return call<T, I, F, false>(nullptr, args, kwargs);
}

// ---------------------------------------------------------------- the class under construction

struct ClassBuilder {
    explicit ClassBuilder(const char *class_name) : name(class_name) {}
    const char *name;
    std::string init_sig;  // "(nqubits)" when the class has a constructor
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
    std::vector<PyType_Slot> slots;
    bool with_dict = false;

    // Text kept for the life of the process (types point into it).
    static const char *keep(std::string text);
    // Adds a method; its parser signature follows from the text signature `sig`.
    void add_method(Sig &parser, const char *member, const char *sig, const char *doc, PyCFunction fn,
                    int flags);
    Sig parser_sig(const char *member, const char *sig);
    template <class F>
    void slot(int id, F *fn) {
        slots.push_back({id, reinterpret_cast<void *>(fn)});
    }
    PyTypeObject *finish(const char *doc, Py_ssize_t basicsize, destructor dealloc);
};

template <class PyFn>
PyCFunction as_cfunction(PyFn *fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// ---------------------------------------------------------------- entries

// Each entry adds itself to the class T as the I-th entry of its table.
template <auto F, bool Bound>
struct MethodEntry {
    const char *name, *sig, *doc;
    template <class T, size_t I>
    void add(ClassBuilder &b) const {
        b.add_method(member_sig<T, I>, name, sig, doc, as_cfunction(&call<T, I, F, Bound>),
                     Bound ? 0 : METH_STATIC);
    }
};
template <auto F>
MethodEntry<F, true> method(const char *name, const char *sig, const char *doc) {
    return {name, sig, doc};
}
template <auto F>
MethodEntry<F, false> static_method(const char *name, const char *sig, const char *doc) {
    return {name, sig, doc};
}

// The constructor: Python's T(...) returns F(...).
template <auto F>
struct InitEntry {
    const char *sig;
    template <class T, size_t I>
    void add(ClassBuilder &b) const {
        member_sig<T, I> = b.parser_sig("__new__", sig);
        b.init_sig = sig;
        b.slot(Py_tp_new, &call_new<T, I, F>);
    }
};
template <auto F>
InitEntry<F> init(const char *sig) {
    return {sig};
}

// T(args...) as a native function, for constructors.
template <class T, class... A>
T construct(A... a) {
    return T(std::forward<A>(a)...);
}

template <class T, auto F>
PyObject *get_property(PyObject *self, void *) {
    return guard([&] { return to_python(std::invoke(F, *Ref<T>(self))); });
}

// Deleting is refused; setting converts the value (errors name the attribute)
// before taking write access.
template <class T, auto M>
int set_field(PyObject *self, PyObject *value, void *closure) {
    const char *name = static_cast<const char *>(closure);
    if (!value) return refuse_delete(name);
    return guard([&] {
        using D = std::remove_cvref_t<decltype(std::declval<T &>().*M)>;
        D v = arg(name, [&] { return FromPy<D>::convert(value); });
        (*RefMut<T>(self)).*M = std::move(v);
        return 0;
    });
}

// A property reads F (a member, member function or function of `const T &`);
// a field also writes the data member F.
template <auto F, bool Writable>
struct PropertyEntry {
    const char *name, *doc;
    template <class T, size_t>
    void add(ClassBuilder &b) const {
        setter set = &read_only_setter;
        if constexpr (Writable) set = &set_field<T, F>;
        b.getset.push_back({name, &get_property<T, F>, set, doc, const_cast<char *>(name)});
    }
};
template <auto F>
PropertyEntry<F, false> property(const char *name, const char *doc = nullptr) {
    return {name, doc};
}
template <auto M>
PropertyEntry<M, true> field(const char *name, const char *doc = nullptr) {
    return {name, doc};
}

// ---------------------------------------------------------------- slots

// A slot of the receiver alone: Conv(F(value)) under read access.
template <class T, auto F, auto Conv>
auto unary_slot(PyObject *self) {
    return guard([&] { return Conv(std::invoke(F, *Ref<T>(self))); });
}
inline PyObject *as_text(std::string_view s) { return to_py(s); }
inline Py_ssize_t as_length(size_t n) { return static_cast<Py_ssize_t>(n); }

// `==`/`!=` by value. Ordering and foreign operands give NotImplemented, so
// Python falls back to identity for `==` and TypeError for `<`; so does a
// receiver being changed. The other operand is read like any argument.
template <class T>
PyObject *eq_slot_fn(PyObject *self, PyObject *other, int op) {
    if (reinterpret_cast<BoxHead *>(self)->borrow < 0 || !is_eq_op(op) || !is_instance<T>(other))
        return not_implemented();
    return guard([&] { return to_py((*Ref<T>(self) == *Ref<T>(other)) == (op == Py_EQ)); });
}

// Full ordering by Key(value) (its `<=>` and `==`); a foreign operand, or
// one that cannot be read, gives NotImplemented.
template <class T, auto Key>
PyObject *ordered_slot_fn(PyObject *self, PyObject *other, int op) {
    if (!is_instance<T>(self) || !is_instance<T>(other)) return not_implemented();
    try {
        Ref<T> a(self), b(other);
        const auto &ka = std::invoke(Key, *a);
        const auto &kb = std::invoke(Key, *b);
        auto c = ka <=> kb;
        switch (op) {
            case Py_LT: return to_py(c < 0);
            case Py_LE: return to_py(c <= 0);
            case Py_EQ: return to_py(ka == kb);
            case Py_NE: return to_py(!(ka == kb));
            case Py_GT: return to_py(c > 0);
            case Py_GE: return to_py(c >= 0);
            default: return not_implemented();
        }
    } catch (PyErrSet &) {
        PyErr_Clear();
        return not_implemented();
    } catch (...) {  // a key that fails otherwise is an error, never an escape into C
        translate_current_exception();
        return nullptr;
    }
}

// A cyclic sequence of instructions: View(value) has len(), cyclic_at(i) and
// instrs. len(), c[i] for any integer i (taken modulo the length), and
// iteration, which walks the instructions once (indexing never ends).
template <class T, auto View>
Py_ssize_t cyclic_len(PyObject *self) {
    return guard([&] { return as_length(std::invoke(View, *Ref<T>(self)).len()); });
}
template <class T, auto View>
PyObject *cyclic_item(PyObject *self, Py_ssize_t idx) {
    return guard([&] { return to_python(std::invoke(View, *Ref<T>(self)).cyclic_at(idx)); });
}
template <class T, auto View>
PyObject *cyclic_subscript(PyObject *self, PyObject *key) {
    return guard([&] {
        Ref<T> me(self);
        int64_t idx = arg("idx", [&] { return to_i64(key); });
        return to_python(std::invoke(View, *me).cyclic_at(idx));
    });
}
template <class T, auto View>
PyObject *cyclic_iter(PyObject *self) {
    return guard([&] {
        Obj list(to_python(std::invoke(View, *Ref<T>(self)).instrs));
        return check(PyObject_GetIter(list.get()));
    });
}

// The value itself, as a Key or View.
template <class T>
const T &itself(const T &value) {
    return value;
}

// Adds slots: `Fns` for `Ids` in order, or with_dict.
template <bool Dict, auto... Fns>
struct SlotEntry {
    const int ids[sizeof...(Fns) + 1];
    template <class T, size_t>
    void add(ClassBuilder &b) const {
        size_t i = 0;
        (b.slot(ids[i++], Fns), ...);
        b.with_dict = b.with_dict || Dict;
    }
};
template <auto F>
constexpr SlotEntry<false, &unary_slot<ClassOfFn<F>, F, &as_text>> str_slot() {
    return {{Py_tp_str}};
}
template <auto F>
constexpr SlotEntry<false, &unary_slot<ClassOfFn<F>, F, &as_text>> repr_slot() {
    return {{Py_tp_repr}};
}
template <auto F>
constexpr SlotEntry<false, &unary_slot<ClassOfFn<F>, F, &to_py_hash>> hash_slot() {
    return {{Py_tp_hash}};
}
// len(): the mapping length only (cyclic_sequence gives the sequence protocol).
template <auto F>
constexpr SlotEntry<false, &unary_slot<ClassOfFn<F>, F, &as_length>> len_slot() {
    return {{Py_mp_length}};
}
template <auto Key>
constexpr SlotEntry<false, &ordered_slot_fn<ClassOfFn<Key>, Key>> ordered_slot() {
    return {{Py_tp_richcompare}};
}
template <auto View, class T = ClassOfFn<View>>
constexpr SlotEntry<false, &cyclic_iter<T, View>, &cyclic_len<T, View>, &cyclic_item<T, View>,
                    &cyclic_len<T, View>, &cyclic_subscript<T, View>>
cyclic_sequence() {
    return {{Py_tp_iter, Py_sq_length, Py_sq_item, Py_mp_length, Py_mp_subscript}};
}
// Instances carry a __dict__ for arbitrary attributes.
constexpr SlotEntry<true> with_dict() { return {{0}}; }

// `==` by value, and any other slot given as a function.
struct EqEntry {
    template <class T, size_t>
    void add(ClassBuilder &b) const {
        b.slot(Py_tp_richcompare, &eq_slot_fn<T>);
    }
};
constexpr EqEntry eq_slot() { return {}; }
template <class Fn>
struct RawSlotEntry {
    int id;
    Fn *fn;
    template <class T, size_t>
    void add(ClassBuilder &b) const {
        b.slot(id, fn);
    }
};
template <class Fn>
RawSlotEntry<Fn> slot(int id, Fn *fn) {
    return {id, fn};
}

// ---------------------------------------------------------------- the class

// Builds and registers the type of T. `doc` follows "Name(sig)\n--\n\n" when
// the class has a constructor; without one, calling the class raises TypeError.
template <class T, class... E>
PyTypeObject *define_class(const char *name, const char *doc, const E &...entries) {
    ClassBuilder b{name};
    [&]<size_t... I>(std::index_sequence<I...>) { (entries.template add<T, I>(b), ...); }
    (std::index_sequence_for<E...>{});
    ClassOf<T>::type = b.finish(doc, sizeof(Box<T>), &box_dealloc<T>);
    ClassOf<T>::name = name;
    return ClassOf<T>::type;
}

}  // namespace larkspan::py

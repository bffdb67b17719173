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
// and the class goes into the list in module.cc. A native function is a member
// function of the class or a free function taking the receiver first
// (`const T &`; `T &` runs under write access; `PyObject *` gets the object).
// Parameters convert by their type (FromPy in convert.h): integers by width,
// str, bool, float, std::vector (any sequence but str), std::optional (absent
// or None), Permut32, a bound class by value (copied) or by `const C &` (read
// in place), and `PyObject *` (as given, may be null when optional). A
// parameter whose signature entry has a default (`perm=None`) may be absent.
// Results convert by type (to_python in convert.h); `void` gives None.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/convert.h"

namespace larkspan::py {

// One per Python class, specialised in the class's binding file; module.cc
// holds the list of classes.
template <class T>
PyTypeObject *create_class();

// ---------------------------------------------------------------- function shapes

template <class... P>
struct TypeList {};

template <class R, class Receiver, class... P>
struct Shape {
    using Result = R;
    using Recv = Receiver;
    using Params = TypeList<P...>;
};

// Bound: the function takes a receiver (member functions always do).
template <class F, bool Bound>
struct ShapeOf;
template <class R, class C, class... P, bool NE, bool B>
struct ShapeOf<R (C::*)(P...) const noexcept(NE), B> : Shape<R, const C &, P...> {};
template <class R, class C, class... P, bool NE, bool B>
struct ShapeOf<R (C::*)(P...) noexcept(NE), B> : Shape<R, C &, P...> {};
template <class R, class First, class... P, bool NE>
struct ShapeOf<R (*)(First, P...) noexcept(NE), true> : Shape<R, First, P...> {};
template <class R, class... P, bool NE>
struct ShapeOf<R (*)(P...) noexcept(NE), false> : Shape<R, void, P...> {};

// ---------------------------------------------------------------- receivers and parameters

// The receiver under read access (`const T &`), write access (`T &`), or as is.
template <class R>
struct Receiver;
template <class T>
struct Receiver<const T &> {
    Ref<T> ref;
    explicit Receiver(PyObject *self) : ref(self) {}
    const T &get() { return *ref; }
};
template <class T>
struct Receiver<T &> {
    RefMut<T> ref;
    explicit Receiver(PyObject *self) : ref(self) {}
    T &get() { return *ref; }
};
template <>
struct Receiver<PyObject *> {
    PyObject *self;
    explicit Receiver(PyObject *s) : self(s) {}
    PyObject *get() { return self; }
};

// One converted argument, alive until the call returns. TypeErrors of the
// conversion read "argument '{name}': ...".
template <class P, class D = std::remove_cvref_t<P>,
          bool InPlace = std::is_reference_v<P> && FromPy<D>::boxed>
struct Param {
    D value;
    Param(PyObject *obj, const char *name) : value(convert(obj, name)) {}
    static D convert(PyObject *obj, const char *name) {
        if constexpr (is_optional<D>::value) {
            if (!obj || obj == Py_None) return std::nullopt;
        } else {
            if (!obj) return D{};  // an absent optional argument
        }
        return arg(name, [&] { return FromPy<D>::convert(obj); });
    }
    D &&get() { return std::move(value); }
};
// A bound class taken by `const C &`: checked, then read in place.
template <class P, class D>
struct Param<P, D, true> {
    static_assert(std::is_const_v<std::remove_reference_t<P>>, "bound arguments are read-only");
    std::optional<Ref<D>> ref;
    Param(PyObject *obj, const char *name) {
        arg(name, [&] { return check_class<D>(obj); });
        ref.emplace(obj);
    }
    const D &get() { return **ref; }
};
template <class D>
struct Param<PyObject *, D, false> {
    PyObject *obj;
    Param(PyObject *o, const char *) : obj(o) {}
    PyObject *get() { return obj; }
};

// Converts the arguments in order, each kept alive, then calls F.
template <auto F, size_t I, class List>
struct Invoke;
template <auto F, size_t I>
struct Invoke<F, I, TypeList<>> {
    template <class... Done>
    static PyObject *run(const Sig &, const Args &, Done &&...done) {
        using R = decltype(std::invoke(F, std::forward<Done>(done)...));
        if constexpr (std::is_void_v<R>) {
            std::invoke(F, std::forward<Done>(done)...);
            return none();
        } else {
            return to_python(std::invoke(F, std::forward<Done>(done)...));
        }
    }
};
template <auto F, size_t I, class P, class... Rest>
struct Invoke<F, I, TypeList<P, Rest...>> {
    template <class... Done>
    static PyObject *run(const Sig &sig, const Args &a, Done &&...done) {
        Param<P> p(a[I], sig.names[I]);
        return Invoke<F, I + 1, TypeList<Rest...>>::run(sig, a, std::forward<Done>(done)..., p.get());
    }
};

// ---------------------------------------------------------------- the class under construction

struct ClassBuilder {
    const char *name;
    std::string init_sig;  // "(nqubits)" when the class has a constructor
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
    std::vector<PyType_Slot> slots;
    bool with_dict = false;

    // Text kept for the life of the process (the type points into it).
    const char *keep(std::string text);
    // "name(sig)\n--\n\ndoc", the form CPython reads __text_signature__ from.
    const char *signed_doc(const char *member, const char *sig, const char *doc);
    // The parser's signature of `member` derived from its text signature.
    Sig parser_sig(const char *member, const char *sig);
    template <class F>
    void slot(int id, F *fn) {
        slots.push_back({id, reinterpret_cast<void *>(fn)});
    }
    PyTypeObject *finish(const char *doc, Py_ssize_t basicsize, destructor dealloc);
};

// Signatures of the members of class T, by entry position.
template <class T, size_t I>
inline Sig member_sig;

template <class T, size_t I, auto F>
PyObject *call_method(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        using S = ShapeOf<decltype(F), true>;
        const Sig &sig = member_sig<T, I>;
        Args a = parse_args(sig, args, kwargs);
        Receiver<typename S::Recv> me(self);
        return Invoke<F, 0, typename S::Params>::run(sig, a, me.get());
    });
}

template <class T, size_t I, auto F>
PyObject *call_static(PyObject *, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        const Sig &sig = member_sig<T, I>;
        Args a = parse_args(sig, args, kwargs);
        return Invoke<F, 0, typename ShapeOf<decltype(F), false>::Params>::run(sig, a);
    });
}

template <class T, size_t I, auto F>
PyObject *call_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    return call_static<T, I, F>(nullptr, args, kwargs);
}

template <class PyFn>
PyCFunction as_cfunction(PyFn *fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

constexpr int KEYWORD_CALL = METH_VARARGS | METH_KEYWORDS;

// ---------------------------------------------------------------- entries

template <auto F>
struct MethodEntry {
    const char *name, *sig, *doc;
    template <class T, size_t I>
    void add(ClassBuilder &b) const {
        member_sig<T, I> = b.parser_sig(name, sig);
        b.methods.push_back({name, as_cfunction(&call_method<T, I, F>), KEYWORD_CALL, b.signed_doc(name, sig, doc)});
    }
};
template <auto F>
MethodEntry<F> method(const char *name, const char *sig, const char *doc) {
    return {name, sig, doc};
}

template <auto F>
struct StaticEntry {
    const char *name, *sig, *doc;
    template <class T, size_t I>
    void add(ClassBuilder &b) const {
        member_sig<T, I> = b.parser_sig(name, sig);
        b.methods.push_back({name, as_cfunction(&call_static<T, I, F>), KEYWORD_CALL | METH_STATIC,
                             b.signed_doc(name, sig, doc)});
    }
};
template <auto F>
StaticEntry<F> static_method(const char *name, const char *sig, const char *doc) {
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

// A read-only property: F is a member (function) of T or a function of `const T &`.
template <class T, auto F>
PyObject *get_property(PyObject *self, void *) {
    return guard([&] {
        Ref<T> me(self);
        return to_python(std::invoke(F, *me));
    });
}

// A read-write data member: deleting is refused, setting converts the value
// (errors name the attribute) before taking write access.
template <class T, auto M>
int set_field(PyObject *self, PyObject *value, void *closure) {
    const char *name = static_cast<const char *>(closure);
    if (!value) return refuse_delete(name);
    return guard_int([&] {
        using D = std::remove_cvref_t<decltype(std::declval<T &>().*M)>;
        D v = arg(name, [&] { return FromPy<D>::convert(value); });
        RefMut<T>(self).operator*().*M = std::move(v);
        return 0;
    });
}

template <auto F, bool Writable>
struct PropertyEntry {
    const char *name, *doc;
    template <class T, size_t>
    void add(ClassBuilder &b) const {
        setter set = Writable ? &set_field<T, F> : &read_only_setter;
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

template <class T, auto F>
PyObject *text_slot(PyObject *self) {
    return guard([&] { return to_python(std::invoke(F, *Ref<T>(self))); });
}

template <class T, auto F>
Py_hash_t hash_slot_fn(PyObject *self) {
    return guard_ssize([&] { return to_py_hash(std::invoke(F, *Ref<T>(self))); });
}

template <class T, auto F>
Py_ssize_t len_slot_fn(PyObject *self) {
    return guard_ssize([&] { return static_cast<Py_ssize_t>(std::invoke(F, *Ref<T>(self))); });
}

// `==`/`!=` by value. Ordering and foreign operands give NotImplemented, so
// Python falls back to identity for `==` and TypeError for `<`; so does a
// receiver being changed. The other operand is read like any argument.
template <class T>
PyObject *eq_slot_fn(PyObject *self, PyObject *other, int op) {
    auto *head = reinterpret_cast<BoxHead *>(self);
    if (head->borrow < 0 || !is_eq_op(op) || !is_instance<T>(other)) return not_implemented();
    return guard([&] {
        Ref<T> a(self);
        Ref<T> b(other);
        bool eq = *a == *b;
        return to_py(eq == (op == Py_EQ));
    });
}

template <int Id, auto F>
struct SlotEntry {
    template <class T, size_t>
    void add(ClassBuilder &b) const {
        b.slot(Id, F);
    }
};
// Slot entries name the class through the receiver of F.
template <auto F>
using ClassOfFn = std::remove_cvref_t<typename ShapeOf<decltype(F), true>::Recv>;

template <auto F>
constexpr SlotEntry<Py_tp_str, &text_slot<ClassOfFn<F>, F>> str_slot() { return {}; }
template <auto F>
constexpr SlotEntry<Py_tp_repr, &text_slot<ClassOfFn<F>, F>> repr_slot() { return {}; }
template <auto F>
constexpr SlotEntry<Py_tp_hash, &hash_slot_fn<ClassOfFn<F>, F>> hash_slot() { return {}; }
// len(): the mapping length only (a sequence protocol needs cyclic_sequence).
template <auto F>
constexpr SlotEntry<Py_mp_length, &len_slot_fn<ClassOfFn<F>, F>> len_slot() { return {}; }

struct EqEntry {
    template <class T, size_t>
    void add(ClassBuilder &b) const {
        b.slot(Py_tp_richcompare, &eq_slot_fn<T>);
    }
};
constexpr EqEntry eq_slot() { return {}; }

// Any other slot, given as a function.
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

// Instances carry a __dict__ for arbitrary attributes.
struct DictEntry {
    template <class T, size_t>
    void add(ClassBuilder &b) const {
        b.with_dict = true;
    }
};
constexpr DictEntry with_dict() { return {}; }

// ---------------------------------------------------------------- the class

// Builds and registers the type of T. `doc` follows "Name(sig)\n--\n\n" when
// the class has a constructor; without one, calling the class raises TypeError.
template <class T, class... E>
PyTypeObject *define_class(const char *name, const char *doc, const E &...entries) {
    ClassBuilder b{name};
    [&]<size_t... I>(std::index_sequence<I...>) {
        (entries.template add<T, I>(b), ...);
    }(std::index_sequence_for<E...>{});
    PyTypeObject *tp = b.finish(doc, sizeof(Box<T>), &box_dealloc<T>);
    ClassOf<T>::type = tp;
    ClassOf<T>::name = name;
    return tp;
}

}  // namespace larkspan::py

#include "python/binding_table.h"

#include <deque>
#include <string_view>

#include <structmember.h>

namespace larkspan::py {

const char *ClassBuilder::keep(std::string text) {
    // Types, their methods and signatures live as long as the process (the
    // module is made once); the store stays reachable so nothing counts as leaked.
    static auto *store = new std::deque<std::string>();
    return store->emplace_back(std::move(text)).c_str();
}

void ClassBuilder::add_method(Sig &parser, const char *member, const char *sig, const char *doc, PyCFunction fn,
                              int flags) {
    parser = parser_sig(member, sig);
    // "name(sig)\n--\n\ndoc" is the form CPython reads __text_signature__ from.
    const char *full_doc = keep(std::string(member) + sig + "\n--\n\n" + doc);
    methods.push_back({member, fn, METH_VARARGS | METH_KEYWORDS | flags, full_doc});
}

Sig ClassBuilder::parser_sig(const char *member, const char *sig) {
    Sig out{keep(std::string(name) + "." + member + "()"), {}, 0};
    std::string_view params(sig);
    params = params.substr(1, params.size() - 2);  // inside the parentheses
    bool defaults = false;
    while (!params.empty()) {
        size_t comma = params.find(", ");
        std::string_view p = params.substr(0, comma);
        params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 2);
        if (p == "*") out.positional = out.names.size();
        if (p == "$self" || p == "*" || p == "/") continue;
        size_t eq = p.find('=');
        defaults = defaults || eq != std::string_view::npos;
        out.names.push_back(keep(std::string(p.substr(0, eq))));
        if (!defaults) ++out.required;
    }
    return out;
}

namespace {

template <class Def>
Def *keep_table(std::vector<Def> defs) {
    defs.push_back({});  // the terminating entry
    static auto *store = new std::deque<std::vector<Def>>();
    return store->emplace_back(std::move(defs)).data();
}

int box_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<BoxHead *>(self)->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int box_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<BoxHead *>(self)->dict);
    return 0;
}

PyMemberDef DICT_MEMBERS[] = {{"__dictoffset__", T_PYSSIZET, offsetof(BoxHead, dict), READONLY, nullptr}, {}};

}  // namespace

// A heap type: not subclassable, no weakrefs, a __dict__ only on request.
PyTypeObject *ClassBuilder::finish(const char *doc, Py_ssize_t basicsize, destructor dealloc) {
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (with_dict) {
        flags |= Py_TPFLAGS_HAVE_GC;
        getset.push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
        slots.push_back({Py_tp_members, DICT_MEMBERS});
        slot(Py_tp_traverse, &box_traverse);
        slot(Py_tp_clear, &box_clear);
    }
    if (!methods.empty()) slots.push_back({Py_tp_methods, keep_table(std::move(methods))});
    if (!getset.empty()) slots.push_back({Py_tp_getset, keep_table(std::move(getset))});
    // Without a constructor, calling the class raises TypeError.
    if (init_sig.empty()) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    const char *full_doc = init_sig.empty() ? doc : keep(std::string(name) + init_sig + "\n--\n\n" + doc);
    slot(Py_tp_dealloc, dealloc);
    slots.push_back({Py_tp_doc, const_cast<char *>(full_doc)});
    slots.push_back({0, nullptr});
    // The interpreter copies the slots and the doc but keeps pointing at the name.
    PyType_Spec spec{keep(std::string("larkspan.") + name), static_cast<int>(basicsize), 0,
                     static_cast<unsigned>(flags), slots.data()};
    return reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&spec)));
}

}  // namespace larkspan::py

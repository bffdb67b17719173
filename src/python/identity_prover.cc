// Python class IdentityProver (no constructor: built from ECCs or read from a file).
#include "prover/prover.h"

#include "python/classes.h"
#include "python/prover_support.h"
#include "search/ecc.h"

namespace larkspan::py {

<<<<<<< HEAD
namespace {

const Sig BUILD_SIG{"IdentityProver.build_from_eccs()", {"eccs"}, 1};
const Sig APPLY_SIG{"IdentityProver.par_apply_rules()", {"identity", "additional_size"}, 2};
const Sig ADD_SIG{"IdentityProver.add_identity()", {"identity", "additional_size", "count_limit"}, 3};
const Sig ADD_SEARCH_SIG{"IdentityProver.add_identity_search()", {"identity", "additional_size", "count_limit"}, 3};
const Sig PROVE_SIG{"IdentityProver.prove_identity()", {"identity", "additional_size", "count_limit"}, 3};
const Sig PROVE_V_SIG{"IdentityProver.prove_identity_with_visited()", {"identity", "additional_size", "count_limit"}, 3};
const Sig EXPORT_SIG{"IdentityProver.export_proof()", {"identity", "additional_size", "count_limit"}, 3};
const Sig ASSUMED_SIG{"IdentityProver.get_assumed()", {}, 0};
const Sig FROM_SIG{"IdentityProver.from_postcard()", {"filepath"}, 1};
const Sig DUMP_SIG{"IdentityProver.dump_postcard()", {"filepath"}, 1};

PyObject *ids_to_py(const std::vector<IdentityCirc> &ids) {
    return to_py_list(ids, [](const IdentityCirc &i) { return wrap(i); });
}

template <class Me, class F>
PyObject *three(const Sig &sig, PyObject *self, PyObject *args, PyObject *kwargs, F &&f) {
    return guard([&] {
        Args a = parse_args(sig, args, kwargs);
        Me me(self);
        IdentityCirc id = arg("identity", [&] { return extract<IdentityCirc>(a[0]); });
        size_t add = arg("additional_size", [&] { return to_usize(a[1]); });
        size_t limit = arg("count_limit", [&] { return to_usize(a[2]); });
        return f(*me, id, add, limit);
    });
}

PyObject *p_build(PyObject *, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        Args a = parse_args(BUILD_SIG, args, kwargs);
        ECCs eccs = arg("eccs", [&] { return extract<ECCs>(a[0]); });
        return wrap(prover_build_from_eccs(eccs));
    });
}

PyObject *p_apply(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        Args a = parse_args(APPLY_SIG, args, kwargs);
        Ref<IdentityProver> me(self);
        IdentityCirc id = arg("identity", [&] { return extract<IdentityCirc>(a[0]); });
        size_t add = arg("additional_size", [&] { return to_usize(a[1]); });
        return ids_to_py(me->par_apply_rules(id, add));
    });
}

PyObject *p_add(PyObject *self, PyObject *args, PyObject *kwargs) {
    return three<RefMut<IdentityProver>>(ADD_SIG, self, args, kwargs, [](IdentityProver &p, auto &id, size_t a, size_t l) {
        return to_py(p.add_identity(id, a, l));
    });
}

PyObject *p_add_search(PyObject *self, PyObject *args, PyObject *kwargs) {
    return three<RefMut<IdentityProver>>(ADD_SEARCH_SIG, self, args, kwargs, [](IdentityProver &p, auto &id, size_t a, size_t l) {
        return prover_add_identity_search(p, id, a, l);
    });
}

PyObject *p_prove(PyObject *self, PyObject *args, PyObject *kwargs) {
    return three<Ref<IdentityProver>>(PROVE_SIG, self, args, kwargs, [](const IdentityProver &p, auto &id, size_t a, size_t l) {
        auto r = p.prove_identity(id, a, l);
        return r ? wrap(std::move(*r)) : none();
    });
}

PyObject *p_prove_v(PyObject *self, PyObject *args, PyObject *kwargs) {
    return three<Ref<IdentityProver>>(PROVE_V_SIG, self, args, kwargs, [](const IdentityProver &p, auto &id, size_t a, size_t l) {
        return prover_prove_identity_with_visited(p, id, a, l);
    });
}

PyObject *p_export(PyObject *self, PyObject *args, PyObject *kwargs) {
    return three<Ref<IdentityProver>>(EXPORT_SIG, self, args, kwargs, [](const IdentityProver &p, auto &id, size_t a, size_t l) {
        auto r = prover_export_proof(p, id, a, l);
        return r ? wrap(std::move(*r)) : none();
    });
}

PyObject *p_assumed(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        parse_args(ASSUMED_SIG, args, kwargs);
        Ref<IdentityProver> me(self);
        return ids_to_py(me->get_assumed());
    });
}

PyObject *p_from(PyObject *, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        Args a = parse_args(FROM_SIG, args, kwargs);
        std::string path = arg("filepath", [&] { return to_text(a[0]); });
        return wrap(IdentityProver::from_postcard(path));
    });
}

PyObject *p_dump(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        Args a = parse_args(DUMP_SIG, args, kwargs);
        Ref<IdentityProver> me(self);
        std::string path = arg("filepath", [&] { return to_text(a[0]); });
        me->dump_postcard(path);
        return none();
    });
}

#define M(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn))
constexpr int KW = METH_VARARGS | METH_KEYWORDS;

PyMethodDef METHODS[] = {
    {"build_from_eccs", M(p_build), KW | METH_STATIC, "build_from_eccs(eccs)\n--\n\nPython entrypoint: builds a prover from generated ECCs."},
    {"par_apply_rules", M(p_apply), KW, "par_apply_rules($self, identity, additional_size)\n--\n\nApplies one round of parallel rule rewriting bounded by `additional_size`."},
    {"add_identity", M(p_add), KW, "add_identity($self, identity, additional_size, count_limit)\n--\n\nInserts one identity into the prover, deriving it when possible.\n\nReturns `true` when this identity must be kept as an assumption."},
    {"add_identity_search", M(p_add_search), KW, "add_identity_search($self, identity, additional_size, count_limit)\n--\n\nInternal bounded search used by [`Self::add_identity`].\n\nReturns `(visited, assumed)` where `assumed=true` means the identity\ncould not be derived within `count_limit`."},
    {"prove_identity", M(p_prove), KW, "prove_identity($self, identity, additional_size, count_limit)\n--\n\nAttempts to prove one identity.\n\nReturns `None` if proved, or `Some(identity)` if the search exceeded limits."},
    {"prove_identity_with_visited", M(p_prove_v), KW, "prove_identity_with_visited($self, identity, additional_size, count_limit)\n--\n\nSame as [`Self::prove_identity`] but also returns visited identities."},
    {"export_proof", M(p_export), KW, "export_proof($self, identity, additional_size, count_limit)\n--\n\nExports a proof DAG when `identity` is derivable under the given limits."},
    {"get_assumed", M(p_assumed), KW, "get_assumed($self)\n--\n\nReturns current assumptions as a cloned list (Python helper)."},
    {"from_postcard", M(p_from), KW | METH_STATIC, "from_postcard(filepath)\n--\n\nLoads a prover from postcard serialization."},
    {"dump_postcard", M(p_dump), KW, "dump_postcard($self, filepath)\n--\n\nStores a prover as postcard serialization."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject *create_identity_prover_type() {
    return register_class<IdentityProver>({
=======
template <>
PyTypeObject *create_class<IdentityProver>() {
    return make_placeholder_type(
>>>>>>> main
        "IdentityProver",
        "Rule-based prover for circuit identities.\n\nThe prover is built from ECCs, extracts assumed rules, and can then:\n- check whether a target identity is derivable,\n- produce visited states for diagnostics,\n- export explicit proof traces.",
        {{Py_tp_methods, METHODS}},
        false,
    });
}

}  // namespace larkspan::py

// Python class Gate: an immutable handle into the gate registry.
#include "circ/gate.h"

#include "circ/instruction.h"

#include <cstring>

#define LARKSPAN_NUMPY_MAIN
#include "python/binding_table.h"
#include "python/numpy_api.h"

namespace larkspan::py {

namespace {

// NumPy (some 80 ms to import) loads only when a matrix first crosses the
// boundary, so that importing larkspan and small runs start at once. Every
// NumPy call below comes after this; the interpreter lock orders the callers.
void require_numpy() {
    static bool loaded = false;
    if (loaded) return;
    if (_import_array() < 0) throw PyErrSet{};
    loaded = true;
}

const Sig CALL_SIG{"Gate.__call__()", {}, 0};

// A two-dimensional complex128 array, used as is or via numpy.asarray.
GateMatrix to_matrix(PyObject *obj) {
    require_numpy();
    Obj arr;
    if (PyArray_Check(obj)) {
        arr = Obj::borrowed(obj);
    } else {
        Obj asarray(check(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr)));
        arr = std::move(asarray);
    }
    auto *a = reinterpret_cast<PyArrayObject *>(arr.get());
    // A byte-swapped complex128 array has the same type number but is not
    // complex128 in NumPy's sense (its dtype compares unequal); reading its
    // bytes as native doubles would register garbage.
    if (PyArray_NDIM(a) != 2 || PyArray_TYPE(a) != NPY_COMPLEX128 || !PyArray_ISNOTSWAPPED(a))
        raise_cannot_convert(obj, "ndarray[complex128, 2d]");
    npy_intp rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
    npy_intp rs = PyArray_STRIDE(a, 0), cs = PyArray_STRIDE(a, 1);
    if (rs < 0 || cs < 0) fatal("The given array can not be viewed: it has a negative stride");
    // Refuse a bad shape before copying: a broadcast view can claim far more
    // entries than it holds.
    GateMatrix::check_shape(static_cast<size_t>(rows), static_cast<size_t>(cols));
    GateMatrix m;
    m.rows = static_cast<size_t>(rows);
    m.cols = static_cast<size_t>(cols);
    m.data.resize(m.rows * m.cols);
    const char *base = static_cast<const char *>(PyArray_DATA(a));
    for (npy_intp c = 0; c < cols; ++c)
        for (npy_intp r = 0; r < rows; ++r) {
            double parts[2];
            std::memcpy(parts, base + r * rs + c * cs, sizeof parts);
            m.data[static_cast<size_t>(c * rows + r)] = Complex(parts[0], parts[1]);
        }
    return m;
}

PyObject *matrix_to_numpy(const GateMatrix &m) {
    require_numpy();
    npy_intp dims[2] = {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)};
    PyObject *arr = check(PyArray_New(&PyArray_Type, 2, dims, NPY_COMPLEX128, nullptr, nullptr, 0,
                                      NPY_ARRAY_F_CONTIGUOUS, nullptr));
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(arr)), m.data.data(),
                m.data.size() * sizeof(Complex));
    return arr;
}

PyObject *gate_matrix(const Gate16 &g) { return matrix_to_numpy(g.matrix()); }

// What a gate is called with: qubit indices or register arguments.
struct CallArgs {
    std::vector<uint8_t> qubits;
    std::vector<Argument> registers;
    bool is_registers = false;
};

CallArgs to_call_args(PyObject *args) {
    auto qubits = [](PyObject *o) { return CallArgs{to_list(o, to_u8), {}, false}; };
    auto registers = [](PyObject *o) { return CallArgs{{}, to_list(o, extract<Argument>), true}; };
    // A leading Argument rules out the qubit form; skipping that attempt
    // saves a raised and discarded error on every register-style call.
    if (PyTuple_GET_SIZE(args) > 0 && is_instance<Argument>(PyTuple_GET_ITEM(args, 0)))
        return to_union(args, "list[int]", "list[Argument]", registers, registers);
    return to_union(args, "list[int]", "list[Argument]", qubits, registers);
}

PyObject *gate_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return guard([&] {
        if (kwargs && PyDict_GET_SIZE(kwargs) > 0) parse_args(CALL_SIG, nullptr, kwargs);
        CallArgs bound = arg("args", [&] { return to_call_args(args); });
        Gate16 g = *Ref<Gate16>(self);
        if (bound.is_registers) return wrap(bind_arguments(g, bound.registers));
        return wrap(bind_qubits(g, bound.qubits));
    });
}

std::optional<Gate16> from_name(std::string name) { return Gate16::from_name(name); }
Gate16 named(std::string name) { return Gate16::named(name); }
std::vector<std::string> names() { return Gate16::names(); }

// (family, coefficients of p0..p7, (numerator, denominator) of the multiple of pi), or None.
using SymbolicTuple = std::tuple<std::string, std::vector<int64_t>, std::pair<int64_t, int64_t>>;
std::optional<SymbolicTuple> symbolic(const Gate16 &g) {
    auto form = g.symbolic();
    if (!form) return std::nullopt;
    std::vector<int64_t> coef(form->angle.coef.begin(), form->angle.coef.end());
    return SymbolicTuple{family_name(form->family), std::move(coef), {form->angle.pi_num, form->angle.pi_den}};
}

PyObject *matrix_at(const Gate16 &g, std::vector<double> params) {
    if (params.size() > MAX_INPUT_PARAMS)
        throw InvalidValue("at most " + std::to_string(MAX_INPUT_PARAMS) + " parameter values (p0..p7), got " +
                           std::to_string(params.size()));
    if (auto form = g.symbolic(); form && form->angle.inputs_used() > params.size())
        throw InvalidValue(g.display() + " uses p" + std::to_string(form->angle.inputs_used() - 1) + ", got " +
                           std::to_string(params.size()) + " parameter values");
    return matrix_to_numpy(g.matrix_at(params));
}

}  // namespace

// Matrices convert from NumPy arrays, see to_matrix.
template <>
struct FromPy<GateMatrix> {
    static constexpr bool boxed = false;
    static GateMatrix convert(PyObject *obj) { return to_matrix(obj); }
};

template <>
PyTypeObject *create_class<Gate16>() {
    return define_class<Gate16>(
        "Gate", "Parameterized quantum gate definition used by both search and Python APIs.",
        init<&Gate16::create>("(name, params, matrix)"),
        static_method<&from_name>("from_name", "(name)", "Looks up a built-in gate by display name."),
        static_method<&named>("named", "(name)",
                              "The registered gate of this display name; ValueError, listing the known names, "
                              "for any other name."),
        static_method<&names>("names", "()",
                              "Display names of every registered gate, built-in gates first, in registration "
                              "order."),
        method<&Gate16::adjoint>("adjoint", "($self)", "Returns the adjoint (inverse) gate."),
        property<&Gate16::name>("name", "Gate name."),
        property<&Gate16::params>("params", "Symbolic parameter list."),
        property<&gate_matrix>("matrix", "Dense unitary matrix."),
        method<&matrix_at>("matrix_at", "($self, params)",
                           "The matrix with the input parameters p0, p1, ... set to `params` (radians).\n\n"
                           "A gate without input parameters returns its own matrix."),
        property<&symbolic>("symbolic",
                            "Symbolic form of a parametrised gate: (family, coefficients of p0..p7, "
                            "(numerator, denominator) of the multiple of pi), or None for a fixed gate."),
        property<&Gate16::nqargs>("nqargs", "Number of qubit arguments required by this gate."),
        property<&Gate16::params_f>("params_f",
                                    "Numeric parameters evaluated with support for `pi` expressions."),
        slot(Py_tp_call, &gate_call), str_slot<&Gate16::display>(), hash_slot<&Gate16::hash_value>(), eq_slot());
}

}  // namespace larkspan::py

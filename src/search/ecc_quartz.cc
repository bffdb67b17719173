// Quartz ECC JSON export. Quartz circuits carry no trailing permutation, so
// each class is written once per distinct member permutation ("variant"),
// every member's permutation, relative to the variant's own member, being
// written out as SWAP instructions (or, without swaps, only the members of the
// variant's own permutation). Quartz builds each rule from two circuits of one
// key and needs them to declare the same qubit count: every circuit of a class
// gets the class's widest. Quartz reads a name it does not know as "h", so
// only names it knows are written: the fixed rotations become its "rz" with a
// constant parameter declared in the header, the identity gate is left out,
// and any other gate is refused unless asked for.
#include <charconv>
#include <cmath>
#include <iterator>
#include <numbers>
#include <unordered_map>

#include "circ/gate.h"
#include "search/ecc.h"
#include "utils/atomic_file.h"
#include "utils/io_error.h"
#include "utils/json.h"

namespace larkspan {

// ---------------------------------------------------------------- gates

namespace {

constexpr double PI = std::numbers::pi;

struct PhaseGate {
    uint16_t handle;
    double angle;  // the gate is diag(1, e^{i angle})
};
// The built-in rotations Quartz knows only as rz, by handle (the values of
// their parameter texts, t1/2 and tdg1/2 being rz(+-pi/8)).
constexpr PhaseGate ROTATIONS[] = {{15, PI / 8},  {16, -PI / 8},  {17, PI / 3},  {18, -PI / 3},
                                   {19, PI / 5},  {20, -PI / 5},  {21, PI / 16}, {22, -PI / 16}};
// Every built-in phase gate, in handle order: what a constant rz reads as.
constexpr PhaseGate PHASE_GATES[] = {{0, 0},         {3, PI},         {5, PI / 2},     {6, -PI / 2},
                                     {7, PI / 4},    {8, -PI / 4},    {15, PI / 8},    {16, -PI / 8},
                                     {17, PI / 3},   {18, -PI / 3},   {19, PI / 5},    {20, -PI / 5},
                                     {21, PI / 16},  {22, -PI / 16}};

// Constants read back from a file are decimal texts of doubles; 1e-9 rad is far
// below any two distinct gates above and far above a printing error.
constexpr double ANGLE_TOLERANCE = 1e-9;

}  // namespace

QuartzForm quartz_form(Gate16 g) {
    using K = QuartzForm::Kind;
    switch (g.idx) {
        case gates::I.idx: return {K::Dropped, 0, nullptr};
        case gates::H.idx: case gates::X.idx: case gates::Z.idx: case gates::Y.idx: case gates::S.idx:
        case gates::SDG.idx: case gates::T.idx: case gates::TDG.idx: case gates::CX.idx: case gates::CZ.idx:
        case gates::SWAP.idx:
            return {K::Named, 0, nullptr};
        default: break;
    }
    for (PhaseGate r : ROTATIONS)
        if (r.handle == g.idx) return {K::Rotation, r.angle, nullptr};
    // Quartz's rz is diag(e^{-it/2}, e^{it/2}): larkspan's rz and p up to a
    // global phase, which classes ignore. It has no cp, crz or rzz.
    if (auto form = g.symbolic()) {
        switch (form->family) {
            case Family::rz: case Family::p: return {K::Symbolic, 0, "rz"};
            case Family::rx: return {K::Symbolic, 0, "rx"};
            case Family::ry: return {K::Symbolic, 0, "ry"};
            default: break;
        }
    }
    return {K::Missing, 0, nullptr};
}

std::optional<Gate16> gate_of_rotation(double angle) {
    if (!std::isfinite(angle)) return std::nullopt;
    for (PhaseGate p : PHASE_GATES) {
        // The difference, reduced to [-pi, pi]: phases equal up to whole turns.
        double d = std::remainder(angle - p.angle, 2 * PI);
        if (std::abs(d) < ANGLE_TOLERANCE) return Gate16(p.handle);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- header

namespace {

// The shortest text that reads back as the same double, never in exponent form
// (Quartz reads a constant as a plain decimal number).
void append_double(std::string &out, double v) {
    if (!std::isfinite(v)) fatal("A Quartz parameter must be finite");
    char buf[512];  // the longest fixed form of a double has 309 digits before the point
    auto r = std::to_chars(buf, std::end(buf), v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

void append_wire(std::string &out, char kind, uint64_t index) {
    out.push_back('"');
    out.push_back(kind);
    json::append_uint(out, index);
    out.push_back('"');
}

}  // namespace

uint32_t QuartzHeader::constant(double value) {
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].kind == QuartzParam::Kind::Constant && params[i].value == value)
            return static_cast<uint32_t>(i);
    params.push_back(QuartzParam{QuartzParam::Kind::Constant, value, {}});
    return static_cast<uint32_t>(params.size() - 1);
}

std::vector<uint32_t> QuartzHeader::inputs() const {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].kind == QuartzParam::Kind::Input) out.push_back(static_cast<uint32_t>(i));
    return out;
}

uint32_t QuartzHeader::angle(const AngleExpr &angle) {
    auto find_or_add = [&](QuartzParam p) {
        for (size_t i = 0; i < params.size(); ++i)
            if (params[i].kind == p.kind && params[i].terms == p.terms) return static_cast<uint32_t>(i);
        params.push_back(std::move(p));
        return static_cast<uint32_t>(params.size() - 1);
    };
    std::vector<uint32_t> in = inputs();
    std::vector<uint32_t> terms;
    for (unsigned k = 0; k < MAX_INPUT_PARAMS; ++k) {
        int32_t c = angle.coef[k];
        if (c == 0) continue;
        if (k >= in.size()) fatal("The Quartz header declares no input p" + std::to_string(k));
        uint32_t t = c > 0 ? in[k] : find_or_add({QuartzParam::Kind::Neg, 0, {in[k]}});
        for (int32_t j = 0; j < (c > 0 ? c : -c); ++j) terms.push_back(t);
    }
    if (angle.pi_num != 0)
        terms.push_back(constant(std::numbers::pi * static_cast<double>(angle.pi_num) /
                                 static_cast<double>(angle.pi_den)));
    if (terms.empty()) return constant(0.0);
    uint32_t acc = terms[0];
    for (size_t k = 1; k < terms.size(); ++k) acc = find_or_add({QuartzParam::Kind::Sum, 0, {acc, terms[k]}});
    return acc;
}

std::vector<std::optional<AngleExpr>> QuartzHeader::angles() const {
    std::vector<std::optional<AngleExpr>> out;
    out.reserve(params.size());
    unsigned next_input = 0;
    for (const QuartzParam &p : params) {
        std::optional<AngleExpr> a;
        switch (p.kind) {
            case QuartzParam::Kind::Input:
                if (next_input < MAX_INPUT_PARAMS) {
                    a = AngleExpr{};
                    a->coef[next_input] = 1;
                }
                ++next_input;
                break;
            case QuartzParam::Kind::Constant:
                // A rational multiple of pi with a small denominator, as the texts of gate angles are.
                for (int64_t den = 1; den <= 64 && !a; ++den) {
                    double num = p.value / std::numbers::pi * static_cast<double>(den);
                    if (std::abs(num) < 1e6 && std::abs(num - std::round(num)) < 1e-9)
                        a = AngleExpr::pi_times(static_cast<int64_t>(std::round(num)), den);
                }
                break;
            case QuartzParam::Kind::Neg:
            case QuartzParam::Kind::Sum: {
                AngleExpr sum;
                bool ok = true;
                for (uint32_t t : p.terms) {
                    if (t >= out.size() || !out[t]) {
                        ok = false;
                        break;
                    }
                    auto added = sum.plus(*out[t]);
                    if (!added) {
                        ok = false;
                        break;
                    }
                    sum = *added;
                }
                if (ok) a = p.kind == QuartzParam::Kind::Neg ? sum.negated() : sum;
                break;
            }
        }
        out.push_back(a);
    }
    return out;
}

void QuartzHeader::write(std::string &out) const {
    out += "[[";
    json::append_uint(out, params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const QuartzParam &p = params[i];
        out.push_back(',');
        switch (p.kind) {
            case QuartzParam::Kind::Constant: append_double(out, p.value); break;
            case QuartzParam::Kind::Input: out += "\"\""; break;
            case QuartzParam::Kind::Sum:
            case QuartzParam::Kind::Neg:
                out += p.kind == QuartzParam::Kind::Sum ? "[\"add\",[" : "[\"neg\",[";
                append_wire(out, 'P', i);
                out += "],[";
                for (size_t k = 0; k < p.terms.size(); ++k) {
                    if (k > 0) out.push_back(',');
                    append_wire(out, 'P', p.terms[k]);
                }
                out += "]]";
                break;
        }
    }
    out += "],[";
    json::append_uint(out, input_values.size());
    for (double v : input_values) {
        out.push_back(',');
        append_double(out, v);
    }
    out += "]]";
}

std::vector<std::optional<double>> QuartzHeader::constant_values() const {
    std::vector<std::optional<double>> out;
    out.reserve(params.size());
    for (const QuartzParam &p : params) {
        std::optional<double> v;
        if (p.kind == QuartzParam::Kind::Constant) {
            v = p.value;
        } else if (p.kind == QuartzParam::Kind::Sum || p.kind == QuartzParam::Kind::Neg) {
            v = 0.0;
            for (uint32_t t : p.terms) {  // earlier parameters only, so already known
                if (t >= out.size() || !out[t]) {
                    v.reset();
                    break;
                }
                *v += *out[t];
            }
            if (v && p.kind == QuartzParam::Kind::Neg) *v = -*v;
        }
        out.push_back(v);
    }
    return out;
}

// ---------------------------------------------------------------- document

namespace {

// One written variant of a class: the member that sets its frame and the
// members written, in member order.
struct Variant {
    size_t head;
    std::vector<size_t> members;
};

// The members that produce a variant are the first of each distinct
// permutation, in member order (member i covers every j with
// perm_i^-1 * perm_j = identity). Without swaps a variant keeps only its own
// permutation's members and needs two of them.
std::vector<Variant> variants_of(const ECC &ecc, bool swaps) {
    const auto &members = ecc.members;
    std::vector<Variant> out;
    std::vector<size_t> heads;
    for (size_t i = 0; i < members.size(); ++i) {
        bool covered = false;
        for (size_t h : heads) covered = covered || members[h].second == members[i].second;
        if (covered) continue;
        heads.push_back(i);
        Variant v{i, {}};
        for (size_t j = 0; j < members.size(); ++j)
            if (swaps || members[j].second == members[i].second) v.members.push_back(j);
        if (v.members.size() >= 2) out.push_back(std::move(v));
    }
    return out;
}

// Member j's circuit in the variant of `head_inv` (the producer's permutation,
// inverted): its instructions, then the swaps of head_inv * perm_j.
void variant_circuit(Permut32 head_inv, const EccMember &member, std::vector<Instr32> &out) {
    out.assign(member.first.begin(), member.first.end());
    for (SwapPair s : (head_inv * member.second).generate_swaps()) out.emplace_back(gates::SWAP, s.a, s.b);
}

unsigned qubits_spanned(const std::vector<Instr32> &circuit) {
    unsigned n = 1;
    for (Instr32 i : circuit)
        for (uint8_t q : i.qargs) n = std::max<unsigned>(n, q + 1u);
    return n;
}

bool uses_swap_gates(const std::vector<ECC> &eccs) {
    for (const ECC &ecc : eccs)
        for (const auto &member : ecc.members)
            for (Instr32 i : member.first)
                if (i.gate == gates::SWAP) return true;
    return false;
}

// The classes that are written, each with its variants.
struct Plan {
    std::vector<std::pair<size_t, std::vector<Variant>>> classes;
};

Plan plan_document(const std::vector<ECC> &eccs, bool swaps) {
    Plan plan;
    for (size_t k = 0; k < eccs.size(); ++k) {
        if (eccs[k].members.size() < 2) continue;
        std::vector<Variant> variants = variants_of(eccs[k], swaps);
        if (!variants.empty()) plan.classes.emplace_back(k, std::move(variants));
    }
    return plan;
}

// The header's constants for the rotations the written circuits use, declared
// in handle order; refuses gates Quartz has no form for unless `names_as_is`.
// Returns the parameter index of each rotation by handle.
std::unordered_map<uint16_t, uint32_t> declare_params(const std::vector<ECC> &eccs, const Plan &plan,
                                                      bool names_as_is, QuartzHeader &header) {
    std::vector<bool> used(Gate16::registry_len());
    for (const auto &[k, variants] : plan.classes)
        for (const Variant &v : variants)
            for (size_t j : v.members)
                for (Instr32 i : eccs[k].members[j].first)
                    if (i.gate.idx < used.size()) used[i.gate.idx] = true;
    // The symbolic inputs come first, so that P<k> is p<k>; their values are
    // the registry's reference values.
    unsigned inputs = 0;
    for (size_t g = 0; g < used.size(); ++g)
        if (used[g] && quartz_form(Gate16(static_cast<uint16_t>(g))).kind == QuartzForm::Kind::Symbolic)
            inputs = std::max(inputs, Gate16(static_cast<uint16_t>(g)).symbolic()->angle.inputs_used());
    for (unsigned k = 0; k < inputs; ++k) {
        header.params.push_back(QuartzParam{QuartzParam::Kind::Input, 0, {}});
        header.input_values.push_back(reference_params()[k]);
    }
    std::string missing;
    std::unordered_map<uint16_t, uint32_t> rotation_params;
    for (size_t g = 0; g < used.size(); ++g) {
        if (!used[g]) continue;
        Gate16 gate(static_cast<uint16_t>(g));
        QuartzForm form = quartz_form(gate);
        if (form.kind == QuartzForm::Kind::Rotation) {
            rotation_params[gate.idx] = header.constant(form.angle);
        } else if (form.kind == QuartzForm::Kind::Symbolic) {
            rotation_params[gate.idx] = header.angle(gate.symbolic()->angle);
        } else if (form.kind == QuartzForm::Kind::Missing && !names_as_is) {
            missing += missing.empty() ? "" : ", ";
            missing += gate.display();
        }
    }
    if (!missing.empty())
        throw InvalidValue("Quartz has no gate for " + missing +
                           " (its reader would take such a name for h); names_as_is writes their display names "
                           "anyway");
    return rotation_params;
}

// The text of one instruction, [NAME,OUTPUTS,INPUTS], made once per distinct
// instruction of a document; empty for a gate that is left out.
class InstrTexts {
  public:
    explicit InstrTexts(std::unordered_map<uint16_t, uint32_t> rotation_params)
        : rotation_params_(std::move(rotation_params)) {}

    const std::string &get(Instr32 instr) {
        auto [it, fresh] = texts_.try_emplace(instr.word());
        if (fresh) make(instr, it->second);
        return it->second;
    }

  private:
    void make(Instr32 instr, std::string &t) {
        QuartzForm form = quartz_form(instr.gate);
        if (form.kind == QuartzForm::Kind::Dropped) return;
        std::string qubits;
        for (size_t k = 0; k < instr.qargs.len(); ++k) {
            if (k > 0) qubits.push_back(',');
            append_wire(qubits, 'Q', instr.qargs.q[k]);
        }
        t.push_back('[');
        if (form.kind == QuartzForm::Kind::Rotation || form.kind == QuartzForm::Kind::Symbolic) {
            t += form.kind == QuartzForm::Kind::Symbolic ? std::string("\"") + form.name + "\"" : "\"rz\"";
            t += ",[" + qubits + "],[" + qubits + ',';
            append_wire(t, 'P', rotation_params_.at(instr.gate.idx));
            t += "]]";
        } else {
            json::append_string(t, instr.gate.display());
            t += ",[" + qubits + "],[" + qubits + "]]";
        }
    }

    std::unordered_map<uint16_t, uint32_t> rotation_params_;
    std::unordered_map<uint32_t, std::string> texts_;
};

// One circuit entry, [[Q,G],[instruction,...]]; G counts the written instructions.
void circuit_json(const std::vector<Instr32> &circuit, unsigned nqubits, InstrTexts &texts, std::string &out) {
    size_t written = 0;
    for (Instr32 i : circuit) written += !texts.get(i).empty();
    out += "[[";
    json::append_uint(out, nqubits);
    out.push_back(',');
    json::append_uint(out, written);
    out += "],[";
    bool first = true;
    for (Instr32 i : circuit) {
        const std::string &text = texts.get(i);
        if (text.empty()) continue;
        if (!first) out.push_back(',');
        first = false;
        out += text;
    }
    out += "]]";
}

// The object of class variants, keyed "{class hex}_{variant}".
json::SortedObject quartz_classes(const std::vector<ECC> &eccs, const Plan &plan, InstrTexts &texts) {
    json::SortedObject classes;
    std::vector<std::vector<Instr32>> circuits;  // one class's, every variant's
    for (const auto &[k, variants] : plan.classes) {
        const auto &members = eccs[k].members;
        circuits.clear();
        unsigned nqubits = 1;
        for (const Variant &v : variants) {
            Permut32 head_inv = members[v.head].second.inv();
            for (size_t j : v.members) {
                variant_circuit(head_inv, members[j], circuits.emplace_back());
                nqubits = std::max(nqubits, qubits_spanned(circuits.back()));
            }
        }
        size_t next = 0;
        for (size_t v = 0; v < variants.size(); ++v) {
            char digits[16];
            std::string key(digits, std::to_chars(digits, std::end(digits), k, 16).ptr);
            key.push_back('_');
            json::append_uint(key, v);
            classes.add(std::move(key));
            std::string &out = classes.value();
            out.push_back('[');
            for (size_t j = 0; j < variants[v].members.size(); ++j) {
                if (j > 0) out.push_back(',');
                circuit_json(circuits[next++], nqubits, texts, out);
            }
            out.push_back(']');
        }
    }
    return classes;
}

}  // namespace

QuartzCounts ECCs::dump_quartz(const std::string &path, QuartzOptions options) const {
    // The whole document exists before the file is touched.
    bool swaps = options.swaps ? *options.swaps : uses_swap_gates(eccs);
    Plan plan = plan_document(eccs, swaps);
    QuartzHeader header;
    InstrTexts texts(declare_params(eccs, plan, options.names_as_is, header));
    json::SortedObject classes = quartz_classes(eccs, plan, texts);
    std::string head = "[";
    header.write(head);
    head.push_back(',');

    AtomicFile file(path);
    auto fail = [](int e) { throw DataError("Failed to write JSON: " + os_error_text(e)); };
    constexpr size_t CHUNK = size_t{1} << 20;
    std::string buf;
    buf.reserve(CHUNK);
    auto emit = [&](std::string_view piece) {
        if (buf.size() + piece.size() > CHUNK) {
            if (int e = file.write(buf.data(), buf.size())) fail(e);
            buf.clear();
        }
        if (piece.size() > CHUNK) {
            if (int e = file.write(piece.data(), piece.size())) fail(e);
        } else {
            buf += piece;
        }
    };
    emit(head);
    classes.write(emit);
    emit("]");
    if (int e = file.write(buf.data(), buf.size())) fail(e);
    if (int e = file.commit()) fail(e);
    return QuartzCounts{plan.classes.size(), classes.size()};
}

}  // namespace larkspan

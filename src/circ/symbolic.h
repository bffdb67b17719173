// Symbolic gate parameters: an angle that is an integer combination of the
// input parameters p0..p7 plus a rational multiple of pi ("p0", "p0+p1",
// "2*p0", "p1-pi/2"), and the parametrised gate families whose matrices are
// functions of one such angle. A symbolic gate has no single matrix; every
// evaluation picks values for p0..p7 and evaluates the gate there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkspan {

struct GateMatrix;

constexpr unsigned MAX_INPUT_PARAMS = 8;

// sum_k coef[k] * p_k + pi * pi_num / pi_den, the fraction reduced, pi_den > 0.
struct AngleExpr {
    std::array<int32_t, MAX_INPUT_PARAMS> coef{};
    int64_t pi_num = 0, pi_den = 1;

    // The expression of a text, or nothing when the text is not such a form
    // (a non-integer factor of an input, a product of two inputs, a constant
    // that is not a rational multiple of pi, ...). Whitespace is allowed.
    static std::optional<AngleExpr> parse(std::string_view text);

    // Uses at least one input parameter.
    bool is_symbolic() const;
    // One past the highest input used (0 when none).
    unsigned inputs_used() const;
    // The canonical text: inputs in order, then the multiple of pi
    // ("p0+p1", "2*p0", "-p1+pi/2"); "0" for the zero angle.
    std::string text() const;
    AngleExpr negated() const;
    // The sum, or nothing when a coefficient or the fraction grows too large.
    std::optional<AngleExpr> plus(const AngleExpr &other) const;
    // pi * num / den (den > 0), reduced.
    static AngleExpr pi_times(int64_t num, int64_t den);
    // The angle at the given input values (missing inputs count as 0).
    double value(std::span<const double> params) const;
    uint64_t hash_value() const;

    friend bool operator==(const AngleExpr &, const AngleExpr &) = default;
};

// The built-in parametrised families. Matrices act on (first qubit argument =
// high bit of the row index), as for the fixed gates:
//   rz(t)  = diag(1, e^{it})          (phase form: Qiskit's RZ(t) times e^{-it/2})
//   p(t)   = diag(1, e^{it})          (the same matrix under Qiskit's name)
//   rx(t)  = [[c, -is], [-is, c]]     with c = cos(t/2), s = sin(t/2)
//   ry(t)  = [[c, -s], [s, c]]
//   cp(t)  = diag(1, 1, 1, e^{it})
//   crz(t) = diag(1, 1, e^{-it/2}, e^{it/2})   (Qiskit's CRZ: control first)
//   rzz(t) = diag(e^{-it/2}, e^{it/2}, e^{it/2}, e^{-it/2})
enum class Family : uint8_t { rz, p, rx, ry, cp, crz, rzz };

std::optional<Family> family_from_name(std::string_view name);
const char *family_name(Family f);
unsigned family_nqargs(Family f);
GateMatrix family_matrix(Family f, double theta);

struct SymbolicForm {
    Family family;
    AngleExpr angle;

    // "rz(p0+p1)" -> rz with p0+p1; nothing unless the family is known and
    // the angle uses an input parameter.
    static std::optional<SymbolicForm> parse(std::string_view display);
    std::string display() const;
    // Every family here has family(t)^dagger = family(-t).
    SymbolicForm adjoint() const { return {family, angle.negated()}; }
    GateMatrix matrix_at(std::span<const double> params) const;
    uint64_t hash_value() const;

    friend bool operator==(const SymbolicForm &, const SymbolicForm &) = default;
};

// The values of p0..p7 at which the registry stores a symbolic gate's matrix
// (what code that knows no parameter values, such as StateVec.apply, sees):
// fixed, generic angles with no rational relation to pi or to each other.
std::span<const double> reference_params();

}  // namespace larkspan

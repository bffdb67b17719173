/*
 * Turns angle texts linear in the inputs p0, p1, … and pi into exact fractions and keeps them as
 * AngleExpr values, which can be printed, negated, added, evaluated and hashed. SymbolicForm pairs
 * such an angle with a named rotation family. Its display text, such as "rz(p0+pi/2)", goes back
 * through SymbolicForm::parse, which splits off the family name and hands the angle to
 * AngleExpr::parse. That in turn runs Parser over exact Linear forms and keeps the result only if
 * it fits the AngleExpr ranges. matrix_at evaluates the angle at concrete parameters and builds
 * the family's matrix from it.
 */
#include "circ/symbolic.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "circ/gate.h"
#include "utils/fatal.h"
#include "utils/siphash.h"

namespace larkspan {

namespace {

// Numerators and denominators stay far below this, so products of two never overflow.
constexpr int64_t LIMIT = int64_t{1} << 24;

struct Frac {
    int64_t num = 0, den = 1;
};

// Moves the sign onto the numerator, reduces by the gcd and refuses a zero denominator or any part
// beyond LIMIT; make(4, -6) gives -2/3.
std::optional<Frac> make(int64_t num, int64_t den) {
    if (den == 0) return std::nullopt;
    if (den < 0) num = -num, den = -den;
    int64_t g = std::gcd(num < 0 ? -num : num, den);
    if (g > 1) num /= g, den /= g;
    if (num > LIMIT || num < -LIMIT || den > LIMIT) return std::nullopt;
    return Frac{num, den};
}

// Cross-multiplies with sign +1 or -1 choosing sum or difference, e.g. 1/2 - 1/3 = (3 - 2)/6 =
// 1/6. Inputs within LIMIT keep each product under 2^48.
std::optional<Frac> add(Frac a, Frac b, int sign) { return make(a.num * b.den + sign * b.num * a.den, a.den * b.den); }
std::optional<Frac> mul(Frac a, Frac b) { return make(a.num * b.num, a.den * b.den); }

// A linear form over the inputs, pi and plain numbers.
struct Linear {
    // coef[k] is the factor of input pk; pi and number are the factors of pi and of 1.
    std::array<Frac, MAX_INPUT_PARAMS> coef{};
    Frac pi, number;

    bool is_number() const {
        for (const Frac &c : coef)
            if (c.num != 0) return false;
        return pi.num == 0;
    }
};

// Any component that leaves range discards the whole result.
std::optional<Linear> combine(const Linear &a, const Linear &b, int sign) {
    Linear r;
    for (unsigned k = 0; k < MAX_INPUT_PARAMS; ++k) {
        auto c = add(a.coef[k], b.coef[k], sign);
        if (!c) return std::nullopt;
        r.coef[k] = *c;
    }
    auto pi = add(a.pi, b.pi, sign), number = add(a.number, b.number, sign);
    if (!pi || !number) return std::nullopt;
    r.pi = *pi, r.number = *number;
    return r;
}

std::optional<Linear> scale(const Linear &a, Frac f) {
    Linear r;
    for (unsigned k = 0; k < MAX_INPUT_PARAMS; ++k) {
        auto c = mul(a.coef[k], f);
        if (!c) return std::nullopt;
        r.coef[k] = *c;
    }
    auto pi = mul(a.pi, f), number = mul(a.number, f);
    if (!pi || !number) return std::nullopt;
    r.pi = *pi, r.number = *number;
    return r;
}

// expr := sign? term (("+" | "-") term)*;  term := factor (("*" | "/") factor)*;
// factor := integer | "pi" | "p" digit | "(" expr ")" | "-" factor
class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    // The whole text must be consumed, trailing spaces and tabs aside; "1.5" stops at the point
    // and is refused here.
    std::optional<Linear> run() {
        auto r = expr();
        skip();
        if (!r || pos_ != s_.size()) return std::nullopt;
        return r;
    }

  private:
    // Bounds recursion; expr and each leading minus in factor count one level.
    static constexpr unsigned MAX_DEPTH = 32;

    void skip() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    bool eat(char c) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::optional<Linear> expr() {
        if (++depth_ > MAX_DEPTH) return std::nullopt;
        auto acc = term();
        while (acc) {
            int sign = eat('+') ? 1 : eat('-') ? -1 : 0;
            if (sign == 0) break;
            auto rhs = term();
            if (!rhs) return std::nullopt;
            acc = combine(*acc, *rhs, sign);
        }
        --depth_;
        return acc;
    }

    std::optional<Linear> term() {
        auto acc = factor();
        while (acc) {
            bool times = eat('*');
            if (!times && !eat('/')) break;
            auto rhs = factor();
            if (!rhs) return std::nullopt;
            // Multiplication commutes, so a number on the left moves right: "2*p0" becomes p0
            // scaled by 2. Division never swaps, so "2/p0" is refused below.
            if (times && acc->is_number()) std::swap(*acc, *rhs);
            if (!rhs->is_number()) return std::nullopt;  // a product of two angles is no angle
            Frac f = rhs->number;
            // Dividing multiplies by the reciprocal, with the sign moved back to the numerator:
            // "/-3" gives -1/3.
            if (!times) {
                if (f.num == 0) return std::nullopt;
                f = Frac{f.den, f.num};
                if (f.den < 0) f.num = -f.num, f.den = -f.den;
            }
            acc = scale(*acc, f);
        }
        return acc;
    }

    std::optional<Linear> factor() {
        skip();
        if (pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        Linear r;
        if (c == '-') {
            ++pos_;
            if (++depth_ > MAX_DEPTH) return std::nullopt;
            auto inner = factor();
            --depth_;
            return inner ? scale(*inner, Frac{-1, 1}) : std::nullopt;
        }
        if (c == '(') {
            ++pos_;
            auto inner = expr();
            if (!inner || !eat(')')) return std::nullopt;
            return inner;
        }
        // Only integers; the value is refused as soon as it passes LIMIT.
        if (c >= '0' && c <= '9') {
            int64_t v = 0;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                v = v * 10 + (s_[pos_++] - '0');
                if (v > LIMIT) return std::nullopt;
            }
            r.number = Frac{v, 1};
            return r;
        }
        // "pi" is tried before "p" digit, so "pi" is never read as an input.
        if (s_.substr(pos_, 2) == "pi") {
            pos_ += 2;
            r.pi = Frac{1, 1};
        } else if (c == 'p' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] < '0' + int(MAX_INPUT_PARAMS)) {
            r.coef[static_cast<size_t>(s_[pos_ + 1] - '0')] = Frac{1, 1};
            pos_ += 2;
        } else {
            return std::nullopt;
        }
        // "pi2" or "p10" are other names, not pi or p1 followed by a digit.
        if (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
            return std::nullopt;
        return r;
    }

    std::string_view s_;
    size_t pos_ = 0;
    unsigned depth_ = 0;
};

// The coefficient k of a term, written before `what` ("p0", "pi"): "", "-", "2*", "-2*".
void append_term(std::string &out, int64_t k, std::string_view what, int index) {
    // A negative term always shows its minus; a plus is written only after an earlier term.
    // Magnitude 1 is left out, and index -1 appends no digit: k = -2, "p", 1 gives "-2*p1".
    if (k < 0)
        out += '-';
    else if (!out.empty())
        out += '+';
    int64_t a = k < 0 ? -k : k;
    if (a != 1) {
        out += std::to_string(a);
        out += '*';
    }
    out += what;
    if (index >= 0) out += static_cast<char>('0' + index);
}

}  // namespace

// Any plain-number part is refused, so "p0+1" fails. Input coefficients must be whole and within
// ±1024, so "p0/2" fails, while the pi coefficient stays a reduced fraction.
std::optional<AngleExpr> AngleExpr::parse(std::string_view text) {
    auto lin = Parser(text).run();
    if (!lin || lin->number.num != 0) return std::nullopt;
    AngleExpr e;
    for (unsigned k = 0; k < MAX_INPUT_PARAMS; ++k) {
        const Frac &c = lin->coef[k];
        if (c.den != 1 || c.num > 1024 || c.num < -1024) return std::nullopt;
        e.coef[k] = static_cast<int32_t>(c.num);
    }
    e.pi_num = lin->pi.num;
    e.pi_den = lin->pi.den;
    return e;
}

bool AngleExpr::is_symbolic() const { return inputs_used() > 0; }

// One past the highest input with a nonzero coefficient: only p2 set gives 3.
unsigned AngleExpr::inputs_used() const {
    for (unsigned k = MAX_INPUT_PARAMS; k-- > 0;)
        if (coef[k] != 0) return k + 1;
    return 0;
}

// Inputs in order, then the pi term with "/den". Coefficient 1 on p0 and -1/2 on pi give
// "p0-pi/2", which parse reads back since "2*pi/3" is (2*pi)/3.
std::string AngleExpr::text() const {
    std::string out;
    for (unsigned k = 0; k < MAX_INPUT_PARAMS; ++k)
        if (coef[k] != 0) append_term(out, coef[k], "p", static_cast<int>(k));
    if (pi_num != 0) {
        append_term(out, pi_num, "pi", -1);
        if (pi_den != 1) {
            out += '/';
            out += std::to_string(pi_den);
        }
    }
    return out.empty() ? "0" : out;
}

// Coefficients within ±1024 stay in range when negated; the denominator keeps its sign.
AngleExpr AngleExpr::negated() const {
    AngleExpr e = *this;
    for (int32_t &c : e.coef) c = -c;
    e.pi_num = -pi_num;
    return e;
}

// Keeps the same ±1024 bound as parse, and the pi sum fails past LIMIT.
std::optional<AngleExpr> AngleExpr::plus(const AngleExpr &other) const {
    AngleExpr r;
    for (unsigned k = 0; k < MAX_INPUT_PARAMS; ++k) {
        int64_t c = int64_t{coef[k]} + other.coef[k];
        if (c > 1024 || c < -1024) return std::nullopt;
        r.coef[k] = static_cast<int32_t>(c);
    }
    auto pi = add(Frac{pi_num, pi_den}, Frac{other.pi_num, other.pi_den}, 1);
    if (!pi) return std::nullopt;
    r.pi_num = pi->num, r.pi_den = pi->den;
    return r;
}

// A zero denominator or an out-of-range fraction is fatal rather than an empty result.
AngleExpr AngleExpr::pi_times(int64_t num, int64_t den) {
    auto f = make(num, den);
    if (!f) fatal("pi_times: the fraction is out of range");
    AngleExpr r;
    r.pi_num = f->num, r.pi_den = f->den;
    return r;
}

// Inputs beyond params.size() count as zero, and extra params are ignored.
double AngleExpr::value(std::span<const double> params) const {
    double v = 0.0;
    for (unsigned k = 0; k < MAX_INPUT_PARAMS && k < params.size(); ++k) v += coef[k] * params[k];
    if (pi_num != 0) v += 3.141592653589793 * static_cast<double>(pi_num) / static_cast<double>(pi_den);
    return v;
}

// Each coefficient is sign-extended to 64 bits, then pi_num and pi_den, in a fixed order.
uint64_t AngleExpr::hash_value() const {
    SipHasher13 h;
    for (int32_t c : coef) h.write_u64(static_cast<uint64_t>(static_cast<int64_t>(c)));
    h.write_u64(static_cast<uint64_t>(pi_num));
    h.write_u64(static_cast<uint64_t>(pi_den));
    return h.finish();
}

namespace {
// The position in this table is the Family value, in both family_from_name and family_name.
constexpr const char *FAMILY_NAMES[] = {"rz", "p", "rx", "ry", "cp", "crz", "rzz"};
}

std::optional<Family> family_from_name(std::string_view name) {
    for (size_t i = 0; i < std::size(FAMILY_NAMES); ++i)
        if (name == FAMILY_NAMES[i]) return static_cast<Family>(i);
    return std::nullopt;
}

const char *family_name(Family f) { return FAMILY_NAMES[static_cast<size_t>(f)]; }

unsigned family_nqargs(Family f) { return f == Family::cp || f == Family::crz || f == Family::rzz ? 2 : 1; }

// Stored column-major, as set writes data[col * d + r]. rz and p give the same diag(1, e^{iθ}).
// crz is diag(1, 1, e^{-iθ/2}, e^{iθ/2}) and rzz is diag(e^{-iθ/2}, e^{iθ/2}, e^{iθ/2},
// e^{-iθ/2}). At θ = pi, rx is about [[0, -i], [-i, 0]].
GateMatrix family_matrix(Family f, double theta) {
    const Complex i(0, 1);
    const Complex e = std::polar(1.0, theta), h = std::polar(1.0, theta / 2), hc = std::conj(h);
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    GateMatrix m;
    size_t d = family_nqargs(f) == 1 ? 2 : 4;
    m.rows = m.cols = d;
    m.data.assign(d * d, Complex(0, 0));
    auto set = [&](size_t r, size_t col, Complex v) { m.data[col * d + r] = v; };
    switch (f) {
    case Family::rz:
    case Family::p:
        set(0, 0, 1), set(1, 1, e);
        break;
    case Family::rx:
        set(0, 0, c), set(0, 1, -i * s), set(1, 0, -i * s), set(1, 1, c);
        break;
    case Family::ry:
        set(0, 0, c), set(0, 1, -s), set(1, 0, s), set(1, 1, c);
        break;
    case Family::cp:
        set(0, 0, 1), set(1, 1, 1), set(2, 2, 1), set(3, 3, e);
        break;
    case Family::crz:
        set(0, 0, 1), set(1, 1, 1), set(2, 2, hc), set(3, 3, h);
        break;
    case Family::rzz:
        set(0, 0, hc), set(1, 1, h), set(2, 2, h), set(3, 3, hc);
        break;
    }
    return m;
}

// The family is everything before the first "(" and the angle everything up to the final ")".
// Constant angles are refused, so "rz(pi/2)" gives nothing while "rz(p0+pi/2)" gives rz with p0 at
// 1 and pi at 1/2.
std::optional<SymbolicForm> SymbolicForm::parse(std::string_view display) {
    size_t open = display.find('(');
    if (open == std::string_view::npos || display.empty() || display.back() != ')') return std::nullopt;
    auto family = family_from_name(display.substr(0, open));
    if (!family) return std::nullopt;
    auto angle = AngleExpr::parse(display.substr(open + 1, display.size() - open - 2));
    if (!angle || !angle->is_symbolic()) return std::nullopt;
    return SymbolicForm{*family, *angle};
}

std::string SymbolicForm::display() const { return std::string(family_name(family)) + "(" + angle.text() + ")"; }

GateMatrix SymbolicForm::matrix_at(std::span<const double> params) const {
    return family_matrix(family, angle.value(params));
}

// The family index, then the angle's own hash.
uint64_t SymbolicForm::hash_value() const {
    SipHasher13 h;
    h.write_u64(static_cast<uint64_t>(family));
    h.write_u64(angle.hash_value());
    return h.finish();
}

std::span<const double> reference_params() {
    // Arbitrary angles spread over (0, 2 pi), none near a simple multiple of pi.
    static const std::array<double, MAX_INPUT_PARAMS> values = {
        2.6026170600512493, 4.5994417536720665, 1.4836084485609226, 5.3826215271542365,
        0.9217395102390744, 3.8173009405451383, 6.0131502787406515, 2.0914087628174066,
    };
    // The span refers to static storage, so it stays valid for the whole run.
    return values;
}

}  // namespace larkspan

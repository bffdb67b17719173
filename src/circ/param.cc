#include "circ/param.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "utils/fatal.h"

namespace larkspan {

namespace {

constexpr const char *RULE_NAMES[] = {"real", "id",  "nninteger", "exp",      "term",      "factor",
                                      "plus", "mul", "power",     "unary_op", "WHITESPACE"};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
// Columns count characters, so UTF-8 continuation bytes do not advance them.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a parse failed: line and column (1-based, in characters), the line
// itself and a marker under the column, then `message`.
std::string format_report(std::string_view text, size_t pos, const std::string &message) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos; ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < pos && text[i + 1] == '\n') {
            ++i;
            ++line, col = 1;
        } else if (c == '\n') {
            ++line, col = 1;
        } else if (!is_continuation(c)) {
            ++col;
        }
    }
    size_t line_start = text.rfind('\n', pos == 0 ? std::string_view::npos : pos - 1);
    line_start = (pos == 0 || line_start == std::string_view::npos) ? 0 : line_start + 1;
    size_t line_end = text.find('\n', pos);
    line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
    std::string_view raw = text.substr(line_start, line_end - line_start);

    // A failure right at a line break shows the break characters visibly;
    // otherwise they are dropped from the shown line.
    bool at_break = pos < text.size() && (text[pos] == '\n' || text[pos] == '\r');
    std::string shown;
    for (char c : raw) {
        if (c == '\r' || c == '\n') {
            if (at_break) shown += c == '\r' ? "\u240D" : "\u240A";
        } else {
            shown += c;
        }
    }
    std::string underline;
    size_t chars = 0;
    for (size_t i = 0; i < shown.size() && chars + 1 < col; ++i) {
        if (is_continuation(shown[i])) continue;
        underline += shown[i] == '\t' ? '\t' : ' ';
        ++chars;
    }
    underline += "^---";

    std::string lineno = std::to_string(line);
    std::string pad(lineno.size(), ' ');
    std::string out;
    out += pad + "--> " + lineno + ":" + std::to_string(col) + "\n";
    out += pad + " |\n";
    out += lineno + " | " + shown + "\n";
    out += pad + " | " + underline + "\n";
    out += pad + " |\n";
    out += pad + " = " + message;
    return out;
}

// "a", "a or b", "a, b, or c".
std::string enumerate_rules(const std::vector<Rule> &rules) {
    std::string s;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (i > 0) s += rules.size() == 2 ? " or " : (i + 1 == rules.size() ? ", or " : ", ");
        s += rule_name(rules[i]);
    }
    return s;
}

// The matcher. Besides the tree it keeps, as its error report, the furthest
// position at which a rule failed and the rules that failed there. A rule
// whose sub-rules all failed at its own start position replaces them in that
// list (the sub-rules made no progress, so naming the rule says more), unless
// exactly one sub-rule failed there, which is then kept instead.
class Matcher {
  public:
    explicit Matcher(std::string_view text) : in_(text) {}

    ParseOutcome run() {
        if (exp()) return {ParseTree(in_, std::move(nodes_)), {}};
        if (too_deep_)
            return {std::nullopt,
                    format_report(in_, too_deep_pos_,
                                  "expressions nested more than " + std::to_string(ExprParser::MAX_NESTING) +
                                      " levels deep are not supported")};
        std::sort(attempts_.begin(), attempts_.end());
        attempts_.erase(std::unique(attempts_.begin(), attempts_.end()), attempts_.end());
        std::string msg = attempts_.empty() ? "unknown parsing error" : "expected " + enumerate_rules(attempts_);
        return {std::nullopt, format_report(in_, attempt_pos_, msg)};
    }

  private:
    std::string_view in_;
    size_t pos_ = 0;
    std::vector<ParseNode> nodes_;
    size_t attempt_pos_ = 0;
    std::vector<Rule> attempts_;
    unsigned depth_ = 0;
    bool too_deep_ = false;
    size_t too_deep_pos_ = 0;

    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return in_[pos_]; }

    size_t attempts_at(size_t pos) const { return pos == attempt_pos_ ? attempts_.size() : 0; }

    // `before`: the attempts recorded at `pos` when the rule started there.
    void track(Rule r, size_t pos, size_t before) {
        if (attempts_at(pos) == before + 1) return;
        if (pos == attempt_pos_) attempts_.resize(before);
        if (pos > attempt_pos_) {
            attempts_.clear();
            attempt_pos_ = pos;
        }
        if (pos == attempt_pos_) attempts_.push_back(r);
    }

    // A rule leaves a node on success; on failure it leaves nothing, restores
    // the position and is recorded for the error report.
    template <class F>
    bool rule(Rule r, F &&body) {
        if (too_deep_) return false;
        size_t start = pos_;
        size_t before = attempts_at(start);
        size_t idx = nodes_.size();
        nodes_.push_back({r, start, start, 0});
        if (body()) {
            nodes_[idx].end = pos_;
            nodes_[idx].next = nodes_.size();
            return true;
        }
        nodes_.resize(idx);
        pos_ = start;
        if (!too_deep_) track(r, start, before);
        return false;
    }

    // Implicit whitespace between the elements of non-atomic rules.
    bool skip() {
        while (!at_end() && is_ws(peek())) ++pos_;
        return true;
    }

    bool lit(std::string_view s) {
        if (in_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }

    // The rules that nest (exp, term, factor, power) run on a stack of their
    // own rather than the native one, so that no thread stack, however
    // small, limits the depth. Each frame is one rule invocation paused where
    // it called a nested rule, with what rule(), the sequences and the
    // repetitions keep in locals. The steps are those of the recursive form,
    // in the same order, so the tree and the error reports are the same:
    //
    //   exp    = rule(exp,    skip term    skip repeat(plus  skip term))
    //   term   = rule(term,   factor       skip repeat(mul   skip factor))
    //   factor = rule(factor, power        skip repeat("^"   skip power))
    //   power  = depth check, rule(power, real / nninteger
    //              / seq("(" skip exp skip ")") / seq(unary_op skip "(" skip exp skip ")")
    //              / seq("-" skip power) / id)
    //
    // where repeat(item) = item* with whitespace skipped before every item
    // but the first, and a failed item or sequence restores position and tree.
    enum class Nested : uint8_t { exp, term, factor, power };

    struct Frame {
        Nested rule;
        uint8_t state;
        size_t start, before, idx;    // as in rule()
        size_t mark_pos, mark_nodes;  // where the current sequence or repeated item began
    };
    std::vector<Frame> frames_;

    // What a frame does next: call a nested rule, or end with a result.
    struct Step {
        bool calls;
        Nested callee;
        bool ok;
    };
    static Step call(Nested r) { return {true, r, false}; }
    static Step finish(bool ok) { return {false, Nested::exp, ok}; }

    static Rule rule_of(Nested r) {
        constexpr Rule RULES[] = {Rule::exp, Rule::term, Rule::factor, Rule::power};
        return RULES[static_cast<size_t>(r)];
    }

    // Starts nested rule r as rule() does; false if it fails at once.
    bool enter(Nested r) {
        if (r == Nested::power) {
            if (depth_ > ExprParser::MAX_NESTING && !too_deep_) {
                too_deep_ = true;
                too_deep_pos_ = pos_;
            }
            ++depth_;
        }
        if (too_deep_) {
            if (r == Nested::power) --depth_;
            return false;
        }
        frames_.push_back({r, 0, pos_, attempts_at(pos_), nodes_.size(), 0, 0});
        nodes_.push_back({rule_of(r), pos_, pos_, 0});
        return true;
    }

    // Ends the innermost rule with its body's outcome, as rule() does.
    bool leave(bool ok) {
        Frame f = frames_.back();
        frames_.pop_back();
        if (ok) {
            nodes_[f.idx].end = pos_;
            nodes_[f.idx].next = nodes_.size();
        } else {
            nodes_.resize(f.idx);
            pos_ = f.start;
            if (!too_deep_) track(rule_of(f.rule), f.start, f.before);
        }
        if (f.rule == Nested::power) --depth_;
        return ok;
    }

    void mark(Frame &f) const { f.mark_pos = pos_, f.mark_nodes = nodes_.size(); }
    void restore(const Frame &f) {
        pos_ = f.mark_pos;
        nodes_.resize(f.mark_nodes);
    }

    bool exp() {
        frames_.reserve(4 * 16);  // four frames per level; enough for 16 levels before growing
        if (!enter(Nested::exp)) return false;
        bool result = false;  // of the rule called last
        for (;;) {
            Step s = resume(frames_.back(), result);
            if (s.calls) {
                result = false;  // unless the callee starts; then its own result comes back
                enter(s.callee);
                continue;
            }
            result = leave(s.ok);
            if (frames_.empty()) return result;
        }
    }

    // Runs frame f on from its state; `r` is what the rule it called returned.
    Step resume(Frame &f, bool r) {
        switch (f.rule) {
            case Nested::exp: return resume_list(f, r, Nested::term, [&] { return plus(); });
            case Nested::term: return resume_list(f, r, Nested::factor, [&] { return mul(); });
            case Nested::factor: return resume_list(f, r, Nested::power, [&] { return lit("^"); });
            case Nested::power: return resume_power(f, r);
        }
        return finish(false);
    }

    // exp, term and factor: item (separator item)*.
    template <class Sep>
    Step resume_list(Frame &f, bool r, Nested item, Sep &&separator) {
        switch (f.state) {
            case 0:
                if (f.rule == Nested::exp) skip();  // the explicit leading WHITESPACE*
                f.state = 1;
                return call(item);
            case 1:  // the first item returned
                if (!r) return finish(false);
                skip();
                mark(f);
                break;
            default:  // a repeated item returned
                if (!r) {
                    restore(f);
                    return finish(true);
                }
                mark(f);
                skip();
                break;
        }
        if (!separator()) {
            restore(f);
            return finish(true);
        }
        skip();
        f.state = 2;
        return call(item);
    }

    // power: the ordered choice, one alternative after another.
    Step resume_power(Frame &f, bool r) {
        for (;;) {
            switch (f.state) {
                case 0:
                    if (real() || nninteger()) return finish(true);
                    f.state = 1;
                    break;
                case 1:  // "(" exp ")"
                    mark(f);
                    if (lit("(") && skip()) {
                        f.state = 2;
                        return call(Nested::exp);
                    }
                    restore(f);
                    f.state = 3;
                    break;
                case 2:
                    if (r && skip() && lit(")")) return finish(true);
                    restore(f);
                    f.state = 3;
                    break;
                case 3:  // unary_op "(" exp ")"
                    mark(f);
                    if (unary_op() && skip() && lit("(") && skip()) {
                        f.state = 4;
                        return call(Nested::exp);
                    }
                    restore(f);
                    f.state = 5;
                    break;
                case 4:
                    if (r && skip() && lit(")")) return finish(true);
                    restore(f);
                    f.state = 5;
                    break;
                case 5:  // "-" power
                    mark(f);
                    if (lit("-") && skip()) {
                        f.state = 6;
                        return call(Nested::power);
                    }
                    restore(f);
                    f.state = 7;
                    break;
                case 6:
                    if (r) return finish(true);
                    restore(f);
                    f.state = 7;
                    break;
                default: return finish(id());
            }
        }
    }

    bool real() {
        return rule(Rule::real, [&] {
            size_t p = pos_;
            while (!at_end() && is_digit(peek())) ++pos_;
            if (pos_ == p || !lit(".")) return false;
            while (!at_end() && is_digit(peek())) ++pos_;
            return true;
        });
    }

    bool nninteger() {
        return rule(Rule::nninteger, [&] {
            if (at_end()) return false;
            if (peek() >= '1' && peek() <= '9') {
                ++pos_;
                while (!at_end() && is_digit(peek())) ++pos_;
                return true;
            }
            return lit("0");
        });
    }

    bool id() {
        return rule(Rule::id, [&] {
            if (at_end() || !is_lower(peek())) return false;
            ++pos_;
            while (!at_end() && (is_upper(peek()) || is_lower(peek()) || is_digit(peek()) || peek() == '_'))
                ++pos_;
            return true;
        });
    }

    bool unary_op() {
        return rule(Rule::unary_op, [&] {
            return lit("sin") || lit("cos") || lit("tan") || lit("exp") || lit("ln") || lit("sqrt");
        });
    }

    bool plus() {
        return rule(Rule::plus, [&] { return lit("+") || lit("-"); });
    }

    bool mul() {
        return rule(Rule::mul, [&] { return lit("*") || lit("/"); });
    }
};

// Decimal text (digits, optionally a point and more digits) to the nearest
// double, independent of the process locale. Values beyond the range of
// doubles round to infinity, values below the smallest one to zero.
double read_double(std::string_view text) {
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
        std::string_view whole = text.substr(0, text.find('.'));
        bool large = whole.find_first_not_of('0') != std::string_view::npos;
        return large ? HUGE_VAL : 0.0;
    }
    if (ec != std::errc() || ptr != text.data() + text.size())
        fatal("malformed number " + std::string(text) + " in a parse tree");
    return v;
}

// Evaluates the subtree of node `root` on a stack of its own (nesting costs
// no native stack). A frame is a node being evaluated; its operand children
// are evaluated one after another, left to right, and their values folded
// in as they come back, so that values and the first error are exactly
// those of the walk eval_expr / eval_term / eval_factor / eval_power
// describe:
//   exp, term: operand (operator operand)*, applied with caculate
//   factor:    power+, combined with pow
//   power:     one of real, nninteger, id, "(" exp ")" (exp), unary_op exp,
//              "-" power (power)
NumericResult eval_node(const ParseTree &tree, size_t root, const Variables &vars) {
    struct Frame {
        size_t node;
        size_t at;  // the next child to look at
        double acc = 0.0;
        bool started = false;   // acc holds the first operand
        std::string_view op{};  // the operator or function to apply next
    };
    auto text = [&](size_t i) {
        const ParseNode &n = tree.node(i);
        return tree.text().substr(n.start, n.end - n.start);
    };
    std::vector<Frame> stack;
    stack.reserve(4 * 16);  // four frames per level; enough for 16 levels before growing
    stack.push_back({root, root + 1});
    double value = 0.0;  // handed back by the frame that ended last
    bool returned = false;
    for (;;) {
        Frame &f = stack.back();
        const ParseNode &node = tree.node(f.node);
        double result = 0.0;
        if (node.rule == Rule::power) {
            const ParseNode &first = tree.node(f.node + 1);
            if (returned) {
                if (first.rule == Rule::exp) {
                    result = value;
                } else if (first.rule == Rule::power) {
                    result = -value;
                } else {
                    NumericResult r = caculate(f.op, value, 0.0);  // unary_op
                    if (!r.ok()) return r;
                    result = r.value;
                }
            } else if (first.rule == Rule::real || first.rule == Rule::nninteger) {
                result = read_double(text(f.node + 1));
            } else if (first.rule == Rule::id) {
                std::string_view name = text(f.node + 1);
                auto var = vars.find(name);
                if (var == vars.end()) return NumericError::undefined_variable(std::string(name));
                result = var->second;
            } else if (first.rule == Rule::exp || first.rule == Rule::power) {
                stack.push_back({f.node + 1, f.node + 2});
                continue;
            } else if (first.rule == Rule::unary_op) {
                f.op = text(f.node + 1);
                size_t arg = first.next;
                stack.push_back({arg, arg + 1});
                continue;
            } else {
                fatal(std::string("unexpected ") + rule_name(first.rule) + " node in a power");
            }
        } else {
            if (returned) {
                if (!f.started) {
                    f.acc = value, f.started = true;
                } else if (node.rule == Rule::factor) {
                    f.acc = std::pow(f.acc, value);
                } else {
                    NumericResult r = caculate(f.op, f.acc, value);
                    if (!r.ok()) return r;
                    f.acc = r.value;
                }
            }
            if (f.at < node.next && node.rule != Rule::factor && f.started) {
                f.op = text(f.at);  // the operator before the next operand
                f.at = tree.node(f.at).next;
            }
            if (f.at < node.next) {
                size_t operand = f.at;
                f.at = tree.node(operand).next;
                stack.push_back({operand, operand + 1});
                returned = false;
                continue;
            }
            result = f.acc;
        }
        stack.pop_back();
        if (stack.empty()) return result;
        value = result;
        returned = true;
    }
}

}  // namespace

const char *rule_name(Rule r) { return RULE_NAMES[static_cast<size_t>(r)]; }

std::string NumericError::text() const {
    return kind == Kind::DivisionByZero ? std::string("DivisionByZero") : payload;
}

Rule Pair::rule() const { return tree_->node(idx_).rule; }

std::string_view Pair::text() const {
    const ParseNode &n = tree_->node(idx_);
    return tree_->text().substr(n.start, n.end - n.start);
}

Pair::Iter &Pair::Iter::operator++() {
    idx_ = tree_->node(idx_).next;
    return *this;
}

Pair::Children Pair::children() const { return {Iter(*tree_, idx_ + 1), Iter(*tree_, tree_->node(idx_).next)}; }

ParseOutcome ExprParser::parse_exp(std::string_view text) { return Matcher(text).run(); }

NumericResult eval_expr(Pair exp, const Variables &vars) { return eval_node(exp.tree(), exp.index(), vars); }

NumericResult eval_term(Pair term, const Variables &vars) { return eval_node(term.tree(), term.index(), vars); }

NumericResult eval_factor(Pair factor, const Variables &vars) {
    return eval_node(factor.tree(), factor.index(), vars);
}

NumericResult eval_power(Pair power, const Variables &vars) {
    return eval_node(power.tree(), power.index(), vars);
}

NumericResult caculate(std::string_view op, double a, double b) {
    if (op == "+") return a + b;
    if (op == "-") return a - b;
    if (op == "*") return a * b;
    if (op == "/") {
        if (b == 0.0) return NumericError::division_by_zero();
        return a / b;
    }
    if (op == "ln") return std::log(a);
    if (op == "sin") return std::sin(a);
    if (op == "cos") return std::cos(a);
    if (op == "tan") return std::tan(a);
    if (op == "exp") return std::exp(a);
    if (op == "sqrt") return std::sqrt(a);
    return NumericError::invalid_argument(std::string(op));
}

NumericResult evaluate_with_pi(std::string_view text) {
    static const Variables vars{{"pi", 3.141592653589793}};
    ParseOutcome parsed = ExprParser::parse_exp(text);
    if (!parsed.tree) return NumericError::parse_error(std::move(parsed.report));
    return eval_expr(parsed.tree->root(), vars);
}

}  // namespace larkspan

// Quartz ECC JSON reader: every key of the document becomes one class, its
// circuits in file order, each with the identity permutation over the class's
// widest qubit count. The document's shape is fixed, so the reader walks it
// with a cursor instead of building a tree: nesting deeper than the layout is
// a wrong shape, never recursion, and nothing is reserved for a count the
// text has not yet shown. Besides JSON it takes Quartz's bare `pi*0.25`
// constants in the header, which its own files may hold.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "search/ecc.h"
#include "utils/io_error.h"
#include "utils/json.h"
#include "utils/postcard.h"

namespace larkspan {

namespace {

// Renders `s` as a JSON string literal with its quotes and escapes, so keys, gate names and wire
// texts in messages show exactly as written, control characters included.
std::string quoted(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
}

// Where in the document the reader is, for messages.
struct Where {
    // Points at the key string owned by the classes loop and is set only while one class is read.
    // A value of -1 means the reader is not inside a circuit or instruction, and the message
    // leaves that part out.
    const std::string *key = nullptr;
    long circuit = -1, instruction = -1;
};

// A forward-only scanner over the whole text. Every token method first skips JSON whitespace, then
// consumes exactly what it accepts. Any error throws DataError through fail_at, so callers never
// see a partial result.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : s_(text) {}

    // Set by Reader as it descends into a class, circuit and gate; only fail_at reads it, to name
    // the place.
    Where where;

    [[noreturn]] void fail(const std::string &what) const { fail_at(what, pos_); }
    [[noreturn]] void fail_at(const std::string &what, size_t pos) const {
        size_t line = 1, col = 1;
        for (size_t i = 0; i < pos && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        std::string msg = "Failed to read Quartz JSON: " + what + " (";
        if (where.key) {
            msg += "class " + quoted(*where.key);
            if (where.circuit >= 0) msg += ", circuit " + std::to_string(where.circuit);
            if (where.instruction >= 0) msg += ", instruction " + std::to_string(where.instruction);
            msg += "; ";
        }
        msg += "line " + std::to_string(line) + ", column " + std::to_string(col) + ")";
        throw DataError(msg);
    }

    // The position of the next token.
    size_t mark() {
        // Whitespace is skipped first, so the position is the token's first byte and errors
        // reported there point at the token rather than at the blank before it.
        skip_ws();
        return pos_;
    }

    // Exactly JSON's four whitespace bytes. Anything else, such as a comment or a form feed, stays
    // and makes the next token fail.
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool at_end() {
        skip_ws();
        return pos_ == s_.size();
    }
    bool peek(char c) {
        skip_ws();
        return pos_ < s_.size() && s_[pos_] == c;
    }
    bool accept(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    // Tells a truncated text apart from a wrong byte, so a file cut short gets its own message.
    void expect(char c, const char *what) {
        if (accept(c)) return;
        if (pos_ == s_.size()) fail(std::string("the text ends where ") + what + " should follow");
        fail(std::string("expected ") + what);
    }
    // After the first item of a list: true for ',', false for the closing bracket.
    bool more(char close, const char *what) {
        // Called after an item has been read. A trailing comma before the close is therefore
        // refused, because the next item read fails on the bracket. When neither ',' nor the close
        // follows, expect cannot succeed and reports the error.
        if (accept(',')) return true;
        if (accept(close)) return false;
        expect(close, what);
        return false;
    }

    std::string string();
    double number();
    uint64_t count(uint64_t max, const char *what);
    // A bare pi*NUMBER (Quartz's constant times pi).
    bool accept_pi_times(double &value);

  private:
    void utf8_sequence(std::string &out);
    unsigned hex4();

    std::string_view s_;
    size_t pos_ = 0;
};

// Reads exactly four hex digits in either case; "00e9" gives 0xE9. A bad digit is reported at its
// own position, which is pos_ - 1 after the increment.
unsigned Cursor::hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= s_.size()) fail("a \\u escape ends early");
        char c = s_[pos_++];
        unsigned d = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                     : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                            : 16u;
        if (d == 16) fail_at("a \\u escape needs four hexadecimal digits", pos_ - 1);
        v = v * 16 + d;
    }
    return v;
}

// Encodes a code point of at most U+10FFFF as one to four bytes. string() passes only scalar
// values, because surrogates are paired or refused there. For example, U+1F600 gives F0 9F 98 80.
void append_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
void Cursor::utf8_sequence(std::string &out) {
    size_t start = pos_;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s_[i]); };
    unsigned char b0 = byte(pos_);
    // The lead byte fixes the length. Bytes 0x80 to 0xC1 are continuation bytes or leads of
    // overlong two-byte forms; they give n = 0 and fail. Leads above 0xF4 would exceed U+10FFFF.
    size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (n == 0 || b0 > 0xF4 || pos_ + n > s_.size()) fail("invalid UTF-8 in a string");
    // Keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. For C3
    // A9 this gives 0x03, and then (0x03 << 6) | 0x29 = 0xE9.
    unsigned cp = b0 & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char b = byte(pos_ + k);
        if ((b & 0xC0) != 0x80) fail("invalid UTF-8 in a string");
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong three- and four-byte forms decode below their range's minimum. The two-byte case
    // needs no check here, since leads C0 and C1 were refused above.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        fail("invalid UTF-8 in a string");
    pos_ += n;
    // The validated bytes are copied as they stand, not re-encoded.
    out.append(s_.substr(start, n));
}

// Reads one JSON string and decodes its escapes into UTF-8. Raw bytes from 0x80 up must form valid
// UTF-8, and raw bytes below 0x20 are refused, as JSON requires.
std::string Cursor::string() {
    expect('"', "a string");
    std::string out;
    while (true) {
        if (pos_ >= s_.size()) fail("the text ends inside a string");
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c < 0x20) fail("a control character inside a string");
        if (c >= 0x80) {
            utf8_sequence(out);
            continue;
        }
        ++pos_;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (pos_ >= s_.size()) fail("the text ends inside a string");
        char e = s_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp = hex4();
                // A low surrogate arriving first is refused outright.
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("a lone surrogate in a \\u escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.substr(pos_, 2) != "\\u") fail("a lone surrogate in a \\u escape");
                    pos_ += 2;
                    unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("a lone surrogate in a \\u escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            // Reported at the escape letter itself, one byte behind the advanced position.
            default: fail_at("an unknown escape in a string", pos_ - 1);
        }
    }
}

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
double Cursor::number() {
    // The JSON number grammar is checked before conversion, because from_chars alone would also
    // take forms such as "inf", "nan" or leading zeros.
    skip_ws();
    size_t start = pos_;
    auto digits = [&] {
        size_t from = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    size_t int_start = pos_;
    size_t n = digits();
    if (n == 0) fail_at("expected a number", start);
    if (n > 1 && s_[int_start] == '0') fail_at("a number with a leading zero", start);
    if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        if (digits() == 0) fail_at("a number without digits after its point", start);
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (digits() == 0) fail_at("a number without digits in its exponent", start);
    }
    double v = 0;
    auto r = std::from_chars(s_.data() + start, s_.data() + pos_, v);
    // A value too large for a double, such as "1e999", fails here. The ptr test requires that
    // conversion used exactly the scanned span.
    if (r.ec != std::errc() || r.ptr != s_.data() + pos_ || !std::isfinite(v))
        fail_at("a number out of range", start);
    return v;
}

// Reads a size as an unsigned decimal integer of at most `max`. Signs are not digits, and a
// following '.' or exponent is refused, so "3.0" and "3e0" are not taken as 3.
uint64_t Cursor::count(uint64_t max, const char *what) {
    skip_ws();
    size_t start = pos_;
    uint64_t v = 0;
    bool big = false;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        unsigned d = static_cast<unsigned>(s_[pos_++] - '0');
        // Instead of stopping on 64-bit overflow, this sets `big`, so the message quotes every
        // digit in the text.
        if (v > (UINT64_MAX - d) / 10) big = true;  // keeps scanning; reported below
        if (!big) v = v * 10 + d;
    }
    if (pos_ == start) fail(std::string("expected ") + what + " (a non-negative integer)");
    if (pos_ - start > 1 && s_[start] == '0') fail_at("a number with a leading zero", start);
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E'))
        fail_at(std::string("expected ") + what + " (a non-negative integer)", start);
    if (big || v > max)
        fail_at(std::string(what) + " " + std::string(s_.substr(start, pos_ - start)) +
                    " exceeds the largest supported, " + std::to_string(max),
                start);
    return v;
}

// Takes Quartz's unquoted constants such as pi*0.25, which gives pi * 0.25, about 0.785. Only the
// exact lowercase prefix "pi*" matches, and number() skips any blanks after the star.
bool Cursor::accept_pi_times(double &value) {
    skip_ws();
    if (s_.substr(pos_, 3) != "pi*") return false;
    pos_ += 3;
    value = std::numbers::pi * number();
    return true;
}

// A wire, "Q3" or "P0": its kind and index.
struct Wire {
    // 'Q' for a qubit wire, 'P' for a parameter wire.
    char kind;
    uint32_t index;
};

Wire wire(Cursor &c) {
    size_t at = c.mark();
    std::string w = c.string();
    // Allows a letter plus one to nine digits, with no leading zero except for index 0. "Q0" and
    // "P12" pass; "Q", "Q01" and "X1" fail. Nine digits keep the index below 10^9, so the
    // accumulation cannot overflow.
    bool ok = w.size() >= 2 && w.size() <= 10 && (w[0] == 'Q' || w[0] == 'P') && !(w.size() > 2 && w[1] == '0');
    uint64_t index = 0;
    for (size_t k = 1; ok && k < w.size(); ++k) {
        ok = w[k] >= '0' && w[k] <= '9';
        index = index * 10 + static_cast<unsigned>(w[k] - '0');
    }
    if (!ok || index > UINT32_MAX) c.fail_at("expected a qubit wire \"Q<n>\" or a parameter wire \"P<n>\", got " + quoted(w), at);
    return Wire{w[0], static_cast<uint32_t>(index)};
}

// No gate has more wires than this; longer lists are refused as they are read.
constexpr size_t MAX_WIRES = 8;

// The bound is checked before each wire is read, so a list never grows past MAX_WIRES entries,
// however long the text's list is.
std::vector<Wire> wires(Cursor &c) {
    std::vector<Wire> out;
    c.expect('[', "'[' opening a wire list");
    if (c.accept(']')) return out;
    do {
        if (out.size() == MAX_WIRES) c.fail("more wires than any gate has");
        out.push_back(wire(c));
    } while (c.more(']', "',' or ']' in a wire list"));
    return out;
}

// ---------------------------------------------------------------- header

QuartzParam declaration(Cursor &c, size_t index) {
    // Reads declaration number `index` of the header, which is its position in the list, counting
    // from 0.
    QuartzParam p;
    size_t at = c.mark();
    // An empty string declares a symbolic input. Any other quoted text is refused.
    if (c.peek('"')) {
        std::string text = c.string();
        if (!text.empty())
            c.fail_at("the parameter declaration " + quoted(text) +
                          " is a quoted text, which Quartz misreads; constants are plain numbers",
                      at);
        p.kind = QuartzParam::Kind::Input;
    } else if (c.accept('[')) {
        std::string op = c.string();
        if (op != "add" && op != "neg")
            c.fail_at("unknown parameter operation " + quoted(op) + " (expected \"add\" or \"neg\")", at);
        c.expect(',', "',' after the operation");
        std::vector<Wire> out = wires(c);
        // A sum or negation must name as its single output the wire P<index> of its own position,
        // so a declared index and its place in the list never disagree.
        if (out.size() != 1 || out[0].kind != 'P' || out[0].index != index)
            c.fail_at("the sum declared as parameter " + std::to_string(index) + " must have the one output \"P" +
                          std::to_string(index) + "\"",
                      at);
        c.expect(',', "',' after the sum's output");
        for (Wire w : wires(c)) {
            // Terms may refer only to earlier declarations. The parameters therefore form no cycle
            // and can be evaluated in order. A parameter may repeat, as in P0 + P0.
            if (w.kind != 'P' || w.index >= index)
                c.fail_at("a sum adds parameters declared before it", at);
            p.terms.push_back(w.index);
        }
        if (p.terms.empty()) c.fail_at("a sum without terms", at);
        if (op == "neg" && p.terms.size() != 1) c.fail_at("a negation takes one parameter", at);
        c.expect(']', "']' closing the sum");
        p.kind = op == "add" ? QuartzParam::Kind::Sum : QuartzParam::Kind::Neg;
    } else if (!c.accept_pi_times(p.value)) {
        p.value = c.number();
    }
    return p;
}

// Each count comes before its items and must equal the number actually read. Nothing is reserved
// from a count, so a huge count in a short file costs no memory. For [[2, "", 0.5], [1, 1.3]]
// there is one input, one constant, and one value for the input.
QuartzHeader header(Cursor &c) {
    QuartzHeader h;
    c.expect('[', "'[' opening the header");
    c.expect('[', "'[' opening the parameter declarations");
    size_t at = c.mark();
    uint64_t m = c.count(UINT32_MAX, "the parameter count");
    while (c.more(']', "',' or ']' in the parameter declarations")) h.params.push_back(declaration(c, h.params.size()));
    if (h.params.size() != m)
        c.fail_at("the header counts " + std::to_string(m) + " parameters but declares " +
                      std::to_string(h.params.size()),
                  at);
    c.expect(',', "',' after the parameter declarations");
    c.expect('[', "'[' opening the input values");
    at = c.mark();
    uint64_t k = c.count(UINT32_MAX, "the value count");
    while (c.more(']', "',' or ']' in the input values")) h.input_values.push_back(c.number());
    if (h.input_values.size() != k)
        c.fail_at("the header counts " + std::to_string(k) + " input values but lists " +
                      std::to_string(h.input_values.size()),
                  at);
    c.expect(']', "']' closing the header");
    return h;
}

// ---------------------------------------------------------------- circuits

class Reader {
  public:
    // Holds only a view, so the text must outlive the reader.
    explicit Reader(std::string_view text) : c_(text) {}

    // The header comes first because constants_ and angles_, derived from it, are what
    // instruction() consults to resolve parameters. After the closing bracket only whitespace may
    // remain.
    ECCs document() {
        c_.expect('[', "'[' opening the document");
        QuartzHeader h = header(c_);
        constants_ = h.constant_values();
        angles_ = h.angles();
        c_.expect(',', "',' after the header");
        ECCs out;
        classes(out);
        c_.expect(']', "']' closing the document");
        if (!c_.at_end()) c_.fail("text after the document");
        return out;
    }

  private:
    // Duplicate keys are refused rather than one overwriting the other, and an empty object yields
    // no classes. The widest class sets the document's qubit count.
    void classes(ECCs &out) {
        c_.expect('{', "'{' opening the classes");
        if (c_.accept('}')) return;
        std::unordered_set<std::string> keys;
        do {
            size_t at = c_.mark();
            std::string key = c_.string();
            if (!keys.insert(key).second) c_.fail_at("the key " + quoted(key) + " appears twice", at);
            c_.expect(':', "':' after a key");
            // Where holds a pointer to the local key, so it is cleared before the key leaves scope
            // at the end of each pass.
            c_.where = Where{&key};
            unsigned nqubits = 0;
            out.eccs.push_back(ecc(nqubits));
            out.nqubits = std::max<size_t>(out.nqubits, nqubits);
            c_.where = Where{};
        } while (c_.more('}', "',' or '}' after a class"));
    }

    // Members get a placeholder permutation while they are read, because the class's widest qubit
    // count is known only after its last circuit. For circuits of 2 and 3 qubits, both members
    // then get the identity of length 3.
    ECC ecc(unsigned &nqubits) {
        ECC out;
        c_.expect('[', "'[' opening a class");
        if (c_.peek(']')) c_.fail("a class without circuits");
        do {
            c_.where.circuit = static_cast<long>(out.members.size());
            out.members.emplace_back(circuit(nqubits), Permut32());
        } while (c_.more(']', "',' or ']' after a circuit"));
        for (EccMember &m : out.members) m.second = Permut32::identity(nqubits);
        return out;
    }

    // The qubit count is bounded by PERMUT_MAX_LEN and widens class_qubits. Identity gates yield
    // nothing, so the list returned can be shorter than the one written.
    std::vector<Instr32> circuit(unsigned &class_qubits) {
        c_.expect('[', "'[' opening a circuit");
        c_.expect('[', "'[' opening a circuit's counts");
        auto nqubits = static_cast<unsigned>(c_.count(PERMUT_MAX_LEN, "the qubit count"));
        class_qubits = std::max(class_qubits, nqubits);
        c_.expect(',', "',' after the qubit count");
        c_.count(UINT32_MAX, "the gate count");  // Quartz's own count; the list is what counts
        c_.expect(']', "']' closing a circuit's counts");
        c_.expect(',', "',' after a circuit's counts");
        c_.expect('[', "'[' opening a circuit's gates");
        std::vector<Instr32> out;
        if (!c_.accept(']')) {
            do {
                c_.where.instruction = static_cast<long>(out.size());
                if (std::optional<Instr32> i = instruction(nqubits)) out.push_back(*i);
            } while (c_.more(']', "',' or ']' after a gate"));
        }
        // Cleared so that errors after the gate list name the circuit but no instruction.
        c_.where.instruction = -1;
        c_.expect(']', "']' closing a circuit");
        return out;
    }

    // One gate, or nothing for the identity.
    std::optional<Instr32> instruction(unsigned nqubits) {
        // The whole gate is read syntactically first. `at` marks its opening bracket, so every
        // check below reports the gate's start.
        size_t at = c_.mark();
        c_.expect('[', "'[' opening a gate");
        std::string name = c_.string();
        c_.expect(',', "',' after the gate name");
        std::vector<Wire> outs = wires(c_);
        c_.expect(',', "',' after the gate's outputs");
        std::vector<Wire> ins = wires(c_);
        c_.expect(']', "']' closing a gate");

        std::vector<uint8_t> qubits;
        std::vector<uint32_t> params;
        // Qubit wires come first, then parameter wires. Parameters must be declared; qubits must
        // be distinct and lie below the circuit's count. ["rz", ["Q1"], ["Q1", "P0"]] yields
        // qubits [1] and params [0].
        for (Wire w : ins) {
            if (w.kind == 'P') {
                // constants_ has one entry per declaration, so its size is the number of declared
                // parameters.
                if (w.index >= constants_.size())
                    c_.fail_at("the parameter P" + std::to_string(w.index) + " is not declared", at);
                params.push_back(w.index);
            } else {
                if (!params.empty()) c_.fail_at("qubit wires must precede parameter wires", at);
                if (w.index >= nqubits)
                    c_.fail_at("the qubit Q" + std::to_string(w.index) + " is outside the circuit's " +
                                   std::to_string(nqubits) + " qubits",
                               at);
                for (uint8_t q : qubits)
                    if (q == w.index) c_.fail_at("the qubit Q" + std::to_string(q) + " is used twice by one gate", at);
                qubits.push_back(static_cast<uint8_t>(w.index));
            }
        }
        // The outputs must repeat the qubit inputs in the same order. For inputs ["Q0","Q1"], the
        // outputs ["Q0","Q1"] pass and ["Q1","Q0"] fail.
        bool same = outs.size() == qubits.size();
        for (size_t k = 0; same && k < outs.size(); ++k) same = outs[k].kind == 'Q' && outs[k].index == qubits[k];
        if (!same) c_.fail_at("a gate's outputs must be its qubit inputs", at);

        // The gate is chosen from its name and parameters alone. Only afterwards is its own arity
        // checked against the qubits given.
        Gate16 gate = resolve(name, params, at);
        unsigned arity = gate.nqargs();
        if (arity != qubits.size())
            c_.fail_at("the gate " + quoted(name) + " acts on " + std::to_string(arity) + " qubit(s), " +
                           std::to_string(qubits.size()) + " given",
                       at);
        // Gates on zero or more than two qubits are refused even when the count matches.
        if (arity == 0 || arity > 2) c_.fail_at("the gate " + quoted(name) + " acts on " + std::to_string(arity) + " qubits; only 1- and 2-qubit gates are supported", at);
        // The identity is dropped only after every check, so a malformed identity still fails.
        if (gate == gates::I) return std::nullopt;
        return Instr32::bind(gate, qubits);
    }

    // rz, rx or ry over an angle that uses the symbolic inputs: the family
    // gate (Quartz's rz is larkspan's rz up to a global phase).
    Gate16 symbolic(const std::string &name, uint32_t param, size_t at) {
        // Holds an empty entry when the parameter is not an angle the header could express, as
        // worked out by QuartzHeader::angles().
        const std::optional<AngleExpr> &angle = angles_[param];
        if (!angle)
            c_.fail_at("the parameter P" + std::to_string(param) + " of " + quoted(name) +
                           " is no integer combination of at most " + std::to_string(MAX_INPUT_PARAMS) +
                           " symbolic inputs plus a rational multiple of pi",
                       at);
        // Called only with "rz", "rx" or "ry", so a name that is neither rz nor rx is ry.
        Family family = name == "rz" ? Family::rz : name == "rx" ? Family::rx : Family::ry;
        return Gate16::from_symbolic(SymbolicForm{family, *angle});
    }

    // rx and ry are read only over symbolic parameters. rz over a constant must match a built-in
    // gate through gate_of_rotation; rz over a symbolic parameter becomes the rz family gate. Any
    // other name that carries parameters is refused.
    Gate16 resolve(const std::string &name, const std::vector<uint32_t> &params, size_t at) {
        if (name == "rx" || name == "ry") {
            if (params.size() != 1) c_.fail_at(name + " takes one parameter", at);
            if (constants_[params[0]])
                c_.fail_at(name + " with the constant parameter P" + std::to_string(params[0]) +
                               " (only symbolic ones can be read)",
                           at);
            return symbolic(name, params[0], at);
        }
        if (name == "rz") {
            if (params.size() != 1) c_.fail_at("rz takes one parameter", at);
            std::optional<double> angle = constants_[params[0]];
            if (!angle) return symbolic(name, params[0], at);
            std::optional<Gate16> g = gate_of_rotation(*angle);
            if (!g) {
                char buf[32];
                // Writes the angle in its shortest round-trip form, which for a double fits in 32
                // bytes.
                auto r = std::to_chars(buf, buf + sizeof buf, *angle);
                c_.fail_at("rz(" + std::string(buf, r.ptr) + ") of parameter P" + std::to_string(params[0]) +
                               " equals no built-in gate",
                           at);
            }
            return *g;
        }
        if (!params.empty()) c_.fail_at("the gate " + quoted(name) + " with parameters is not supported", at);
        // Names found by Gate16::from_name are cached per reader, so each distinct name is looked
        // up once. An unknown name fails on first use.
        auto it = names_.find(name);
        if (it == names_.end()) {
            std::optional<Gate16> g = Gate16::from_name(name);
            if (!g) c_.fail_at("unknown gate " + quoted(name), at);
            it = names_.emplace(name, *g).first;
        }
        return it->second;
    }

    Cursor c_;
    // One entry per declaration: its value when it is a constant or a sum of constants.
    std::vector<std::optional<double>> constants_;
    std::vector<std::optional<AngleExpr>> angles_;
    std::unordered_map<std::string, Gate16> names_;
};

// Whether the text read so far already shows that the document is no JSON
// Quartz could write: a NUL byte (JSON holds none, not even inside strings)
// or a first non-blank byte other than '['. The reader then reports it at
// its place; reading on could mean reading forever (/dev/zero, a pipe).
bool cannot_be_quartz(std::string_view text, size_t from) {
    // Only the bytes added since `from` are scanned for NUL, so each byte is checked once across
    // chunks. The first non-blank byte is searched from the start, because it may lie in any
    // chunk.
    if (text.find('\0', from) != std::string_view::npos) return true;
    size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] != '[';
}

// Reads in 64 KiB chunks until end of file, retrying on EINTR and throwing DataError with the
// system's error text on other failures. It stops early once the text cannot be Quartz JSON, and
// the reader then reports the error at its place in what was read.
std::string read_whole(const std::string &path) {
    postcard::InputFile file(path);
    std::string text;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(file.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw DataError("Failed to read Quartz JSON: " + os_error_text(errno));
        if (n == 0) return text;
        size_t from = text.size();
        text.append(buf, static_cast<size_t>(n));
        if (cannot_be_quartz(text, from)) return text;
    }
}

}  // namespace

// The whole file is read before parsing starts, so the cursor works on one contiguous text.
ECCs ECCs::from_quartz(const std::string &path) {
    std::string text = read_whole(path);
    return Reader(text).document();
}

}  // namespace larkspan

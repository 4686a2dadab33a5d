/*
 * Decodes a JSON request body into the typed members that a request record exposes as Field
 * entries, and checks its required members afterwards. DecodeJSON first runs Reader over the whole
 * first value, which checks syntax at every nesting level but keeps only the top-level object's
 * key/value pairs as Member records. No field is touched until that pass succeeds. Each kept
 * member is then matched to a field by key and converted by assign, and the first conversion
 * failure becomes the client-visible message. CheckRequired runs separately and treats an empty
 * string, false or zero as absent.
 */
#include "velmorad/router/v1/request_decoder.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace velmorad::router::v1 {
namespace {

// Nesting beyond this is refused rather than risking the stack: each level costs two frames of the
// recursive reader, and a request thread's stack (smaller still per frame under sanitizers) must hold them.
// No request record nests at all, so the limit only ever meets hostile bodies.
constexpr int kMaxDepth = 1000;

// The JSON type of a value; kind_word names it in error messages and assign uses it to decide what
// a member accepts.
enum class Kind { Null, Bool, Number, String, Array, Object };

// A value of the top-level object: what a member needs to be set from it.
struct Scalar {
    // Null by default, which assign treats as leaving the member unchanged.
    Kind kind = Kind::Null;
    // Meaningful only when kind is Bool.
    bool boolean = false;
    std::string text;  // the literal of a number, the decoded content of a string
};

// One key/value pair of the top-level object, kept in body order; a repeated key stays as a
// separate entry, so the later one is assigned last.
struct Member {
    std::string key;
    Scalar value;
};

// Renders one byte for an error message in single quotes: common control escapes by name, other
// control and non-ASCII bytes as two hex digits (0x01 gives '\x01', 0xC3 gives '\xc3'), printable
// ASCII as itself.
std::string quote_char(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    switch (c) {
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\b': return "'\\b'";
        case '\f': return "'\\f'";
        default: break;
    }
    if (c < 0x20 || c >= 0x7F) return fmt::format("'\\x{:02x}'", c);
    return fmt::format("'{}'", static_cast<char>(c));
}

// Only the four JSON whitespace bytes count, so a vertical tab between tokens is an invalid
// character.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes one code point as 1 to 4 bytes chosen by range, e.g. U+00E9 gives 0xC3 0xA9; callers
// pass at most 0x10FFFF (four hex digits, a combined surrogate pair, or U+FFFD).
void append_utf8(std::string& out, char32_t cp) {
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

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // The byte at i is read before the size check, so callers must pass i inside s.
    const unsigned char c = b(0);
    std::size_t n = 0;
    char32_t cp = 0;
    // Lead bytes C0, C1 and F5 to FF are refused at once; only the lead byte's payload bits are
    // kept here.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the input counts as invalid, so its lead byte becomes
    // U+FFFD in read_string.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Rejects overlong forms and surrogates: E0 80 80 decodes to 0 and falls below 0x800, and ED
    // A0 80 decodes to 0xD800, inside the surrogate range.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Recursive-descent reader of the first JSON value. Only the members of the top-level object are kept;
// everything below them is checked and dropped.
class Reader {
public:
    // Holds only a view, so the body must stay alive while the reader is used.
    explicit Reader(std::string_view in) : in_(in) {}

    // Reads the first value. A fault leaves its text in error().
    bool read_top(Kind& kind, std::vector<Member>& members) {
        skip_space();
        // An empty or all-whitespace body gives plain "EOF", as opposed to "unexpected EOF" inside
        // a value.
        if (pos_ == in_.size()) return fault("EOF");
        Scalar top;
        // Only a top-level object gets a keep list; any other top-level value goes through
        // read_value and only its kind survives.
        if (in_[pos_] == '{') {
            kind = Kind::Object;
            return read_object(0, &members);
        }
        if (!read_value(0, top)) return false;
        kind = top.kind;
        // Nothing after the first value is examined, so trailing bytes, even invalid ones, are
        // ignored.
        return true;
    }

    const std::string& error() const { return error_; }

private:
    // Every fault path ends here and overwrites error_; callers pass its false straight up, so the
    // innermost fault's text reaches the client.
    bool fault(std::string text) {
        error_ = std::move(text);
        return false;
    }
    bool unexpected_eof() { return fault("unexpected EOF"); }
    // Quotes the byte at pos_, so every caller checks at_end first; the result reads like "invalid
    // character 'x' looking for beginning of value".
    bool invalid(std::string_view context) {
        return fault(fmt::format("invalid character {} {}", quote_char(static_cast<unsigned char>(in_[pos_])), context));
    }

    void skip_space() {
        while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
    }
    bool at_end() const { return pos_ >= in_.size(); }

    bool read_value(int depth, Scalar& out) {
        skip_space();
        if (at_end()) return unexpected_eof();
        // Checked after the EOF test, so a truncated deep body still reports "unexpected EOF";
        // depth grows by one per container entered below the top.
        if (depth > kMaxDepth) return fault("exceeded max depth");
        const char c = in_[pos_];
        switch (c) {
            // Nested objects pass no keep list, so their members are parsed and dropped.
            case '{': out.kind = Kind::Object; return read_object(depth + 1, nullptr);
            case '[': out.kind = Kind::Array; return read_array(depth + 1);
            case '"': out.kind = Kind::String; return read_string(out.text);
            // Kind and boolean are set before the literal is verified; on failure the caller
            // discards out anyway.
            case 't': out.kind = Kind::Bool; out.boolean = true; return read_literal("true");
            case 'f': out.kind = Kind::Bool; out.boolean = false; return read_literal("false");
            case 'n': out.kind = Kind::Null; return read_literal("null");
            default: break;
        }
        // A leading '+' or '.' falls through to invalid.
        if (c == '-' || (c >= '0' && c <= '9')) {
            out.kind = Kind::Number;
            return read_number(out.text);
        }
        return invalid("looking for beginning of value");
    }

    bool read_object(int depth, std::vector<Member>* keep) {
        // Callers enter with pos_ on the brace.
        ++pos_;  // '{'
        skip_space();
        if (at_end()) return unexpected_eof();
        if (in_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            // After a comma the loop arrives here with whitespace already skipped, so a trailing
            // comma before '}' fails with "looking for beginning of object key string".
            if (at_end()) return unexpected_eof();
            if (in_[pos_] != '"') return invalid("looking for beginning of object key string");
            Member m;
            if (!read_string(m.key)) return false;
            skip_space();
            if (at_end()) return unexpected_eof();
            if (in_[pos_] != ':') return invalid("after object key");
            ++pos_;
            // read_value skips the whitespace after the colon itself.
            if (!read_value(depth, m.value)) return false;
            // Pairs are appended in body order without deduplication.
            if (keep) keep->push_back(std::move(m));
            skip_space();
            if (at_end()) return unexpected_eof();
            if (in_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (in_[pos_] != ',') return invalid("after object key:value pair");
            ++pos_;
            skip_space();
        }
    }

    bool read_array(int depth) {
        ++pos_;  // '['
        skip_space();
        if (at_end()) return unexpected_eof();
        if (in_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            Scalar ignored;
            // read_value skips each element's leading whitespace, so no skip is needed after the
            // comma; a trailing comma before ']' fails inside it.
            if (!read_value(depth, ignored)) return false;
            skip_space();
            if (at_end()) return unexpected_eof();
            if (in_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (in_[pos_] != ',') return invalid("after array element");
            ++pos_;
        }
    }

    // Compares byte by byte: "tru" at end of input is "unexpected EOF" and "trux" fails at 'x';
    // "truex" passes here and the caller rejects the 'e'.
    bool read_literal(std::string_view word) {
        for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
            if (at_end()) return unexpected_eof();
            if (in_[pos_] != word[i]) {
                return invalid(fmt::format("in literal {} (expecting {})", word, quote_char(word[i])));
            }
        }
        return true;
    }

    bool digit() const { return !at_end() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

    // A number ends at the first byte that cannot continue it; the caller judges that byte.
    bool read_number(std::string& literal) {
        // The literal is kept as text and converted only when assigned, so nothing passes through
        // a double before the integer range check.
        const std::size_t start = pos_;
        if (in_[pos_] == '-') {
            ++pos_;
            if (at_end()) return unexpected_eof();
            if (!digit()) return invalid("in numeric literal");
        }
        // A leading zero ends the integer part: in 012 only the 0 is consumed, and the caller then
        // rejects '1'.
        if (in_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        if (!at_end() && in_[pos_] == '.') {
            ++pos_;
            if (at_end()) return unexpected_eof();
            if (!digit()) return invalid("after decimal point in numeric literal");
            while (digit()) ++pos_;
        }
        if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
            ++pos_;
            // The sign is optional; "1e" or "1e+" at end of input gives "unexpected EOF", and
            // "1ex" is invalid.
            if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
            if (at_end()) return unexpected_eof();
            if (!digit()) return invalid("in exponent of numeric literal");
            while (digit()) ++pos_;
        }
        literal.assign(in_.substr(start, pos_ - start));
        return true;
    }

    // Reads exactly four hex digits of either case from pos_ and leaves pos_ after them, e.g. 00e9
    // gives 0xE9; on failure the fault is already recorded, so callers only return false.
    std::optional<char32_t> hex4() {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i, ++pos_) {
            if (at_end()) {
                unexpected_eof();
                return std::nullopt;
            }
            const char c = in_[pos_];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) {
                invalid("in \\u hexadecimal character escape");
                return std::nullopt;
            }
            v = v * 16 + static_cast<char32_t>(d);
        }
        return v;
    }

    // Callers enter with pos_ on the opening quote; out is cleared first and receives the decoded
    // content as UTF-8.
    bool read_string(std::string& out) {
        ++pos_;  // opening quote
        out.clear();
        for (;;) {
            if (at_end()) return unexpected_eof();
            const unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw control bytes must be escaped, so a literal newline inside a string is invalid.
            if (c < 0x20) return invalid("in string literal");
            if (c == '\\') {
                ++pos_;
                if (at_end()) return unexpected_eof();
                const char e = in_[pos_];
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
                        ++pos_;
                        auto cp = hex4();
                        if (!cp) return false;
                        // Only a backslash followed directly by 'u' is tried as the low half;
                        // anything else sends the high surrogate to U+FFFD below.
                        if (*cp >= 0xD800 && *cp < 0xDC00 && pos_ + 1 < in_.size() && in_[pos_] == '\\' &&
                            in_[pos_ + 1] == 'u') {
                            // A high surrogate joins the low one that follows; a lone one becomes U+FFFD.
                            const std::size_t save = pos_;
                            pos_ += 2;
                            auto low = hex4();
                            if (!low) return false;
                            if (*low >= 0xDC00 && *low < 0xE000) {
                                append_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
                                continue;
                            }
                            // The rewind leaves the second escape to be decoded on its own in the
                            // next pass, giving U+FFFD followed by that escape's character.
                            pos_ = save;
                        }
                        // Lone low surrogates, and high ones without a valid low, become U+FFFD;
                        // any other code point is encoded as it is.
                        append_utf8(out, (*cp >= 0xD800 && *cp < 0xE000) ? 0xFFFD : *cp);
                        continue;
                    }
                    default: return invalid("in string escape code");
                }
                ++pos_;
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            // Valid multibyte sequences are copied verbatim; each byte that does not start one
            // becomes U+FFFD and is skipped alone, so one bad three-byte sequence can yield three
            // replacements.
            if (const std::size_t n = utf8_length(in_, pos_); n > 0) {
                out.append(in_.substr(pos_, n));
                pos_ += n;
            } else {
                append_utf8(out, 0xFFFD);
                ++pos_;
            }
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string error_;
};

std::string_view kind_word(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

// Names a field's C++ type in type-fault messages, chosen by the variant's pointer alternative.
struct TypeName {
    std::string_view operator()(std::string*) const { return "string"; }
    std::string_view operator()(std::uint8_t*) const { return "uint8"; }
    std::string_view operator()(std::uint32_t*) const { return "uint32"; }
    std::string_view operator()(std::int32_t*) const { return "int32"; }
    std::string_view operator()(bool*) const { return "bool"; }
};

template <class Int>
bool parse_integer(const std::string& literal, Int& out) {
    // Any fraction or exponent rejects the literal even when its value is whole, so 1.0 and 1e2
    // fail.
    if (literal.find_first_of(".eE") != std::string::npos) return false;
    std::int64_t wide = 0;
    const char* first = literal.data();
    const char* last = first + literal.size();
    if constexpr (std::is_unsigned_v<Int>) {
        // Any minus sign fails an unsigned member, including -0, which would otherwise parse as 0.
        if (literal.starts_with('-')) return false;
    }
    // Parses into int64 first; a literal beyond int64 gives result_out_of_range, and leftover
    // characters also fail.
    auto [end, ec] = std::from_chars(first, last, wide);
    if (ec != std::errc() || end != last) return false;
    // Range check against the target type: 300 for a uint8 is above 255 and fails, leaving the
    // member untouched.
    if (wide < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        wide > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
        return false;
    }
    out = static_cast<Int>(wide);
    return true;
}

// Sets the member from the value; false when the value does not fit the member's type.
bool assign(const Field& field, const Scalar& value) {
    // Null leaves the member as it was, including a value set by an earlier duplicate key.
    if (value.kind == Kind::Null) return true;
    return std::visit(
        [&](auto* target) -> bool {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (value.kind != Kind::String) return false;
                *target = value.text;
                return true;
            } else if constexpr (std::is_same_v<T, bool>) {
                if (value.kind != Kind::Bool) return false;
                *target = value.boolean;
                return true;
            } else {
                // Every remaining alternative is an integer type.
                if (value.kind != Kind::Number) return false;
                return parse_integer(value.text, *target);
            }
        },
        field.target);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Makes two linear scans, so an exact key anywhere in the list beats a case-insensitive match
// earlier in it; "Password" reaches the "password" field only when no field is keyed "Password".
const Field* match(std::span<const Field> fields, std::string_view key) {
    for (const auto& f : fields) {
        if (f.key == key) return &f;
    }
    for (const auto& f : fields) {
        if (ascii_iequal(f.key, key)) return &f;
    }
    return nullptr;
}

// What the required check counts as missing: an empty string, false or zero, so a required integer
// sent explicitly as 0 still fails.
struct IsZero {
    bool operator()(std::string* v) const { return v->empty(); }
    bool operator()(bool* v) const { return !*v; }
    template <class Int>
    bool operator()(Int* v) const { return *v == 0; }
};

}  // namespace

Status DecodeJSON(std::string_view body, std::span<const Field> fields) {
    Reader reader(body);
    Kind kind = Kind::Null;
    std::vector<Member> members;
    // A syntax fault returns before any field is assigned.
    if (!reader.read_top(kind, members)) return fail(reader.error());
    // A body of just null leaves every member at its prior value.
    if (kind == Kind::Null) return {};
    // A body of [1], for example, gives "json: cannot decode array into the request object".
    if (kind != Kind::Object) return fail(errorf("json: cannot decode {} into the request object", kind_word(kind)));

    std::optional<Error> first;
    for (const auto& m : members) {
        const Field* field = match(fields, m.key);
        if (field == nullptr) continue;
        // Assignment continues past a type fault, so later valid members are still written even
        // though the call fails; only the first fault's message is kept.
        if (!assign(*field, m.value) && !first) {
            std::string what(kind_word(m.value.kind));
            if (m.value.kind == Kind::Number && !std::holds_alternative<std::string*>(field->target) &&
                !std::holds_alternative<bool*>(field->target)) {
                // Integer targets get the literal appended, e.g. "json: cannot decode number 300
                // into field mode of type uint8"; the message names the JSON key.
                what += " " + m.value.text;
            }
            first = errorf("json: cannot decode {} into field {} of type {}", what, field->key,
                           std::visit(TypeName{}, field->target));
        }
    }
    if (first) return fail(*first);
    return {};
}

// Reads the members' current values, so it must run after decoding; each required member still
// empty or zero adds one line.
Status CheckRequired(std::span<const Field> fields) {
    std::string lines;
    for (const auto& f : fields) {
        if (!f.required || !std::visit(IsZero{}, f.target)) continue;
        if (!lines.empty()) lines += '\n';
        lines += fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", f.member, f.member,
                             "required");
    }
    if (lines.empty()) return {};
    return fail(std::move(lines));
}

}  // namespace velmorad::router::v1

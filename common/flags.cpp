/*
 * Each registered flag is an entry in a name-sorted map that owns a heap value whose address the
 * caller keeps. TryParse walks the arguments, writes each value through set and keeps what follows
 * the options in rest_, and Parse runs it on a string stream and ends the process on help or
 * error. Unsigned values go through parse_uint, which takes base prefixes and underscores and
 * checks overflow digit by digit. Texts shown in messages and in the option list go through quote,
 * which decodes UTF-8 and escapes whatever is not printable.
 */
#include "common/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

namespace flags {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The value sits in its own heap allocation, so the returned pointer stays valid while the Flag is
// moved into the map.
std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
    auto value = std::make_unique<std::string>(def);
    std::string* raw = value.get();
    flags_[name] = Flag{std::move(usage), std::move(def), std::move(value)};
    return raw;
}

std::uint64_t* FlagSet::Uint(const std::string& name, std::uint64_t def, std::string usage) {
    auto value = std::make_unique<std::uint64_t>(def);
    std::uint64_t* raw = value.get();
    flags_[name] = Flag{std::move(usage), def, std::move(value)};
    return raw;
}

// A string flag takes the text as it is; any other is a uint flag whose text must pass parse_uint,
// and on failure its value stays unchanged and the reason goes back to TryParse.
velmorad::Status FlagSet::set(Flag& flag, const std::string& text) {
    if (auto* s = std::get_if<std::unique_ptr<std::string>>(&flag.value)) {
        **s = text;
        return {};
    }
    auto parsed = parse_uint(text);
    if (!parsed) return velmorad::fail(std::move(parsed.error()));
    *std::get<std::unique_ptr<std::uint64_t>>(flag.value) = *parsed;
    return {};
}

// Example: with flags n and x defined, "-n" "5" "--x=ab" "file" "-v" sets n to 5 and x to "ab" and
// leaves "file" "-v" in rest_, since parsing stops at the first plain word.
Outcome FlagSet::TryParse(std::span<const std::string> args, std::ostream& err) {
    auto reject = [&](const std::string& message) {
        err << message << '\n';
        PrintUsage(err);
        return Outcome::error;
    };

    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // a plain word or a lone dash ends the options
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {  // "--" ends the options and is dropped
                ++i;
                break;
            }
        }
        std::string name = arg.substr(dashes);
        // Rejects three dashes and a name starting with '=', such as "---x" or "-=5".
        if (name.empty() || name[0] == '-' || name[0] == '=') return reject("bad flag syntax: " + arg);
        ++i;

        std::optional<std::string> value;
        // The value is everything after the first '=', possibly empty: "-x=" sets x to the empty
        // string, which a uint flag rejects as a parse error.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        auto it = flags_.find(name);
        if (it == flags_.end()) {
            // -h and -help mean help only while no flag of that name is defined.
            if (name == "h" || name == "help") {
                PrintUsage(err);
                return Outcome::help;
            }
            return reject("flag provided but not defined: -" + name);
        }
        // Every flag takes a value, and the next argument is taken even when it starts with a
        // dash: "-x -y" sets x to "-y".
        if (!value) {
            if (i == args.size()) return reject("flag needs an argument: -" + name);
            value = args[i++];
        }
        if (auto stored = set(it->second, *value); !stored) {
            return reject("invalid value " + quote(*value) + " for flag -" + name + ": " + stored.error().message());
        }
    }
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::ok;
}

void FlagSet::Parse(std::span<const std::string> args) {
    std::ostringstream err;
    Outcome outcome = TryParse(args, err);
    if (outcome == Outcome::ok) return;
    std::cerr << err.str() << std::flush;
    std::exit(outcome == Outcome::help ? 0 : 2);
}

// Example: a uint flag "retries" with default 3 and usage "attempts" prints "  -retries uint",
// then four spaces, a tab and "attempts (default 3)"; a default of 0 or empty text is left out.
void FlagSet::PrintUsage(std::ostream& out) const {
    if (name_.empty()) out << "Usage:\n";
    else out << "Usage of " << name_ << ":\n";
    for (const auto& [name, flag] : flags_) {
        bool is_text = std::holds_alternative<std::string>(flag.def);
        out << "  -" << name << ' ' << (is_text ? "string" : "uint") << "\n    \t";
        for (char c : flag.usage) {
            out << c;
            if (c == '\n') out << "    \t";
        }
        if (is_text) {
            const auto& def = std::get<std::string>(flag.def);
            if (!def.empty()) out << " (default " << quote(def) << ')';
        } else if (auto def = std::get<std::uint64_t>(flag.def); def != 0) {
            out << " (default " << def << ')';
        }
        out << '\n';
    }
}

namespace {

// Setting bit 0x20 lowers ASCII capitals and keeps lower-case letters and digits; other characters
// may change, so results are only compared with letter ranges.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscores_ok(std::string_view s) {
    // saw holds the class of the last character: '^' at the start, '0' after a digit or base
    // prefix, '_' after an underscore, '!' otherwise. "1_000" and "0x_ff" pass; "_1", "1__0" and
    // "1_" fail.
    char saw = '^';
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

velmorad::Result<std::uint64_t> parse_uint(std::string_view text) {
    const auto parse_error = [] { return velmorad::fail("parse error"); };
    const auto out_of_range = [] { return velmorad::fail("value out of range"); };
    if (text.empty()) return parse_error();

    std::string_view s = text;
    unsigned base = 10;
    // A leading 0 with no base letter means octal: "017" is 15, and a lone "0" leaves s empty and
    // gives 0. "0x" alone falls to octal and fails on 'x'.
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }

    const std::uint64_t max = UINT64_MAX;
    // Multiplying any n at or above cutoff would overflow; the addition is checked by wraparound.
    // In base 10, 1844674407370955161 times 10 fits, but adding 6 for "18446744073709551616"
    // wraps, giving out of range.
    const std::uint64_t cutoff = max / base + 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return parse_error();
        }
        if (d >= base) return parse_error();
        if (n >= cutoff) return out_of_range();
        n *= base;
        std::uint64_t next = n + d;
        if (next < n) return out_of_range();
        n = next;
    }
    // Underscores are skipped while reading digits and their places checked afterwards on the
    // whole text, prefix included; an overflowing value reports out of range before this check.
    if (underscores && !underscores_ok(text)) return parse_error();
    return n;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or length 0 when invalid.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or any other lead gives 0.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return {0, 0};
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms such as C0 80 for U+0000, values above U+10FFFF and UTF-16 surrogates count
    // as invalid.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

// Code points that are shown as escapes: controls, every space but the ASCII blank, line and paragraph
// separators, format characters, private use and noncharacters. Unassigned code points are not known
// here and are shown as they are.
bool printable(char32_t cp) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range hidden[] = {
        {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
        {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
        {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
        {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    // Masking catches U+FFFE and U+FFFF in every plane, e.g. 0x1FFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    for (const auto& r : hidden)
        if (cp >= r.lo && cp <= r.hi) return false;
    return true;
}

}  // namespace

std::string quote(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = decode_utf8(text, i);
        // Only the one bad byte is escaped and decoding resumes at the next, so valid characters
        // after it still show.
        if (len == 0) {  // a byte that is not UTF-8
            auto b = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
            ++i;
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (printable(cp)) {
                out.append(text.substr(i, len));
            } else if (cp < 0x80) {
                out += "\\x";
                out += hex[cp >> 4];
                out += hex[cp & 0xF];
            } else {
                // Twelve bytes hold the longest form: backslash, 'U', eight hex digits and the
                // terminating NUL.
                char buf[12];
                if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
                out += buf;
            }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace flags

#pragma once
// The command-line option parser both programs use. It follows the conventions operators know from
// many Unix tools: "-name value", "-name=value", one dash or two, parsing stops at the first
// non-option, "-h"/"-help" prints the option list. Messages and the option list are part of the
// programs' visible behaviour, so they are fixed here in one place.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace flags {

// What parsing a command line came to, for callers (and tests) that do not want the process to end.
enum class Outcome { ok, help, error };

class FlagSet {
public:
    // name: printed in "Usage of <name>:" (the program path or the sub-command word).
    explicit FlagSet(std::string name);

    // The returned pointers stay valid for the FlagSet's life and hold the parsed value afterwards.
    std::string* String(const std::string& name, std::string def, std::string usage);
    std::uint64_t* Uint(const std::string& name, std::uint64_t def, std::string usage);

    // Parses args (the arguments after the program name or sub-command word). On -h/-help prints the
    // option list to `err` and returns Outcome::help; on a rejected command line prints the message
    // line and the option list to `err` and returns Outcome::error.
    Outcome TryParse(std::span<const std::string> args, std::ostream& err);

    // As TryParse on standard error, then ends the process: status 0 after help, 2 after an error.
    void Parse(std::span<const std::string> args);

    // The arguments left after parsing stopped.
    const std::vector<std::string>& Args() const { return rest_; }

    // "Usage of <name>:" and one entry per option, sorted by name.
    void PrintUsage(std::ostream& out) const;

private:
    struct Flag {
        std::string usage;
        std::variant<std::string, std::uint64_t> def;
        std::variant<std::unique_ptr<std::string>, std::unique_ptr<std::uint64_t>> value;
    };

    // Stores the value, or gives the reason it does not fit the flag.
    static velmorad::Status set(Flag& flag, const std::string& text);

    std::string name_;
    std::map<std::string, Flag> flags_;  // sorted by name, which is the listing order
    std::vector<std::string> rest_;
};

// Parses an unsigned 64-bit integer as the option parser accepts it: decimal, 0x/0X hexadecimal,
// 0o/0O or leading-0 octal, 0b/0B binary, underscores between digits, no sign. Returns the value or
// the reason ("parse error", "value out of range").
velmorad::Result<std::uint64_t> parse_uint(std::string_view text);

// Double-quoted text with backslash escapes for quotes, backslashes and non-printable characters.
std::string quote(std::string_view text);

}  // namespace flags

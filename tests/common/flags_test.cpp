/*
 * Tests the flags module's command-line parser. FlagSet registers named string and uint flags and
 * returns pointers that TryParse fills. TryParse reports ok, help or error and writes any message
 * plus the usage listing to the given stream, while Parse ends the process instead. parse_uint
 * accepts decimal, hex, octal and binary with optional underscores, and quote renders a string in
 * double quotes with escapes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/flags.hpp"

namespace {

const std::string envUsage =
    "Default: prod. Dev for develop; prod for production. if dev is set, config file will be loaded from "
    "./file/dev.yaml";

// env has a non-empty default, so its line ends with the quoted default. config's empty default
// adds nothing.
const std::string serviceListing =
    "Usage of ./velmorad:\n"
    "  -config string\n"
    "    \tconfig file path\n"
    "  -env string\n"
    "    \t" + envUsage + " (default \"prod\")\n";

// Flags are listed in name order; a uint flag is labelled "uint", and a zero or empty default is
// not shown.
const std::string signListing =
    "Usage of sign:\n"
    "  -boot uint\n"
    "    \tBMC 启动次数, 必须是一个大于等于0的整数\n"
    "  -id string\n"
    "    \t芯片ID\n"
    "  -priv string\n"
    "    \t私钥文件\n";

struct ServiceCase {
    std::vector<std::string> args;
    flags::Outcome outcome;
    std::string err;  // everything written to standard error
    std::string env = "prod";
    std::string config = "";
    std::vector<std::string> rest = {};
};

TEST(FlagSet, ServiceCommandLines) {
    using flags::Outcome;
    // One or two dashes are accepted, and "=" splits at its first occurrence. Parsing stops at the
    // first non-flag argument, at a lone "-" or at an empty string, and that argument plus
    // everything after it becomes Args. A "--" is consumed and stops parsing. Help wins over a
    // later unknown flag because parsing stops at -h. Flag names are case-sensitive. Errors print
    // one line and then the listing, while help prints only the listing.
    const ServiceCase cases[] = {
        {{}, Outcome::ok, ""},
        {{"-config", "a.yaml"}, Outcome::ok, "", "prod", "a.yaml"},
        {{"--config", "a.yaml"}, Outcome::ok, "", "prod", "a.yaml"},
        {{"-config=a.yaml"}, Outcome::ok, "", "prod", "a.yaml"},
        {{"--config=a=b.yaml"}, Outcome::ok, "", "prod", "a=b.yaml"},
        {{"-config="}, Outcome::ok, "", "prod", ""},
        {{"-config", "-env"}, Outcome::ok, "", "prod", "-env"},  // the next argument is the value, dash or not
        {{"-env", "dev", "-config", "x", "-env", "Dev"}, Outcome::ok, "", "Dev", "x"},  // last value wins
        {{"-config", "a", "file", "-env", "dev"}, Outcome::ok, "", "prod", "a", {"file", "-env", "dev"}},
        {{"-config", "a", "-", "-env", "dev"}, Outcome::ok, "", "prod", "a", {"-", "-env", "dev"}},
        {{"-config", "a", "--", "-env", "dev"}, Outcome::ok, "", "prod", "a", {"-env", "dev"}},
        {{"", "-env", "dev"}, Outcome::ok, "", "prod", "", {"", "-env", "dev"}},
        {{"-h"}, Outcome::help, serviceListing},
        {{"-help"}, Outcome::help, serviceListing},
        {{"--h"}, Outcome::help, serviceListing},
        {{"--help=yes"}, Outcome::help, serviceListing},
        {{"-config", "a", "-h", "-x"}, Outcome::help, serviceListing},
        {{"-x"}, Outcome::error, "flag provided but not defined: -x\n" + serviceListing},
        {{"--x=1"}, Outcome::error, "flag provided but not defined: -x\n" + serviceListing},
        {{"-Config", "a"}, Outcome::error, "flag provided but not defined: -Config\n" + serviceListing},
        {{"-config"}, Outcome::error, "flag needs an argument: -config\n" + serviceListing},
        {{"-env", "dev", "--env"}, Outcome::error, "flag needs an argument: -env\n" + serviceListing},
        {{"---config", "a"}, Outcome::error, "bad flag syntax: ---config\n" + serviceListing},
        {{"-=a"}, Outcome::error, "bad flag syntax: -=a\n" + serviceListing},
        {{"--=a"}, Outcome::error, "bad flag syntax: --=a\n" + serviceListing},
    };
    for (const auto& c : cases) {
        std::string joined;
        // Bracketing each argument keeps an empty argument visible in the trace.
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        // A fresh set per case, since parsing overwrites the registered values and Args.
        flags::FlagSet set("./velmorad");
        std::string* env = set.String("env", "prod", envUsage);
        std::string* config = set.String("config", "", "config file path");
        std::ostringstream err;
        EXPECT_EQ(set.TryParse(c.args, err), c.outcome);
        EXPECT_EQ(err.str(), c.err);
        if (c.outcome == Outcome::ok) {
            EXPECT_EQ(*env, c.env);
            EXPECT_EQ(*config, c.config);
            EXPECT_EQ(set.Args(), c.rest);
        }
    }
}

struct SignCase {
    std::vector<std::string> args;
    flags::Outcome outcome;
    std::string firstErrLine;  // empty: nothing on standard error
    std::uint64_t boot = 0;
    std::string priv = "";
    std::string id = "";
};

TEST(FlagSet, KeyToolCommandLines) {
    using flags::Outcome;
    // -boot=0x45 gives 69. "-priv -id" makes "-id" the value of priv. A leading "word" stops
    // parsing, so the later -priv is never read. "069" fails because 9 is not an octal digit, 2^64
    // is out of range, and odd characters are escaped inside the error line.
    const SignCase cases[] = {
        {{"-priv", "k.pem", "-id", "ABC", "-boot", "69"}, Outcome::ok, "", 69, "k.pem", "ABC"},
        {{"-boot=0x45"}, Outcome::ok, "", 69},
        {{"-priv", "-id"}, Outcome::ok, "", 0, "-id", ""},
        {{"-id", " a B "}, Outcome::ok, "", 0, "", " a B "},  // text passes byte for byte
        {{"word", "-priv", "k"}, Outcome::ok, "", 0, "", ""},
        {{"-boot", "-1"}, Outcome::error, "invalid value \"-1\" for flag -boot: parse error"},
        {{"-boot", "069"}, Outcome::error, "invalid value \"069\" for flag -boot: parse error"},
        {{"-boot", "18446744073709551616"}, Outcome::error,
         "invalid value \"18446744073709551616\" for flag -boot: value out of range"},
        {{"-boot", ""}, Outcome::error, "invalid value \"\" for flag -boot: parse error"},
        {{"-boot", "a\"b\\c\td\x01"}, Outcome::error, R"(invalid value "a\"b\\c\td\x01" for flag -boot: parse error)"},
        {{"-boot"}, Outcome::error, "flag needs an argument: -boot"},
        {{"-o", "x"}, Outcome::error, "flag provided but not defined: -o"},
        {{"-h"}, Outcome::help, "Usage of sign:"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        flags::FlagSet set("sign");
        std::string* priv = set.String("priv", "", "私钥文件");
        std::string* id = set.String("id", "", "芯片ID");
        std::uint64_t* boot = set.Uint("boot", 0, "BMC 启动次数, 必须是一个大于等于0的整数");
        std::ostringstream err;
        EXPECT_EQ(set.TryParse(c.args, err), c.outcome);
        // Three output shapes: nothing at all; an error line followed by the listing; or the
        // listing alone for help.
        if (c.firstErrLine.empty()) {
            EXPECT_EQ(err.str(), "");
        } else if (c.outcome == Outcome::error) {
            EXPECT_EQ(err.str(), c.firstErrLine + "\n" + signListing);
        } else {
            EXPECT_EQ(err.str(), signListing);
        }
        if (c.outcome == Outcome::ok) {
            EXPECT_EQ(*boot, c.boot);
            EXPECT_EQ(*priv, c.priv);
            EXPECT_EQ(*id, c.id);
        }
    }
}

// Multi-line usage text repeats the four-space-and-tab indent on every line. Non-zero uint
// defaults print bare, string defaults print quoted, and the zero default is omitted.
TEST(FlagSet, ListingShowsNonZeroDefaultsAndIndentsEveryUsageLine) {
    flags::FlagSet set("gen-key");
    set.String("o", "admin", "输出文件名前缀");
    set.String("quoted", "a\"b", "two\nlines");
    set.Uint("n", 7, "count");
    set.Uint("zero", 0, "none");
    std::ostringstream out;
    set.PrintUsage(out);
    EXPECT_EQ(out.str(),
              "Usage of gen-key:\n"
              "  -n uint\n"
              "    \tcount (default 7)\n"
              "  -o string\n"
              "    \t输出文件名前缀 (default \"admin\")\n"
              "  -quoted string\n"
              "    \ttwo\n"
              "    \tlines (default \"a\\\"b\")\n"
              "  -zero uint\n"
              "    \tnone\n");
}

// 0x45 = 4 × 16 + 5 = 69, 0o105 and 0105 = 64 + 5 = 69, and 0b1000101 = 64 + 4 + 1 = 69. An
// underscore must sit between digits or after a base prefix. The largest accepted value is 2^64 −
// 1 in any base.
TEST(FlagParseUint, AcceptedForms) {
    struct Case {
        const char* text;
        std::uint64_t want;
    } cases[] = {
        {"0", 0},
        {"69", 69},
        {"0x45", 69},
        {"0X45", 69},
        {"0xff", 255},
        {"0o105", 69},
        {"0O105", 69},
        {"0105", 69},
        {"00", 0},
        {"0b1000101", 69},
        {"0B1000101", 69},
        {"1_000", 1000},
        {"0x_4_5", 69},  // a base prefix counts as a digit before an underscore
        {"0_105", 69},
        {"18446744073709551615", UINT64_MAX},
        {"0xffffffffffffffff", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = flags::parse_uint(c.text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
}

// Rejected forms include signs, surrounding spaces, a bare prefix, digits outside the base,
// fractions, exponents, misplaced underscores and non-ASCII digits. Values of 2^64 and above give
// a range error instead, decimal or hex.
TEST(FlagParseUint, RejectedForms) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "parse error"},
        {"-1", "parse error"},
        {"+1", "parse error"},
        {" 1", "parse error"},
        {"1 ", "parse error"},
        {"069", "parse error"},
        {"0x", "parse error"},
        {"0b", "parse error"},
        {"0b2", "parse error"},
        {"0xg", "parse error"},
        {"1.0", "parse error"},
        {"1e3", "parse error"},
        {"_1", "parse error"},
        {"1_", "parse error"},
        {"1__0", "parse error"},
        {"０", "parse error"},  // full-width digit
        {"18446744073709551616", "value out of range"},
        {"0x10000000000000000", "value out of range"},
        {"99999999999999999999x", "value out of range"},  // overflow is met before the bad character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = flags::parse_uint(c.text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.reason);
    }
}

TEST(FlagQuote, EscapesQuotesAndWhatCannotBePrinted) {
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"", R"("")"},
        {"prod", R"("prod")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"芯片ID", R"("芯片ID")"},
        {"é", R"("é")"},
        {"\xc2\x85", R"("\u0085")"},          // a C1 control
        {"\xc2\xa0", R"("\u00a0")"},          // no-break space
        {"\xe3\x80\x80", R"("\u3000")"},      // ideographic space
        {"\xe2\x80\x8b", R"("\u200b")"},      // zero-width space
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xee\x80\x80", R"("\ue000")"},      // private use
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
        {"😀", R"("😀")"},
        {"\xff", R"("\xff")"},                // not UTF-8
        {"\xe4\xb8", R"("\xe4\xb8")"},        // a cut sequence, byte by byte
        {"\xc0\xaf", R"("\xc0\xaf")"},        // overlong
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(flags::quote(c.text), c.want);
    }
}

TEST(FlagSet, ParseEndsTheProcessWithTheRightStatus) {
    // Reaching exit 7 means Parse returned, so code 7 marks acceptance, help exits with 0 and a
    // parse error with 2. Each regex is matched against the child's standard error.
    auto run = [](std::vector<std::string> args) {
        flags::FlagSet set("prog");
        set.String("config", "", "config file path");
        set.Parse(args);
        std::exit(7);  // parsing accepted the command line
    };
    EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "^Usage of prog:\n");
    EXPECT_EXIT(run({"-nope"}), ::testing::ExitedWithCode(2), "^flag provided but not defined: -nope\nUsage of prog:\n");
    EXPECT_EXIT(run({"-config", "x"}), ::testing::ExitedWithCode(7), "");
}

}  // namespace

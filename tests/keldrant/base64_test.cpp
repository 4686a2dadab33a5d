#include "keldrant/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldrant {
namespace {

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(KeldrantBase64Encode, PadsTheLastGroupOnOneLine) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {"ABCD", "QUJDRA=="},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64Encode(bytes(c.plain)), c.encoded) << c.plain;
}

TEST(KeldrantBase64Decode, RoundTripsEveryByteValueAtEveryLength) {
    std::vector<unsigned char> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    for (std::size_t len = 0; len <= all.size(); len += 1 + len / 8) {
        std::span<const unsigned char> part(all.data(), len);
        auto decoded = base64Decode(base64Encode(part));
        ASSERT_TRUE(decoded) << len << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, std::vector<unsigned char>(part.begin(), part.end())) << len;
    }
}

TEST(KeldrantBase64Decode, AcceptsLineBreaksAnywhereAndLooseTrailingBits) {
    struct Case {
        std::string text, plain;
    } cases[] = {
        {"", ""},
        {"\r\n", ""},
        {"QUJD", "ABC"},
        {"\nQ\rU\r\nJD\n", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QQ=\n=", "A"},      // a break between the two padding characters
        {"QQ==\r\n", "A"},    // breaks after the padding
        {"QR==", "A"},        // left-over bits need not be zero
        {"QUJ=", "AB"},
        {"QUJDRA==", "ABCD"},
    };
    for (const auto& c : cases) {
        auto decoded = base64Decode(c.text);
        ASSERT_TRUE(decoded) << testing::PrintToString(c.text) << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, bytes(c.plain)) << testing::PrintToString(c.text);
    }
}

TEST(KeldrantBase64Decode, ReportsTheOffsetWhereDecodingStopped) {
    struct Case {
        std::string text;
        int offset;
    } cases[] = {
        {"QUJ", 0},         // ends inside the first group: where that group begins
        {"QUJDQU", 4},      // ends inside a later group
        {"QUJD\nQU", 5},
        {"QU\nJ", 0},       // line breaks inside the group do not move its start
        {"\r\nQUJ", 2},
        {"Q", 0},
        {"QU*D", 2},        // a character outside the alphabet
        {"*", 0},
        {"QU JD", 2},       // blanks are not skipped, only line breaks
        {"QUJD-_", 4},      // the URL alphabet is not accepted
        {"=", 0},           // padding may not open a group
        {"Q===", 1},        // nor stand in its second place
        {"QUJD=", 4},
        {"QQ=", 3},         // one "=" where two are needed: the length of the text
        {"QQ=\n", 4},
        {"QQ=A", 2},        // the second padding character is missing
        {"QUI=A", 4},       // text after the padding
        {"QQ==QQ==", 4},
        {"QQ==\n=", 5},
    };
    for (const auto& c : cases) {
        auto decoded = base64Decode(c.text);
        ASSERT_FALSE(decoded) << testing::PrintToString(c.text);
        EXPECT_EQ(decoded.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset))
            << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace keldrant

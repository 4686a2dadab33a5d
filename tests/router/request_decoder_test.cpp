// Request bodies as clients send them, against the texts they get back.

#include <string>

#include <gtest/gtest.h>

#include "velmorad/router/v1/requests.hpp"

namespace velmorad::router::v1 {
namespace {

// Checks the v1 request decoder by feeding JSON bodies to Bind and comparing the text it answers
// with the expected one, where an empty text means the body was accepted. bind_error reduces
// Bind's result to that text, so each table row is just a body and a message. A parameterized
// suite runs many SetBasisRequest bodies through one check. The single tests read members back
// after a successful bind, probe the ranges of signed, small and boolean fields, list the
// required-field lines of several records, and check that deep nesting is refused.
template <class Record>
std::string bind_error(std::string_view body, Record& record) {
    // Bind writes into the caller's record, so tests can read the decoded members afterwards; on
    // failure only the message is kept for comparison.
    auto result = Bind(body, record);
    return result ? std::string() : result.error().message();
}

// One row of the suite; name becomes the generated test's suffix through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P, so it may hold only letters, digits and underscores.
struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: accepted
};

class SetBasisBodies : public testing::TestWithParam<Case> {};

// Each parameter gets a fresh record, so no case can see values left by another.
TEST_P(SetBasisBodies, AnswerTheExpectedText) {
    SetBasisRequest record;
    EXPECT_EQ(bind_error(GetParam().body, record), GetParam().error) << GetParam().body;
}

// Required-field lines are joined by a newline, VerifyTarget before Password, with no newline at
// the end; this text appears whenever neither member ends up set, as with "{}", a null body or
// null values.
const std::string kTwoMissing =
    "Key: 'VerifyTarget' Error:Field validation for 'VerifyTarget' failed on the 'required' tag\n"
    "Key: 'Password' Error:Field validation for 'Password' failed on the 'required' tag";
const std::string kTargetMissing =
    "Key: 'VerifyTarget' Error:Field validation for 'VerifyTarget' failed on the 'required' tag";

// The rows fix several orderings: text after the first complete value is ignored, keys match
// whatever their case, the first wrong-typed value decides the error, and a syntax fault anywhere
// outranks an earlier type fault because the whole body is scanned first.
INSTANTIATE_TEST_SUITE_P(
    Decoding, SetBasisBodies,
    testing::Values(
        Case{"empty", "", "EOF"},
        Case{"blank", " \n\t\r ", "EOF"},
        Case{"truncated_object", R"({"verify_target": 5)", "unexpected EOF"},
        Case{"truncated_after_comma", R"({"verify_target": 5,)", "unexpected EOF"},
        Case{"truncated_string", R"({"password":"ab)", "unexpected EOF"},
        Case{"truncated_literal", "tru", "unexpected EOF"},
        Case{"lone_minus", "-", "unexpected EOF"},
        Case{"array", "[1,2]", "json: cannot decode array into the request object"},
        Case{"string", R"("x")", "json: cannot decode string into the request object"},
        Case{"number", "5", "json: cannot decode number into the request object"},
        Case{"null_body_leaves_zero", "null", kTwoMissing},
        Case{"empty_object", "{}", kTwoMissing},
        Case{"trailing_text", R"({"verify_target":5,"password":"p"} and then {garbage)", ""},
        Case{"upper_case_keys", R"({"VERIFY_TARGET":5,"Password":"p"})", ""},
        Case{"extra_keys", R"({"x":[1,{"y":null}],"verify_target":3,"password":"p","z":true})", ""},
        Case{"null_values", R"({"verify_target":null,"password":null})", kTwoMissing},
        Case{"target_zero", R"({"verify_target":0,"password":"p"})", kTargetMissing},
        Case{"max_uint32", R"({"verify_target":4294967295,"password":"p"})", ""},
        Case{"above_uint32", R"({"verify_target":4294967296,"password":"p"})",
             "json: cannot decode number 4294967296 into field verify_target of type uint32"},
        Case{"negative", R"({"verify_target":-1,"password":"p"})",
             "json: cannot decode number -1 into field verify_target of type uint32"},
        Case{"fraction", R"({"verify_target":5.0,"password":"p"})",
             "json: cannot decode number 5.0 into field verify_target of type uint32"},
        Case{"exponent", R"({"verify_target":5e0,"password":"p"})",
             "json: cannot decode number 5e0 into field verify_target of type uint32"},
        Case{"quoted_number", R"({"verify_target":"5","password":"p"})",
             "json: cannot decode string into field verify_target of type uint32"},
        Case{"number_for_text", R"({"verify_target":5,"password":7})",
             "json: cannot decode number into field password of type string"},
        Case{"bool_for_number", R"({"verify_target":true,"password":"p"})",
             "json: cannot decode bool into field verify_target of type uint32"},
        Case{"first_wrong_value_wins", R"({"password":[],"verify_target":"x"})",
             "json: cannot decode array into field password of type string"},
        Case{"wrong_case_key_named_by_record_key", R"({"Verify_Target":"x","password":"p"})",
             "json: cannot decode string into field verify_target of type uint32"},
        Case{"syntax_beats_earlier_type_fault", R"({"verify_target":"x","password":})",
             "invalid character '}' looking for beginning of value"},
        Case{"unquoted_key", "{verify_target:1}",
             "invalid character 'v' looking for beginning of object key string"},
        Case{"missing_colon", R"({"a" 1})", "invalid character '1' after object key"},
        Case{"missing_comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        Case{"leading_zero", R"({"a":01})", "invalid character '1' after object key:value pair"},
        Case{"bare_decimal_point", R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
        Case{"bad_exponent", R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
        Case{"bad_literal", R"({"a":tx})", "invalid character 'x' in literal true (expecting 'r')"},
        Case{"bad_escape", R"({"a":"\q"})", "invalid character 'q' in string escape code"},
        Case{"bad_unicode_escape", R"({"a":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
        Case{"control_in_string", "{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
        Case{"array_missing_comma", R"({"a":[1 2]})", "invalid character '2' after array element"},
        Case{"bad_value_start", R"({"a":+1})", "invalid character '+' looking for beginning of value"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// "verify_target" and "VERIFY_TARGET" name one member, so the later 7 replaces 1; the later null
// for password leaves "a" in place instead of clearing it.
TEST(RequestDecoder, RepeatedKeyTakesItsLastValueAndNullKeepsTheMember) {
    SetBasisRequest record;
    ASSERT_EQ(bind_error(R"({"verify_target":1,"VERIFY_TARGET":7,"password":"a","password":null,
                           "bmc_boot_count":3,"host_boot_count":4})",
                         record),
              "");
    EXPECT_EQ(record.VerifyTarget, 7u);
    EXPECT_EQ(record.Password, "a");
    EXPECT_EQ(record.BmcBootCount, 3u);
    EXPECT_EQ(record.HostBootCount, 4u);
}

TEST(RequestDecoder, StringEscapesAndInvalidUtf8BecomeText) {
    ResetTpcmRequest record;
    ASSERT_EQ(bind_error("{\"signature\":\"\\u00e9\\ud83d\\ude00\\ud800x\\/\\\"\xff\"}", record), "");
    EXPECT_EQ(record.Signature, "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx/\"\xEF\xBF\xBD");
}

// int32 fields take exactly -2147483648 to 2147483647, and "-0" is accepted; one past either end
// is refused with the number quoted in the message.
TEST(RequestDecoder, SignedAndSmallIntegerRanges) {
    struct Row {
        std::string body;
        std::string error;
    } rows[] = {
        {R"({"data1":-2147483648,"data2":2147483647,"data3":-0})", ""},
        {R"({"data1":2147483648})", "json: cannot decode number 2147483648 into field data1 of type int32"},
        {R"({"data4":-2147483649})", "json: cannot decode number -2147483649 into field data4 of type int32"},
    };
    for (const auto& row : rows) {
        TestCmdRequest record;
        EXPECT_EQ(bind_error(row.body, record), row.error) << row.body;
    }
    // A separate record outside the loop, so the extreme values can be read back after binding.
    TestCmdRequest record;
    ASSERT_EQ(bind_error(R"({"data1":-2147483648,"data2":2147483647})", record), "");
    EXPECT_EQ(record.Data1, INT32_MIN);
    EXPECT_EQ(record.Data2, INT32_MAX);

    // mode is a uint8 where 0 counts as missing and fails the required rule, and 256 overflows;
    // search_with_chipid accepts only JSON true or false, not 1 or "true".
    struct {
        std::string body;
        std::string error;
    } modes[] = {
        {R"({"mode":1})", ""},
        {R"({"mode":255,"search_with_chipid":true})", ""},
        {R"({"mode":0})", "Key: 'Mode' Error:Field validation for 'Mode' failed on the 'required' tag"},
        {R"({"mode":256})", "json: cannot decode number 256 into field mode of type uint8"},
        {R"({"mode":1,"search_with_chipid":1})", "json: cannot decode number into field search_with_chipid of type bool"},
        {R"({"mode":1,"search_with_chipid":"true"})",
         "json: cannot decode string into field search_with_chipid of type bool"},
    };
    for (const auto& row : modes) {
        GetVerifyLogRequest log;
        EXPECT_EQ(bind_error(row.body, log), row.error) << row.body;
    }
}

// TestCmdRequest has no required members, so "{}" binds without error; for ConfigVerifyRequest a
// verify_switch of -1 passes, leaving only Password reported.
TEST(RequestDecoder, RequiredLinesForEveryRecord) {
    ResetUserPasswdRequest passwd;
    EXPECT_EQ(bind_error("{}", passwd),
              "Key: 'Password' Error:Field validation for 'Password' failed on the 'required' tag\n"
              "Key: 'Signature' Error:Field validation for 'Signature' failed on the 'required' tag");
    ConfigVerifyRequest config;
    EXPECT_EQ(bind_error(R"({"verify_target":2,"verify_switch":-1})", config),
              "Key: 'Password' Error:Field validation for 'Password' failed on the 'required' tag");
    TestCmdRequest test;
    EXPECT_EQ(bind_error("{}", test), "");
}

// 200000 open brackets after one key: the decoder stops with a depth error instead of descending
// through all of them, and the text after the unclosed arrays is never reached.
TEST(RequestDecoder, DeepNestingIsRefusedNotOverflowed) {
    std::string body = R"({"x":)" + std::string(200000, '[');
    SetBasisRequest record;
    EXPECT_EQ(bind_error(body, record), "exceeded max depth");
}

}  // namespace
}  // namespace velmorad::router::v1

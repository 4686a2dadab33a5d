/*
 * Tests the command objects in two ways: the request each one builds, and how each one's Response
 * judges a reply. The request is checked for its code, a zero csw, a little-endian payload, and
 * its encrypt and response flags. A reply whose command code differs from the request's, or whose
 * payload is empty, is rejected with one shared mismatch message. Otherwise the status and length
 * rules of CheckPayload apply. Heartbeat signals failure through alive being false rather than
 * through an error, and chip-info errors are wrapped in layers that each keep their cause. Small
 * helpers concatenate byte vectors, make counting sequences and build replies from a status plus
 * trailing bytes.
 */
#include <functional>

#include <gtest/gtest.h>

#include "common/little_endian.hpp"
#include "velmorad/commands/chip_info.hpp"
#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/commands/reply_check.hpp"
#include "velmorad/commands/simple_commands.hpp"
#include "velmorad/commands/verify_commands.hpp"

namespace velmorad {
namespace {

// Takes a by value and appends b, so tables can write a payload as a sum of pieces without
// touching either operand.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Byte i is from + i truncated to eight bits, so seq(16, 0xA0) gives A0 through AF and a longer
// run would wrap past FF.
Bytes seq(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(from + i);
    return b;
}
// Reply with csw 0 whose payload is the four-byte little-endian status followed by rest.
TpcmMessage reply(std::uint32_t cmd, std::int32_t status, Bytes rest = {}) {
    return TpcmMessage{cmd, 0, Int32ToBytes(status) + rest};
}

// The field is always 32 bytes: short passwords are padded with 'A', and long ones are cut by byte
// count, not by character. The last row has 31 + 3 = 34 bytes, so only E4 survives at byte 32.
TEST(PasswordField, LengthsInBytes) {
    const std::string s40(40, 'p');
    const struct {
        std::string password;
        Bytes want;
    } table[] = {
        {"", Bytes(32, 'A')},
        {"abcde", Bytes{'a', 'b', 'c', 'd', 'e'} + Bytes(27, 'A')},
        {std::string(32, 'z'), Bytes(32, 'z')},
        {s40, Bytes(32, 'p')},
        // A three-byte character that straddles byte 32 is cut after its first byte.
        {std::string(31, 'x') + "\xE4\xB8\xAD", Bytes(31, 'x') + Bytes{0xE4}},
    };
    for (const auto& row : table) EXPECT_EQ(PasswordField(row.password), row.want) << row.password;
}

// What a command object hands to the exchange: its message and both flags.
struct Sent {
    TpcmMessage msg;
    bool encrypt, response;
};
// Bundles Request() with both flags so a table row can compare everything a command would send in
// one place.
Sent sent(const Command& command) { return {command.Request(), command.NeedEncrypt, command.NeedResponse}; }

// Integers go out little-endian, so 0x01020304 becomes 04 03 02 01 and -1 becomes FF FF FF FF.
// Password fields are padded to 32 bytes and signatures are copied as given. The verify-log
// request writes its first two values as 16-bit (0x0102 becomes 02 01) and the other four as
// 32-bit.
TEST(CommandSet, RequestLayouts) {
    const Bytes pw = Bytes(32, 'A');
    const struct {
        const char* name;
        Sent sent;
        bool encrypt, response;
        std::uint32_t code;
        Bytes payload;
    } table[] = {
        {"set basis", sent(NewSetBasis(1, 2, 3, "")), true, true, 66,
         Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0} + pw},
        {"config verify", sent(NewConfigVerify(0x01020304, 5, 6, -1, "k")), true, true, 67,
         Bytes{4, 3, 2, 1, 5, 0, 0, 0, 6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'k'} + Bytes(31, 'A')},
        {"reset user password", sent(NewResetUserPasswd("pw", std::string(96, 's'))), true, true, 65,
         Bytes{'p', 'w'} + Bytes(30, 'A') + Bytes(96, 's')},
        {"reset with empty signature", sent(NewResetTpcm("")), true, true, 64, {}},
        {"reset", sent(NewResetTpcm("MEUC+/=")), true, true, 64, Bytes{'M', 'E', 'U', 'C', '+', '/', '='}},
        {"test", sent(NewTestCmd(1, -2, 0x7FFFFFFF, INT32_MIN)), true, true, 3,
         Bytes{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}},
        {"heartbeat", sent(NewHeartBeat()), true, true, 100, {}},
        {"chip info", sent(NewChipInfo()), true, true, 101, {}},
        {"latest verify", sent(NewGetLatestVerify()), true, true, 102, {}},
        {"verify log", sent(NewGetVerifyLog(3, 1, 10, 20, 0, 0)), true, true, 103,
         Bytes{3, 0, 1, 0, 0x0A, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"verify log, wide fields", sent(NewGetVerifyLog(0x0102, 0xFF, 0xA0B0C0D0, 1, 2, 0xFFFFFFFF)), true, true, 103,
         Bytes{2, 1, 0xFF, 0, 0xD0, 0xC0, 0xB0, 0xA0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.sent.msg.cmd, row.code) << row.name;
        EXPECT_EQ(row.sent.msg.csw, 0U) << row.name;
        EXPECT_EQ(row.sent.msg.data, row.payload) << row.name;
        EXPECT_EQ(row.sent.encrypt, row.encrypt) << row.name;
        EXPECT_EQ(row.sent.response, row.response) << row.name;
    }
    // Request() yields the message stored in Msg, so two builds with equal arguments compare
    // equal.
    EXPECT_EQ(NewSetBasis(1, 2, 3, "").Request(), NewSetBasis(1, 2, 3, "").Msg);
    // The verify-log payload is 2 + 2 + 4 × 4 = 20 bytes whatever the argument values.
    EXPECT_EQ(NewGetVerifyLog(3, 1, 10, 20, 0, 0).Request().data.size(), 20U);
}

// Every Response that reports an error gives the echo error unchanged; the rest report only failure.
TEST(CommandSet, EchoMismatchAndEmptyPayload) {
    using Check = std::function<std::optional<std::string>(const TpcmMessage&)>;
    // Adapts each command's Response, whatever its result type, into one callable that gives no
    // message on success and the error text on failure, so commands of different types fit one
    // table.
    auto status = [](auto cmd) -> Check {
        return [cmd](const TpcmMessage& m) -> std::optional<std::string> {
            auto r = cmd.Response(m);
            if (r) return std::nullopt;
            return r.error().message();
        };
    };
    const struct {
        const char* name;
        std::uint32_t code;
        Check check;
    } table[] = {
        {"reset", 64, status(NewResetTpcm("s"))},
        {"password", 65, status(NewResetUserPasswd("p", "s"))},
        {"basis", 66, status(NewSetBasis(1, 1, 1, "p"))},
        {"switch", 67, status(NewConfigVerify(1, 1, 1, 1, "p"))},
        {"chip info", 101, status(NewChipInfo())},
        {"latest", 102, status(NewGetLatestVerify())},
        {"log", 103, status(NewGetVerifyLog(0, 1, 1, 2, 0, 0))},
    };
    for (const auto& row : table) {
        // The 36-byte payload, a zero status plus 32 bytes, would otherwise be acceptable, so
        // sending it under code + 1 shows the code mismatch alone causes the rejection.
        const Bytes good = Int32ToBytes(0) + Bytes(32, 0);
        EXPECT_EQ(row.check(TpcmMessage{row.code + 1, 0, good}),
                  "响应数据不符合预期: cmd=" + std::to_string(row.code + 1) + ", data_length=36")
            << row.name;
        // An empty payload under the right code gets the same mismatch message with length 0, not
        // CheckPayload's short-payload message.
        EXPECT_EQ(row.check(TpcmMessage{row.code, 0, {}}),
                  "响应数据不符合预期: cmd=" + std::to_string(row.code) + ", data_length=0")
            << row.name;
    }
    // The received code is printed as unsigned decimal, so 0xFFFFFFFF shows as 4294967295.
    EXPECT_EQ(NewResetTpcm("s").Response(TpcmMessage{0xFFFFFFFF, 0, {1}}).error().message(),
              "响应数据不符合预期: cmd=4294967295, data_length=1");

    // The test command's Response is a plain true or false: success statuses 0 and 100 pass, while
    // a wrong code, an empty or two-byte payload, or a failure status all give false.
    const auto test = NewTestCmd(0, 0, 0, 0);
    EXPECT_TRUE(test.Response(reply(3, 0)));
    EXPECT_TRUE(test.Response(reply(3, 100)));
    EXPECT_FALSE(test.Response(reply(4, 0)));
    EXPECT_FALSE(test.Response(TpcmMessage{3, 0, {}}));
    EXPECT_FALSE(test.Response(reply(3, -1)));
    EXPECT_FALSE(test.Response(TpcmMessage{3, 0, {0, 0}}));

    // Heartbeat reports both a wrong code with a well-sized body and an empty payload as not
    // alive, not as an error.
    EXPECT_FALSE(NewHeartBeat().Response(TpcmMessage{101, 0, Int32ToBytes(0) + Bytes(28, 1)}).alive);
    EXPECT_FALSE(NewHeartBeat().Response(TpcmMessage{100, 0, {}}).alive);
}

TEST(CommandSet, VerdictRepliesPassTheStatusMessageOnUnchanged) {
    const auto basis = NewSetBasis(1, 2, 3, "");
    // All three success statuses pass with trailing bytes ignored. A failure status comes back as
    // CheckPayload's message with no prefix added.
    for (std::int32_t ok : {0, 2, 100}) EXPECT_TRUE(basis.Response(reply(66, ok, {1, 2, 3}))) << ok;
    auto bad = basis.Response(reply(66, -52));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "管理员密码验证不通过(状态码：-52)");
    auto shorty = NewConfigVerify(1, 1, 1, 0, "").Response(TpcmMessage{67, 0, {0, 0}});
    ASSERT_FALSE(shorty);
    EXPECT_EQ(shorty.error().message(), "数据长度小于包头长度");
    EXPECT_EQ(NewResetUserPasswd("", "").Response(reply(65, 7)).error().message(), "未知的响应状态码: 7");
}

TEST(CommandSet, HeartbeatReply) {
    const Bytes id = seq(16, 0xA0);
    // The heartbeat body is word, boot count and trust as 32-bit little-endian values, then a
    // 16-byte id: 4 + 4 + 4 + 16 = 28 bytes.
    auto body = [&](std::int32_t trust) { return Uint32ToBytes(0xCAFEBABE) + Uint32ToBytes(77) + Int32ToBytes(trust) + id; };
    const auto hb = NewHeartBeat();

    const HeartBeatReply r = hb.Response(reply(100, 0, body(0)));
    EXPECT_TRUE(r.alive);
    EXPECT_EQ(r.word, 0xCAFEBABEU);
    EXPECT_EQ(r.hostBootCount, 77U);
    EXPECT_TRUE(r.trustable);
    // The id becomes uppercase hex with two digits per byte.
    EXPECT_EQ(r.chipid, "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");

    // Status 2 still counts as alive; any nonzero trust value, positive or negative, makes
    // trustable false.
    for (std::int32_t trust : {1, -1}) {
        const HeartBeatReply untrusted = hb.Response(reply(100, 2, body(trust)));
        EXPECT_TRUE(untrusted.alive);
        EXPECT_FALSE(untrusted.trustable) << trust;
    }

    const Bytes good = body(0);
    // The body after the status must be exactly 28 bytes. One byte short, one byte over, no body,
    // or a failure status all give a reply whose fields are all zero or empty.
    const struct {
        const char* name;
        TpcmMessage m;
    } dead[] = {
        {"27 bytes", reply(100, 0, Bytes(good.begin(), good.end() - 1))},
        {"29 bytes", reply(100, 0, body(0) + Bytes{0})},
        {"failure status", reply(100, -9, body(0))},
        {"status only", reply(100, 0)},
    };
    for (const auto& row : dead) {
        const HeartBeatReply d = hb.Response(row.m);
        EXPECT_FALSE(d.alive) << row.name;
        EXPECT_EQ(d.word, 0U) << row.name;
        EXPECT_EQ(d.hostBootCount, 0U) << row.name;
        EXPECT_FALSE(d.trustable) << row.name;
        EXPECT_EQ(d.chipid, "") << row.name;
    }
}

TEST(CommandSet, ChipInformationReply) {
    // A 32-byte body: a 16-byte id, 8 bytes that do not appear in the result, then the BMC boot
    // count and the host boot count.
    const Bytes info = seq(16) + Bytes(8, 0xEE) + Uint32ToBytes(0xFFFFFFFE) + Uint32ToBytes(12);
    const auto ci = NewChipInfo();

    // Bytes beyond the first 32 are ignored, so both bodies decode the same.
    for (const Bytes& rest : {info, info + Bytes(8, 0x55)}) {
        auto r = ci.Response(reply(101, 0, rest));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->chipid, "000102030405060708090A0B0C0D0E0F");
        EXPECT_EQ(r->bmc_boot_count, 0xFFFFFFFEU);
        EXPECT_EQ(r->host_boot_count, 12U);
        // The JSON dump lists keys in sorted order and keeps 0xFFFFFFFE as the unsigned
        // 4294967294.
        const nlohmann::json j = *r;
        EXPECT_EQ(j.dump(), R"({"bmc_boot_count":4294967294,"chipid":"000102030405060708090A0B0C0D0E0F","host_boot_count":12})");
    }

    // A failure status produces three layers: the chip-info prefix, then the payload-check prefix,
    // then the bare status message. A short body produces two layers, the chip-info prefix over a
    // length message that names the byte count.
    const struct {
        const char* name;
        TpcmMessage m;
        std::vector<std::string> chain;  // the message, then each wrapped cause's
    } errors[] = {
        {"status -5", reply(101, -5, info),
         {"获取芯片信息失败: 检查响应数据失败: 可信根还没有准备好(状态码：-5)", "检查响应数据失败: 可信根还没有准备好(状态码：-5)",
          "可信根还没有准备好(状态码：-5)"}},
        {"31 bytes", reply(101, 0, Bytes(info.begin(), info.end() - 1)),
         {"获取芯片信息失败: 响应数据长度不足: 31", "响应数据长度不足: 31"}},
        {"short payload", TpcmMessage{101, 0, {0, 0}},
         {"获取芯片信息失败: 检查响应数据失败: 数据长度小于包头长度", "检查响应数据失败: 数据长度小于包头长度",
          "数据长度小于包头长度"}},
    };
    // Follows cause() once per expected message and then requires nullptr, so the chain's exact
    // depth is checked, not just its top message.
    for (const auto& row : errors) {
        auto r = ci.Response(row.m);
        ASSERT_FALSE(r) << row.name;
        const Error* e = &r.error();
        for (const auto& msg : row.chain) {
            ASSERT_NE(e, nullptr) << row.name;
            EXPECT_EQ(e->message(), msg) << row.name;
            e = e->cause();
        }
        EXPECT_EQ(e, nullptr) << row.name;
    }
}

}  // namespace
}  // namespace velmorad

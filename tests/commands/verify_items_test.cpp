/*
 * Tests how itemInfo decodes the chip's fixed 184-byte verify records, and how the latest-verify
 * and verify-log commands turn replies into lists of such items. Record builds one record from six
 * 32-bit fields, two 32-byte hashes and a 96-byte NUL-padded name. Log replies carry records
 * scrambled in place by encrypt_storage_chunk, and the command's Response must yield the same
 * items as decoding the plain bytes. Status 2 marks that more log pages follow, and every failure
 * is wrapped in a command prefix over its cause.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "common/little_endian.hpp"
#include "velmorad/commands/verify_commands.hpp"
#include "velmorad/proto/storage_crypt.hpp"

namespace velmorad {
namespace {

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One 184-byte record as the chip lays it out.
struct Record {
    // Each default differs, so a field read from the wrong offset shows up; the layout is 6 × 4 +
    // 32 + 32 + 96 = 184 bytes.
    std::uint32_t first = 1, target = 2, result = 0, bmc = 4, host = 5, ts = 6;
    Bytes hash = Bytes(32, 0xAB), basis = Bytes(32, 0xCD);
    Bytes name = Bytes{'k', 'e', 'r', 'n', 'e', 'l'};

    // resize pads the name with zero bytes to 96 and would cut a longer one, so the record length
    // never changes.
    Bytes bytes() const {
        Bytes n = name;
        n.resize(96, 0);
        return Uint32ToBytes(first) + Uint32ToBytes(target) + Uint32ToBytes(result) + Uint32ToBytes(bmc) +
               Uint32ToBytes(host) + Uint32ToBytes(ts) + hash + basis + n;
    }
    // Scrambles all 184 bytes with the third argument 1, matching what the log tests feed to
    // Response.
    Bytes scrambled() const {
        Bytes b = bytes();
        encrypt_storage_chunk(b, 184, 1);
        return b;
    }
};

TpcmMessage reply(std::uint32_t cmd, std::int32_t status, Bytes rest = {}) {
    return TpcmMessage{cmd, 0, Int32ToBytes(status) + rest};
}

TEST(VerifyItem, FieldsTypesAndSigns) {
    Bytes hash(32);
    for (int i = 0; i < 32; ++i) hash[i] = std::uint8_t(i);
    // Switch and result are read as signed 32-bit values, so all ones gives -1, while target is
    // unsigned and all ones gives 4294967295.
    const struct {
        const char* name;
        Record rec;
        std::int64_t verify_switch, verify_result;
        std::uint64_t verify_target;
    } table[] = {
        {"switch 1", Record{.first = 1}, 1, 0, 2},
        {"switch all ones", Record{.first = 0xFFFFFFFF}, -1, 0, 2},
        {"result all ones", Record{.result = 0xFFFFFFFF}, 1, -1, 2},
        {"target all ones", Record{.target = 0xFFFFFFFF}, 1, 0, 4294967295ULL},
    };
    for (const auto& row : table) {
        // Passing true adds verify_switch, giving 9 keys; passing false, as at the end of this
        // test, leaves 8.
        const nlohmann::json j = itemInfo(row.rec.bytes(), true);
        EXPECT_EQ(j.size(), 9U) << row.name;
        EXPECT_EQ(j["verify_switch"].get<std::int64_t>(), row.verify_switch) << row.name;
        EXPECT_EQ(j["verify_result"].get<std::int64_t>(), row.verify_result) << row.name;
        EXPECT_EQ(j["verify_target"].get<std::uint64_t>(), row.verify_target) << row.name;
        // Signed fields render as signed JSON numbers, unsigned ones as unsigned, whatever the value.
        for (const char* key : {"verify_switch", "verify_result"})
            EXPECT_EQ(j[key].type(), nlohmann::json::value_t::number_integer) << row.name << key;
        for (const char* key : {"verify_target", "bmc_boot_count", "host_boot_count", "timestamp"})
            EXPECT_EQ(j[key].type(), nlohmann::json::value_t::number_unsigned) << row.name << key;
    }

    Record r;
    r.hash = hash;
    r.target = 0xFFFFFFFF;
    const nlohmann::json j = itemInfo(r.bytes(), true);
    // Hashes dump as uppercase hex, the name loses its NUL padding, and keys come out in sorted
    // order.
    EXPECT_EQ(j.dump(),
              R"({"basis":"CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD)"
                  R"(","bmc_boot_count":4,"hash":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",)"
                  R"("host_boot_count":5,"name":"kernel","timestamp":6,"verify_result":0,"verify_switch":1,)"
                  R"("verify_target":4294967295})");
    const nlohmann::json log = itemInfo(r.bytes(), false);
    EXPECT_EQ(log.size(), 8U);
    EXPECT_FALSE(log.contains("verify_switch"));
}

// Only NULs at the two ends are trimmed: an inner NUL stays, spaces stay, and a name filling all
// 96 bytes is kept whole.
TEST(VerifyItem, NameTrimsNulsAtBothEndsOnly) {
    const struct {
        Bytes raw;
        std::string want;
    } table[] = {
        {Bytes{'U', '-', 'B', 'o', 'o', 't'}, "U-Boot"},
        {Bytes{}, ""},
        {Bytes{'G', 'R', 0, 'U', 'B'}, std::string("GR\0UB", 5)},
        {Bytes{0, 0, 'L', 'K'}, "LK"},
        {Bytes{' ', 'a', ' '}, " a "},
        {Bytes(96, 'n'), std::string(96, 'n')},
    };
    for (const auto& row : table) {
        Record r;
        r.name = row.raw;
        EXPECT_EQ(itemInfo(r.bytes(), false).name, row.want);
    }
}

TEST(LatestVerify, Replies) {
    const auto cmd = NewGetLatestVerify();
    // A success status with no records gives an empty list, not an error.
    auto none = cmd.Response(reply(102, 0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    Record a, b;
    b.name = Bytes{'G', 'R', 'U', 'B'};
    b.first = 0;
    // All three success statuses decode the two back-to-back records in order, and a zero first
    // field comes out as verify_switch 0.
    for (std::int32_t ok : {0, 2, 100}) {
        auto two = cmd.Response(reply(102, ok, a.bytes() + b.bytes()));
        ASSERT_TRUE(two) << two.error().message();
        ASSERT_EQ(two->size(), 2U);
        EXPECT_EQ((*two)[0].name, "kernel");
        EXPECT_EQ((*two)[1].name, "GRUB");
        EXPECT_EQ((*two)[1].verify_switch, 0);
    }

    // A length that is not a multiple of 184, such as 183 or 185, is rejected with the length in
    // the message. Every error has a non-null cause.
    const struct {
        const char* name;
        TpcmMessage m;
        std::string message;
    } errors[] = {
        {"183 bytes", reply(102, 0, Bytes(183, 0)),
         "获取度量结果失败: 响应数据长度异常（不是单个条目长度[184] Byte]的整数倍）: 183"},
        {"185 bytes", reply(102, 0, Bytes(185, 0)),
         "获取度量结果失败: 响应数据长度异常（不是单个条目长度[184] Byte]的整数倍）: 185"},
        {"failure status", reply(102, -102, a.bytes()), "获取度量结果失败: 检查响应数据失败: 度量失败(状态码：-102)"},
        {"short payload", TpcmMessage{102, 0, {1}}, "获取度量结果失败: 检查响应数据失败: 数据长度小于包头长度"},
    };
    for (const auto& row : errors) {
        auto r = cmd.Response(row.m);
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().message(), row.message) << row.name;
        ASSERT_NE(r.error().cause(), nullptr) << row.name;
    }
}

TEST(VerifyLog, Pages) {
    const auto cmd = NewGetVerifyLog(0, 1, 1, 9, 0, 0);
    Record a, b;
    b.host = 6;
    b.result = 0xFFFFFFFE;
    const Bytes records = a.scrambled() + b.scrambled();

    // Status 2 with records sets moreDataComing. Statuses 0 and 100 clear it, and so does status 2
    // with no records.
    const TpcmMessage more = reply(103, 2, records);
    auto page = cmd.Response(more);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->moreDataComing);
    ASSERT_EQ(page->items.size(), 2U);
    EXPECT_EQ(page->items[0], itemInfo(a.bytes(), false));
    EXPECT_EQ(page->items[1].host_boot_count, 6U);
    // 0xFFFFFFFE read as signed is -2.
    EXPECT_EQ(page->items[1].verify_result, -2);
    EXPECT_EQ(nlohmann::json(page->items[1]).size(), 8U);
    // Response unscrambles a copy, so the caller's reply bytes stay scrambled.
    EXPECT_EQ(more.data, Int32ToBytes(2) + records) << "the caller's reply is left as it was";

    for (std::int32_t status : {0, 100}) {
        auto last = cmd.Response(reply(103, status, records));
        ASSERT_TRUE(last);
        EXPECT_FALSE(last->moreDataComing);
        EXPECT_EQ(last->items.size(), 2U);
    }
    auto empty = cmd.Response(reply(103, 2));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(empty->moreDataComing) << "status 2 with no records ends the paging";
}

TEST(VerifyLog, ErrorsWrapTheirCause) {
    const auto cmd = NewGetVerifyLog(0, 1, 1, 9, 0, 0);
    // Flipping one bit at offset 50 of the second record (byte 234 overall) makes that record fail
    // to unscramble, which fails the whole page even though the first record is intact.
    Bytes second_bad = Record{}.scrambled() + Record{}.scrambled();
    second_bad[184 + 50] ^= 0x01;

    // Flushing before capturing keeps earlier output out of the captured text, and flushing again
    // collects the decryptor's message.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    auto r = cmd.Response(reply(103, 2, second_bad));
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "获取度量结果失败: 解密失败，返回值: -1");
    EXPECT_EQ(printed, "Error: decrypt failure !!\n");

    const struct {
        const char* name;
        TpcmMessage m;
        std::string message;
    } errors[] = {
        {"185 bytes", reply(103, 2, Bytes(185, 0)),
         "获取度量结果失败: 响应数据长度异常（不是单个条目长度[184] Byte]的整数倍）: 185"},
        {"failure status", reply(103, -55), std::string("获取度量结果失败: 检查响应数据失败: ") +
                                                "尚未设置管理员密码！请先使用管理员工具生成签名并设置系统的管理员密码(状态码：-55)"},
    };
    for (const auto& row : errors) {
        auto e = cmd.Response(row.m);
        ASSERT_FALSE(e) << row.name;
        EXPECT_EQ(e.error().message(), row.message) << row.name;
    }
}

}  // namespace
}  // namespace velmorad

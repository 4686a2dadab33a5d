/*
 * Tests CheckPayload, which reads a little-endian 32-bit status at the front of a reply payload
 * and returns the bytes after it together with ok and not-complete flags or an error. One table
 * pins the exact message for every failure status and for unknown codes. Another checks the
 * success statuses 0, 2 and 100, where 2 marks a reply as not complete. A last test covers
 * payloads too short to hold the status.
 */
#include "velmorad/commands/check_payload.hpp"

#include <gtest/gtest.h>

#include "common/little_endian.hpp"

namespace velmorad {
namespace {

// Prefixes rest with the status as four little-endian bytes; status -1 with rest {9, 8, 7} gives
// FF FF FF FF 09 08 07.
Bytes payload(std::int32_t status, Bytes rest = {}) {
    Bytes b = Int32ToBytes(status);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

TEST(CheckPayload, EveryFailureStatusGivesItsMessageExactly) {
    const struct {
        std::int32_t status;
        const char* message;
    } table[] = {
        {-1, "请求参数非法(状态码：-1)"},
        {-2, "请求处理失败(状态码：-2)"},
        {-3, "未知的请求命令码(状态码：-3)"},
        {-4, "功能或特性不支持(状态码：-4)"},
        {-5, "可信根还没有准备好(状态码：-5)"},
        {-6, "处理请求时内存不足(状态码：-6)"},
        {-7, "可信根存储空间不足(状态码：-7)"},
        {-8, "可信根繁忙(处理被丢弃)(状态码：-8)"},
        {-9, "PTA内部执行错误(状态码：-9)"},
        {-52, "管理员密码验证不通过(状态码：-52)"},
        {-53, "无效的签名信息(状态码：-53)"},
        {-55, "尚未设置管理员密码\uFF01请先使用管理员工具生成签名并设置系统的管理员密码(状态码\uFF1A-55)"},
        {-101, "度量策略为不度量(状态码：-101)"},
        {-102, "度量失败(状态码：-102)"},
        {-103, "度量失败 + 阻止执行(状态码：-103)"},
        {-104, "度量失败且(没有度量的名称和Hash值)(状态码：-104)"},
        {-105, "当前度量值与度量基准值不一致\uFF0C打开度量开关会导致系统下一次启动时度量失败\uFF0C请先设置度量基准值后\uFF0C"
               "再打开度量开关(状态码\uFF1A-105)"},
        {1, "未知的响应状态码: 1"},
        {3, "未知的响应状态码: 3"},
        {-10, "未知的响应状态码: -10"},
        {INT32_MIN, "未知的响应状态码: -2147483648"},
        {INT32_MAX, "未知的响应状态码: 2147483647"},
    };
    // Each failing status also carries three trailing bytes, so the table shows respData is
    // returned even when the status is rejected.
    for (const auto& row : table) {
        const CheckedPayload r = CheckPayload(payload(row.status, {9, 8, 7}));
        EXPECT_FALSE(r.respOk) << row.status;
        EXPECT_FALSE(r.respNotComplete) << row.status;
        ASSERT_TRUE(r.err) << row.status;
        EXPECT_EQ(r.err->message(), row.message);
        EXPECT_EQ(r.err->cause(), nullptr);
        EXPECT_EQ(r.respData, (Bytes{9, 8, 7})) << "trailing bytes are not examined";
        // Every fixed message names its own code after a full-width colon.
        if (!r.err->message().starts_with("未知")) {
            EXPECT_TRUE(r.err->message().ends_with("(状态码\uFF1A" + std::to_string(row.status) + ")"));
        }
    }
}

TEST(CheckPayload, SuccessStatuses) {
    const struct {
        Bytes data;
        bool notComplete;
        Bytes rest;
    } table[] = {
        {Bytes{0, 0, 0, 0}, false, {}},
        {Bytes{0x64, 0, 0, 0, 1, 2}, false, {1, 2}},
        {Bytes{2, 0, 0, 0}, true, {}},
        {Bytes{2, 0, 0, 0, 5}, true, {5}},
    };
    for (const auto& row : table) {
        const CheckedPayload r = CheckPayload(row.data);
        EXPECT_TRUE(r.respOk);
        EXPECT_FALSE(r.err.has_value());
        EXPECT_EQ(r.respNotComplete, row.notComplete);
        EXPECT_EQ(r.respData, row.rest);
    }
}

TEST(CheckPayload, PayloadsShorterThanTheStatus) {
    // Lengths 0 through 3 all give the same length message, and the short input comes back
    // unchanged in respData.
    for (std::size_t n = 0; n < 4; ++n) {
        const Bytes data(n, 0);
        const CheckedPayload r = CheckPayload(data);
        EXPECT_FALSE(r.respOk);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err->message(), "数据长度小于包头长度");
        EXPECT_EQ(r.respData, data);
    }
    // With the fourth byte present, 97 FF FF FF reads little-endian as 0xFFFFFF97, which is -105,
    // so the length check passes and the -105 status message from xfer_resp_message appears.
    EXPECT_EQ(CheckPayload(Bytes{0x97, 0xFF, 0xFF, 0xFF}).err->message(), xfer_resp_message(-105));
}

}  // namespace
}  // namespace velmorad

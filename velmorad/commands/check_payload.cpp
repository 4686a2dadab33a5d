/*
 * Splits a chip reply payload into its leading little-endian 32-bit status and the bytes after it,
 * and turns each failing status into a fixed message. CheckPayload decides success through
 * isSuccess and, on failure, takes its error text from xfer_resp_message, which looks the status
 * up in kFailures.
 */
#include "velmorad/commands/check_payload.hpp"

#include <fmt/format.h>

#include "common/little_endian.hpp"

namespace velmorad {
namespace {

struct StatusText {
    std::int32_t status;
    const char* text;
};

// Searched front to back by xfer_resp_message; a status with no entry here falls through to the
// formatted unknown-status message.
constexpr StatusText kFailures[] = {
    {XFER_RSP_ERR_ILLEGAL, "请求参数非法(状态码：-1)"},
    {XFER_RSP_ERR_FAILURE, "请求处理失败(状态码：-2)"},
    {XFER_RSP_ERR_NO_COMMAND, "未知的请求命令码(状态码：-3)"},
    {XFER_RSP_ERR_NO_SUPPORT, "功能或特性不支持(状态码：-4)"},
    {XFER_RSP_ERR_NOT_READY, "可信根还没有准备好(状态码：-5)"},
    {XFER_RSP_ERR_NO_MEM, "处理请求时内存不足(状态码：-6)"},
    {XFER_RSP_ERR_NO_SPACE, "可信根存储空间不足(状态码：-7)"},
    {XFER_RSP_ERR_PTA_BUSY, "可信根繁忙(处理被丢弃)(状态码：-8)"},
    {XFER_RSP_ERR_PTA_STUCK, "PTA内部执行错误(状态码：-9)"},
    {XFER_RSP_ERR_PASSWD_FAIL, "管理员密码验证不通过(状态码：-52)"},
    {XFER_RSP_ERR_INVALID_SIGN, "无效的签名信息(状态码：-53)"},
    {XFER_RSP_ERR_PASSWD_UNSET, "尚未设置管理员密码！请先使用管理员工具生成签名并设置系统的管理员密码(状态码：-55)"},
    {XFER_RSP_ERR_NO_MEASURE, "度量策略为不度量(状态码：-101)"},
    {XFER_RSP_ERR_MEASURE_FAIL, "度量失败(状态码：-102)"},
    {XFER_RSP_ERR_MEASURE_STOP, "度量失败 + 阻止执行(状态码：-103)"},
    {XFER_RSP_ERR_MEASURE_NOT_NAME, "度量失败且(没有度量的名称和Hash值)(状态码：-104)"},
    {XFER_RSP_ERR_BASIS_NOT_MATCH,
     "当前度量值与度量基准值不一致，打开度量开关会导致系统下一次启动时度量失败，请先设置度量基准值后，再打开度量开关(状态码：-105)"},
};

bool isSuccess(std::int32_t s) { return s == XFER_RSP_OK || s == XFER_RSP_MORE_DATA || s == XFER_RSP_MEASURE_PASS; }

}  // namespace

std::string xfer_resp_message(std::int32_t status) {
    if (isSuccess(status)) return {};
    for (const auto& f : kFailures)
        if (f.status == status) return f.text;
    return fmt::format("未知的响应状态码: {}", status);
}

CheckedPayload CheckPayload(std::span<const std::uint8_t> data) {
    CheckedPayload out;
    // Too short to hold a status: the payload is kept whole in respData and respOk stays false.
    if (data.size() < 4) {
        out.respData.assign(data.begin(), data.end());
        out.err = Error("数据长度小于包头长度");
        return out;
    }
    const std::int32_t status = BytesToInt32(data);
    out.respData.assign(data.begin() + 4, data.end());
    // Example: payload 02 00 00 00 AA BB reads status 2, so respOk and respNotComplete are set and
    // respData is AA BB.
    if (isSuccess(status)) {
        out.respOk = true;
        out.respNotComplete = status == XFER_RSP_MORE_DATA;
        return out;
    }
    // err is set on every path where respOk stays false, which verdict in the simple commands
    // relies on when it takes the message out.
    out.err = Error(xfer_resp_message(status));
    return out;
}

}  // namespace velmorad

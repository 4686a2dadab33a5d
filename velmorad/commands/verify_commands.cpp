/*
 * Builds the two measurement-record requests and parses their replies into VerifyLogItem lists.
 * Both Response methods run the echo check and then the shared checkRecords; the latest-results
 * path cuts records directly, while the log path first unscrambles the records with
 * decrypt_storage_chunk and also reports whether another page follows.
 */
#include "velmorad/commands/verify_commands.hpp"

#include "common/little_endian.hpp"
#include "velmorad/commands/check_payload.hpp"
#include "velmorad/commands/reply_check.hpp"
#include "velmorad/proto/storage_crypt.hpp"

namespace velmorad {
namespace {

constexpr const char* kFetchFailed = "获取度量结果失败";

// The status check and the record-length check that both replies share; on success the record bytes.
Result<CheckedPayload> checkRecords(std::span<const std::uint8_t> payload) {
    CheckedPayload checked = CheckPayload(payload);
    if (!checked.respOk || checked.err)
        return fail(wrap("检查响应数据失败", checked.err.value_or(Error("unexpected reply status"))));
    // An empty record area passes, since zero is a multiple of itemLength.
    if (checked.respData.size() % itemLength != 0)
        return fail(errorf("响应数据长度异常（不是单个条目长度[{}] Byte]的整数倍）: {}", itemLength,
                           checked.respData.size()));
    return checked;
}

std::vector<VerifyLogItem> items(std::span<const std::uint8_t> records, bool withSwitch) {
    std::vector<VerifyLogItem> out;
    // The loop stops before any partial record; checkRecords has already ruled one out for both
    // callers.
    out.reserve(records.size() / itemLength);
    for (std::size_t off = 0; off + itemLength <= records.size(); off += itemLength)
        out.push_back(itemInfo(records.subspan(off, itemLength), withSwitch));
    return out;
}

}  // namespace

GetLatestVerify NewGetLatestVerify() { return makeCommand<GetLatestVerify>(GetLatestVerifyCode); }

Result<std::vector<VerifyLogItem>> GetLatestVerify::getLatestVerify(std::span<const std::uint8_t> payload) const {
    auto checked = checkRecords(payload);
    if (!checked) return fail(std::move(checked.error()));
    // withSwitch is true only here, for the latest results; log records are cut with it false.
    return items(checked->respData, true);
}

Result<std::vector<VerifyLogItem>> GetLatestVerify::Response(const TpcmMessage& reply) const {
    if (auto echo = checkEcho(reply, GetLatestVerifyCode); !echo) return fail(std::move(echo.error()));
    auto list = getLatestVerify(reply.GetData());
    if (!list) return fail(wrap(kFetchFailed, std::move(list.error())));
    return list;
}

GetVerifyLog NewGetVerifyLog(std::uint16_t page, std::uint8_t mode, std::uint32_t startCount, std::uint32_t endCount,
                             std::uint32_t startTs, std::uint32_t endTs) {
    // Example: page 1, mode 0 starts 01 00 00 00, followed by the four counts and timestamps, 20
    // bytes in all.
    Bytes data = Uint16ToBytes(page);
    data.push_back(mode);
    data.push_back(0);
    for (std::uint32_t v : {startCount, endCount, startTs, endTs}) {
        const Bytes b = Uint32ToBytes(v);
        data.insert(data.end(), b.begin(), b.end());
    }
    return makeCommand<GetVerifyLog>(GetVerifyLogCode, std::move(data));
}

Result<VerifyLogPage> GetVerifyLog::getVerifyLogs(std::span<const std::uint8_t> payload) const {
    auto checked = checkRecords(payload);
    if (!checked) return fail(std::move(checked.error()));
    // A reference into checked, which owns its own copy of the payload bytes, so unscrambling in
    // place leaves the reply untouched.
    Bytes& records = checked->respData;
    // Status 2 with no records ends the paging.
    if (records.empty()) return VerifyLogPage{};
    // Example: 368 record bytes with itemLength 184 give count 2.
    const auto count = static_cast<std::uint32_t>(records.size() / itemLength);
    const std::int32_t r = decrypt_storage_chunk(records, static_cast<std::uint32_t>(itemLength), count);
    if (r <= 0) return fail(errorf("解密失败，返回值: {}", r));
    // moreDataComing is taken from status 2 only when at least one record was returned.
    return VerifyLogPage{.items = items(records, false), .moreDataComing = checked->respNotComplete};
}

Result<VerifyLogPage> GetVerifyLog::Response(const TpcmMessage& reply) const {
    if (auto echo = checkEcho(reply, GetVerifyLogCode); !echo) return fail(std::move(echo.error()));
    auto page = getVerifyLogs(reply.GetData());
    if (!page) return fail(wrap(kFetchFailed, std::move(page.error())));
    return page;
}

}  // namespace velmorad

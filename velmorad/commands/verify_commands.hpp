#pragma once
// The two commands that fetch measurement records: the latest results (code 102, records in clear) and one
// page of the measurement log (code 103, every record scrambled by the record scrambler).
//
// Errors: the echo error unchanged; everything else behind "获取度量结果失败: ", namely
// "检查响应数据失败: %v" around the status message, the record-length error
// "响应数据长度异常（不是单个条目长度[184] Byte]的整数倍）: %d", and for log pages "解密失败，返回值: %d".

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "velmorad/commands/command.hpp"
#include "velmorad/commands/command_codes.hpp"
#include "velmorad/commands/verify_item.hpp"

namespace velmorad {

struct GetLatestVerify : Command {
    // Items of nine entries; an empty list for a reply with no records.
    Result<std::vector<VerifyLogItem>> Response(const TpcmMessage& reply) const;
    Result<std::vector<VerifyLogItem>> getLatestVerify(std::span<const std::uint8_t> payload) const;
};
GetLatestVerify NewGetLatestVerify();

struct VerifyLogPage {
    std::vector<VerifyLogItem> items;  // eight entries each
    bool moreDataComing = false;       // status 2 with records: ask for the next page of the same range
};

struct GetVerifyLog : Command {
    // Unscrambles a copy of the records; the reply itself is left as it is.
    Result<VerifyLogPage> Response(const TpcmMessage& reply) const;
    Result<VerifyLogPage> getVerifyLogs(std::span<const std::uint8_t> payload) const;
};
// Payload (20 bytes): page (16-bit), mode (8-bit), 0, startCount, endCount, startTs, endTs (32-bit each).
GetVerifyLog NewGetVerifyLog(std::uint16_t page, std::uint8_t mode, std::uint32_t startCount, std::uint32_t endCount,
                             std::uint32_t startTs, std::uint32_t endTs);

}  // namespace velmorad

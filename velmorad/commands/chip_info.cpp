/*
 * Builds the chip-information request and reads its reply into ChipInfoData: Response checks the
 * echo, then getChipInfo checks the status and cuts fixed fields from the bytes after it.
 */
#include "velmorad/commands/chip_info.hpp"

#include "common/little_endian.hpp"
#include "velmorad/commands/check_payload.hpp"
#include "velmorad/commands/reply_check.hpp"

namespace velmorad {
namespace {
// Bytes after the status that must be present; the last field read ends at offset 32, and any
// further bytes are ignored.
constexpr std::size_t kMinReplyLength = 32;
}

nlohmann::json ChipInfoData::to_json() const {
    return nlohmann::json{{"chipid", chipid}, {"bmc_boot_count", bmc_boot_count}, {"host_boot_count", host_boot_count}};
}

ChipInfo NewChipInfo() { return makeCommand<ChipInfo>(ChipInfoCode); }

Result<ChipInfoData> ChipInfo::getChipInfo(std::span<const std::uint8_t> payload) const {
    CheckedPayload checked = CheckPayload(payload);
    if (!checked.respOk || checked.err)
        return fail(wrap("检查响应数据失败", checked.err.value_or(Error("unexpected reply status"))));
    const std::span<const std::uint8_t> d = checked.respData;
    if (d.size() < kMinReplyLength) return fail(errorf("响应数据长度不足: {}", d.size()));
    // Bytes 16 to 23 are skipped; the 16 id bytes become 32 hex digits.
    return ChipInfoData{
        .chipid = upperHex(d.subspan(0, 16)),
        .bmc_boot_count = BytesToUint32(d.subspan(24, 4)),
        .host_boot_count = BytesToUint32(d.subspan(28, 4)),
    };
}

Result<ChipInfoData> ChipInfo::Response(const TpcmMessage& reply) const {
    if (auto echo = checkEcho(reply, ChipInfoCode); !echo) return fail(std::move(echo.error()));
    auto info = getChipInfo(reply.GetData());
    if (!info) return fail(wrap("获取芯片信息失败", std::move(info.error())));
    return info;
}

}  // namespace velmorad

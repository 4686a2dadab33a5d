#pragma once
// The chip-information command (code 101, empty request).

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "velmorad/commands/command.hpp"
#include "velmorad/commands/command_codes.hpp"

namespace velmorad {

// The chip-information map: exactly "chipid" (text), "bmc_boot_count" and "host_boot_count" (unsigned).
struct ChipInfoData {
    std::string chipid;
    std::uint32_t bmc_boot_count = 0;
    std::uint32_t host_boot_count = 0;

    nlohmann::json to_json() const;
    friend bool operator==(const ChipInfoData&, const ChipInfoData&) = default;
};
inline void to_json(nlohmann::json& j, const ChipInfoData& d) { j = d.to_json(); }

struct ChipInfo : Command {
    // Echo error unchanged; a failure of getChipInfo behind "获取芯片信息失败: ".
    Result<ChipInfoData> Response(const TpcmMessage& reply) const;
    // Parses a whole reply payload: "检查响应数据失败: %v" around the status message, or
    // "响应数据长度不足: %d" for fewer than 32 bytes after the status.
    Result<ChipInfoData> getChipInfo(std::span<const std::uint8_t> payload) const;
};
ChipInfo NewChipInfo();

}  // namespace velmorad

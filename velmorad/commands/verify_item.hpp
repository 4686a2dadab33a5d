#pragma once
// VerifyLogItem: the chip's 184-byte record of one measurement, and its item map.
//
//   offset size  field             type                   map key
//   0      4     switch / check    signed 32-bit          "verify_switch" (latest-verification items only)
//   4      4     verify target     unsigned 32-bit        "verify_target"
//   8      4     verify result     signed 32-bit          "verify_result"
//   12     4     BMC boot count    unsigned 32-bit        "bmc_boot_count"
//   16     4     host boot count   unsigned 32-bit        "host_boot_count"
//   20     4     chip time value   unsigned 32-bit        "timestamp"
//   24     32    measured hash     64 upper-case hex      "hash"
//   56     32    baseline          64 upper-case hex      "basis"
//   88     96    stage name        text, NULs trimmed     "name"
//                                  at both ends only
//
// In a log reply bytes 0-3 hold the record's check word, which is not read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace velmorad {

inline constexpr std::size_t itemLength = 184;

struct VerifyLogItem {
    std::optional<std::int32_t> verify_switch;  // present in latest-verification items only
    std::uint32_t verify_target = 0;
    std::int32_t verify_result = 0;
    std::uint32_t bmc_boot_count = 0;
    std::uint32_t host_boot_count = 0;
    std::uint32_t timestamp = 0;
    std::string hash;
    std::string basis;
    std::string name;  // raw bytes; not necessarily valid UTF-8

    // The item map: nine entries with "verify_switch", eight without; signed fields as JSON integers,
    // unsigned ones as JSON unsigned numbers.
    nlohmann::json to_json() const;
    friend bool operator==(const VerifyLogItem&, const VerifyLogItem&) = default;
};
inline void to_json(nlohmann::json& j, const VerifyLogItem& item) { j = item.to_json(); }

// Reads one record (at least itemLength bytes; only the first itemLength are read).
VerifyLogItem itemInfo(std::span<const std::uint8_t> record, bool withSwitch);

}  // namespace velmorad

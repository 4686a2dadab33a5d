/*
 * Decodes one fixed-layout chip record into a VerifyLogItem and turns that item into its JSON map.
 * itemInfo slices the record at fixed offsets, reads the integer fields with the byte helpers, the
 * two 32-byte digests as upper-case hex and the 96-byte name through trimNuls; to_json then emits
 * the fields and adds verify_switch only when it was read.
 */
#include "velmorad/commands/verify_item.hpp"

#include "common/little_endian.hpp"
#include "velmorad/commands/reply_check.hpp"

namespace velmorad {
namespace {

// Strips NUL bytes from both ends only, so "ab\0c\0\0" keeps "ab\0c"; an all-NUL span gives an
// empty string.
std::string trimNuls(std::span<const std::uint8_t> bytes) {
    std::size_t begin = 0, end = bytes.size();
    while (begin < end && bytes[begin] == 0) ++begin;
    while (end > begin && bytes[end - 1] == 0) --end;
    return std::string(bytes.begin() + begin, bytes.begin() + end);
}

}  // namespace

VerifyLogItem itemInfo(std::span<const std::uint8_t> record, bool withSwitch) {
    VerifyLogItem item;
    // A short record gives a default item: zeros, empty strings and no verify_switch.
    if (record.size() < itemLength) return item;
    if (withSwitch) item.verify_switch = BytesToInt32(record.subspan(0, 4));
    item.verify_target = BytesToUint32(record.subspan(4, 4));
    item.verify_result = BytesToInt32(record.subspan(8, 4));
    item.bmc_boot_count = BytesToUint32(record.subspan(12, 4));
    item.host_boot_count = BytesToUint32(record.subspan(16, 4));
    item.timestamp = BytesToUint32(record.subspan(20, 4));
    item.hash = upperHex(record.subspan(24, 32));
    item.basis = upperHex(record.subspan(56, 32));
    item.name = trimNuls(record.subspan(88, 96));
    return item;
}

nlohmann::json VerifyLogItem::to_json() const {
    nlohmann::json j{
        {"verify_target", verify_target}, {"verify_result", verify_result},
        {"bmc_boot_count", bmc_boot_count}, {"host_boot_count", host_boot_count},
        {"timestamp", timestamp},         {"hash", hash},
        {"basis", basis},                 {"name", name},
    };
    if (verify_switch) j["verify_switch"] = *verify_switch;
    return j;
}

}  // namespace velmorad

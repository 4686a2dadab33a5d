/*
 * Builds the fixed dry-run answers as nlohmann json values. These are a chip-info map and lists of
 * verification items made by one helper, which varies only target, result, basis, name and switch
 * and fills the remaining keys with constants.
 */
#include "velmorad/services/samples.hpp"

namespace velmorad {
namespace {

nlohmann::json item(int target, int result, const char* basis, const char* name, int verifySwitch) {
    return {
        {"verify_target", target},
        {"verify_result", result},
        {"bmc_boot_count", 10},
        {"host_boot_count", 20},
        {"timestamp", 1234567890},
        {"hash", "0123456789ABCDEF0123456789ABCDEF"},
        {"basis", basis},
        {"name", name},
        {"verify_switch", verifySwitch},
    };
}

nlohmann::json item1() { return item(1, 1, "00000000000000000000000000000000", "U-Boot", 1); }
nlohmann::json item2() { return item(2, 1, "0123456789ABCDEF0123456789ABCDEF", "GRUB", 0); }
nlohmann::json item3() { return item(3, 0, "0123456789ABCDEF0123456789ABCDEF", "Linux Kernel", 1); }

}  // namespace

nlohmann::json ChipInfoSample() {
    return {{"chipid", "0123456789ABCDEF"}, {"bmc_boot_count", 4}, {"host_boot_count", 98}};
}

// The log sample reuses the first two items of this list, so the two answers share identical
// items.
nlohmann::json LatestVerifySample() { return nlohmann::json::array({item1(), item2(), item3()}); }

nlohmann::json VerifyLogSample() { return nlohmann::json::array({item1(), item2()}); }

}  // namespace velmorad

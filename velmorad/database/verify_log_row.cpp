#include "velmorad/database/verify_log_row.hpp"

namespace velmorad {

void to_json(nlohmann::json& j, const VerifyLogRow& row) {
    j = nlohmann::json{
        {"id", row.id},
        {"verify_target", row.verify_target},
        {"basis", row.basis},
        {"hash", row.hash},
        {"bmc_boot_count", row.bmc_boot_count},
        {"host_boot_count", row.host_boot_count},
        {"timestamp", row.timestamp ? nlohmann::json(*row.timestamp) : nlohmann::json(nullptr)},
        {"chipid", row.chipid},
        {"verify_result", row.verify_result},
        {"name", row.name},
    };
}

}  // namespace velmorad

#pragma once
// One stored verification record as the log query returns it. As JSON it is an object with exactly the ten
// keys below (in ascending order); "timestamp" is null when the column is NULL and present either way.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmorad {

struct VerifyLogRow {
    std::int64_t id = 0;
    std::int64_t verify_target = 0;
    std::string basis;
    std::string hash;
    std::int64_t bmc_boot_count = 0;
    std::int64_t host_boot_count = 0;
    std::optional<std::int64_t> timestamp;
    std::string chipid;
    std::int64_t verify_result = 0;
    std::string name;

    bool operator==(const VerifyLogRow&) const = default;
};

void to_json(nlohmann::json& j, const VerifyLogRow& row);

// Appends the row as JSON text: byte for byte what to_json followed by a compact dump gives (invalid UTF-8
// replaced by U+FFFD, nothing else escaped beyond what JSON requires), without building the JSON value, so
// that a large answer costs its text and nothing more.
void AppendJson(std::string& out, const VerifyLogRow& row);

}  // namespace velmorad

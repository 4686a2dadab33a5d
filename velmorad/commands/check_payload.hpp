#pragma once
// The chip's verdict at the start of every reply payload, and its fixed message table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "velmorad/commands/bytes.hpp"
#include "velmorad/proto/xfer_packet.hpp"

namespace velmorad {

struct CheckedPayload {
    bool respOk = false;          // status 0, 2 or 100
    Bytes respData;               // payload after the status (the whole payload when under 4 bytes)
    std::optional<Error> err;     // set exactly when respOk is false
    bool respNotComplete = false; // status 2: another page follows
};

CheckedPayload CheckPayload(std::span<const std::uint8_t> data);

// The failure message of a status: the table's fixed text, or "未知的响应状态码: %d". Empty for the three
// success statuses.
std::string xfer_resp_message(std::int32_t status);

}  // namespace velmorad

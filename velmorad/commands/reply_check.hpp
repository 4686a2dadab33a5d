#pragma once
// Pieces every command's request or reply shares: the echo check, the password field, upper-case hex.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "velmorad/commands/bytes.hpp"
#include "velmorad/commands/message.hpp"

namespace velmorad {

// The reply must carry the command's own code and a non-empty payload. Otherwise:
// "响应数据不符合预期: cmd=%d, data_length=%d" (reply's cmd, whole payload length).
Status checkEcho(const TpcmMessage& reply, std::uint32_t code);

inline constexpr std::size_t PasswordFieldLength = 32;

// 32 bytes: 'A' everywhere, then the first min(bytes of password, 32) bytes of the password over the start.
// Cut by bytes, not characters; no terminator, no length.
Bytes PasswordField(std::string_view password);

// Two upper-case hexadecimal digits per byte, in byte order, no separators.
std::string upperHex(std::span<const std::uint8_t> bytes);

}  // namespace velmorad

/*
 * Helpers shared by every command: the reply echo test, the fixed-size password field and hex
 * formatting of id bytes.
 */
#include "velmorad/commands/reply_check.hpp"

#include <algorithm>

namespace velmorad {

Status checkEcho(const TpcmMessage& reply, std::uint32_t code) {
    if (reply.GetCmd() == code && reply.GetDataLength() > 0) return {};
    return fail(errorf("响应数据不符合预期: cmd={}, data_length={}", reply.GetCmd(), reply.GetDataLength()));
}

Bytes PasswordField(std::string_view password) {
    // Example: "abc" gives a, b, c followed by 29 'A' bytes; a 40-byte password keeps only its
    // first 32.
    Bytes field(PasswordFieldLength, 'A');
    std::copy_n(password.begin(), std::min(password.size(), PasswordFieldLength), field.begin());
    return field;
}

std::string upperHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        // High nibble first, so 0x3F becomes "3F".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace velmorad

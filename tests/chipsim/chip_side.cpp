/*
 * Helpers shared by every simulated chip: the link's length-prefixed frame format, hexadecimal
 * conversion, and a default control interface that accepts no command.
 */
#include "chip_side.hpp"

#include <stdexcept>

namespace chipsim {

// Chips that take no control lines keep this, so every line they get is answered as an unknown
// command.
std::string ChipSide::control(std::string_view command) {
    return "error unknown command: " + std::string(command);
}

Bytes frame(std::span<const std::uint8_t> packet) {
    Bytes out(4 + packet.size());
    const auto n = static_cast<std::uint32_t>(packet.size());
    // The length goes least significant byte first: a 3-byte packet becomes 03 00 00 00 followed
    // by its three bytes.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(packet.begin(), packet.end(), out.begin() + 4);
    return out;
}

std::optional<Bytes> unframe(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const std::uint32_t n = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                            std::uint32_t(bytes[3]) << 24;
    // The length must match the rest exactly, so a truncated frame or one with trailing bytes is
    // refused, not cut.
    if (bytes.size() - 4 != n) return std::nullopt;
    return Bytes(bytes.begin() + 4, bytes.end());
}

Bytes fromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hexadecimal digit");
    };
    // Checked before any conversion; digits of either case are accepted, e.g. "0aFF" gives 0a ff.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

}  // namespace chipsim

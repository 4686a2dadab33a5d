#pragma once
// The device's end of the chip's two endpoints, as every way of reaching a simulated chip sees it: the bytes
// of each OUT transfer go in, and what the chip puts on its IN endpoint (if anything, and when) comes out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chipsim {

using Bytes = std::vector<std::uint8_t>;

// One IN transfer the chip offers, available `delay` after the OUT transfer that caused it.
struct Reply {
    Bytes bytes;
    std::chrono::milliseconds delay{0};
};

class ChipSide {
public:
    virtual ~ChipSide() = default;
    // Called once per OUT transfer, in order, never concurrently.
    virtual std::optional<Reply> onTransfer(std::span<const std::uint8_t> out) = 0;
    // One line of the text control interface (tests/chipsim/README.md); returns "ok" or "error <why>".
    virtual std::string control(std::string_view command);
    // False while the chip plays unplugged: every transfer then fails as on a vanished device.
    virtual bool present() const { return true; }
};

// The frame format of the link: a 32-bit little-endian length, then the packet.
Bytes frame(std::span<const std::uint8_t> packet);
// The packet of a frame, or nothing when the bytes are not one well-formed frame.
std::optional<Bytes> unframe(std::span<const std::uint8_t> bytes);

Bytes fromHex(std::string_view hex);  // throws std::invalid_argument on bad input
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace chipsim

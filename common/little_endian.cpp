/*
 * Byte-string wrappers over the inline little-endian helpers: the builders return fresh vectors of
 * two or four bytes, and the readers take the first four bytes of a span.
 */
#include "common/little_endian.hpp"

namespace velmorad {

std::vector<std::uint8_t> Uint16ToBytes(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }

std::vector<std::uint8_t> Uint32ToBytes(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    store_le32(b.data(), v);
    return b;
}

std::vector<std::uint8_t> Int32ToBytes(std::int32_t v) { return Uint32ToBytes(static_cast<std::uint32_t>(v)); }

std::uint32_t BytesToUint32(std::span<const std::uint8_t> b) {
    if (b.size() >= 4) return load_le32(b.data());
    std::uint32_t v = 0;
    // A shorter span fills the low bytes first: {0x34, 0x12} reads as 0x1234.
    for (std::size_t i = 0; i < b.size(); ++i) v |= std::uint32_t(b[i]) << (8 * i);
    return v;
}

std::int32_t BytesToInt32(std::span<const std::uint8_t> b) { return static_cast<std::int32_t>(BytesToUint32(b)); }

}  // namespace velmorad

#pragma once
// Little-endian conversions, the byte order of every field exchanged with the chip: the transfer packet
// header and key stream, the request and reply layouts, the USB frame prefix.
//
// The pointer forms read and write in place with no alignment assumption (packet words sit at offsets that
// are not multiples of their size) and allocate nothing, for the packet routines. The byte-string forms
// build and read the request and reply layouts; they are not inline, since g++ 12 takes a four-byte string
// inlined into a caller's appends for an overflow and warns.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velmorad {

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

std::vector<std::uint8_t> Uint16ToBytes(std::uint16_t v);
std::vector<std::uint8_t> Uint32ToBytes(std::uint32_t v);
std::vector<std::uint8_t> Int32ToBytes(std::int32_t v);

// Read the first four bytes. Callers make sure four are present; missing bytes read as 0 so that a
// mistake cannot read past the string.
std::uint32_t BytesToUint32(std::span<const std::uint8_t> b);
std::int32_t BytesToInt32(std::span<const std::uint8_t> b);

}  // namespace velmorad

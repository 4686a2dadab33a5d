#pragma once
// Little-endian conversions used by every request and reply layout and by the USB frame prefix.

#include <cstdint>
#include <span>

#include "velmorad/commands/bytes.hpp"

namespace velmorad {

Bytes Uint16ToBytes(std::uint16_t v);
Bytes Uint32ToBytes(std::uint32_t v);
Bytes Int32ToBytes(std::int32_t v);

// Read the first four bytes. Callers make sure four are present; missing bytes read as 0 so that a
// mistake cannot read past the string.
std::uint32_t BytesToUint32(std::span<const std::uint8_t> b);
std::int32_t BytesToInt32(std::span<const std::uint8_t> b);

}  // namespace velmorad

#pragma once
// Constants of the wire protocol with the chip. Both ends of the link compute the same key streams and check
// words from them, so a change here is a protocol change: the chip's firmware must change with it. They are
// not secrets of this service (the secret of a link is the transfer key that each handshake draws afresh).

#include <cstdint>

namespace velmorad {

// Step between successive 64-bit keys of a sealed packet's key stream.
inline constexpr std::uint64_t XFER_KEY_STEP = 0x9E3779B97F4A7C15ULL;

// The handshake packet carries its random words masked with HANDSHAKE_MASK; its last word is the XOR of the
// first fifteen plus HANDSHAKE_ADDEND, masked the same way.
inline constexpr std::uint64_t HANDSHAKE_MASK = 0xC3A5C85C97CB3127ULL;
inline constexpr std::uint64_t HANDSHAKE_ADDEND = 0x2545F4914F6CDD1DULL;

// Offset added to a record's check word to start its key stream, and the step between the record's keys.
inline constexpr std::uint32_t STORAGE_KEY_STEP = 0x6D2B79F5U;

}  // namespace velmorad

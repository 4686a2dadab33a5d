#pragma once
// The handshake packet that starts a link afresh: a plain packet of command 1 with 128 data bytes, fifteen
// masked random 64-bit words W0..W14 and a check word W15 = (XOR of the unmasked words + HANDSHAKE_ADDEND)
// masked. The unmasked second word becomes the transfer key at both ends.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "velmorad/proto/xfer_ctrl.hpp"

namespace velmorad {

inline constexpr std::size_t HANDSHAKE_DATA_LEN = 128;
inline constexpr std::size_t HANDSHAKE_PKT_LEN = 20 + HANDSHAKE_DATA_LEN;

// txpkt must not be null. When *txpkt is null a zero-filled buffer is allocated with calloc and stored there
// for the caller to release with free(); otherwise *txpkt must have room for HANDSHAKE_PKT_LEN bytes. Builds
// the packet and starts the link state (both numbers 1, new TK, sync_count + 1). Returns HANDSHAKE_PKT_LEN,
// or -1 (link state unchanged) when the allocation fails.
std::int32_t generate_handshake_pkt(xfer_ctrl& x, std::uint8_t** txpkt);
std::int32_t generate_handshake_pkt(std::uint8_t** txpkt);
// The same with the random bytes drawn from the given clock reading instead of the real-time clock.
std::int32_t generate_handshake_pkt(xfer_ctrl& x, std::uint8_t** txpkt, const timespec& now);

// The receiving end's test: 0 accepted (link state started from the packet's key), -1 not a handshake
// packet (short, or a header field other than expected), -2 check word wrong. The link state changes only
// on success.
std::int32_t verify_handshake_pkt(xfer_ctrl& x, std::span<const std::uint8_t> packet);
std::int32_t verify_handshake_pkt(std::span<const std::uint8_t> packet);

// Fills buff from the C library generator, seeded with the real-time clock's seconds XOR nanoseconds (low
// 32 bits of each). Nothing else in the service uses that generator.
void gennerate_random(std::span<std::uint8_t> buff);
void gennerate_random(std::span<std::uint8_t> buff, const timespec& now);

}  // namespace velmorad

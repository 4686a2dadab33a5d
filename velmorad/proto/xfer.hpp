#pragma once
// Sealing and unsealing of transfer packets (layout in xfer_packet.hpp, link state in xfer_ctrl.hpp).
//
// C contract: the caller owns both buffers; nothing is allocated and no pointer is kept. Results are a length
// (20 + len) or a negative code: -1 bad argument, refused packet or failed check; -2 a sealed packet whose
// unsealed length is too long or beyond the bytes received; -5 a sealed-band packet before any handshake.
// Callers treat every result of 0 or below as a failure. A span without data counts as an absent buffer, and
// a buffer smaller than the packet it must hold is refused with -1 instead of being overrun.
//
// Diagnostics go to standard output, each line tagged "[dbg/morvik-trans:<source line>] ". No line shows the
// transfer key or anything derived from it.

#include <cstdint>
#include <span>

#include "velmorad/proto/xfer_ctrl.hpp"
#include "velmorad/proto/xfer_packet.hpp"

namespace velmorad {

// plain_pkt: 20 + len bytes with cmd, csw, len and the payload filled in (for the plain band also _seq).
// Writes the packet to travel into cipher_txpkt (room for 20 + len bytes) and also stores _seq and _crc into
// plain_pkt. A sealed-band packet takes the next transmit number.
std::int32_t encrypt_xfer_packet(xfer_ctrl& x, std::span<std::uint8_t> plain_pkt, std::span<std::uint8_t> cipher_txpkt);
std::int32_t encrypt_xfer_packet(std::span<std::uint8_t> plain_pkt, std::span<std::uint8_t> cipher_txpkt);

// cipher_rxpkt: the bytes received (rxlen = its size); plain_pkt: room for rxlen bytes. On success the plain
// packet (20 + len bytes, _seq as received) stands in plain_pkt; bytes received beyond it are ignored. Only an
// accepted sealed packet advances rx_seq.
std::int32_t decrypt_xfer_packet(xfer_ctrl& x, std::span<const std::uint8_t> cipher_rxpkt, std::span<std::uint8_t> plain_pkt);
std::int32_t decrypt_xfer_packet(std::span<const std::uint8_t> cipher_rxpkt, std::span<std::uint8_t> plain_pkt);

// The receiving end's test before treating a packet as plain: 1 acceptable plain packet, 0 sealed, -1 refused.
std::int32_t verify_recv_plainpkt(std::span<const std::uint8_t> rxpkt);

// Dumps a packet on standard output: the title line when title is not null, the header fields and up to 4096
// payload bytes. Bytes beyond the span are never read.
void print_xfer_packet(const char* title, std::span<const std::uint8_t> pkt);

}  // namespace velmorad

#pragma once
// Link state of one end of the sealed link.
//
//   fresh (all zero, sync_count 0)   sealed-band packets are refused both ways (-5); plain packets pass
//        | handshake: generate_handshake_pkt (sender) or an accepted verify_handshake_pkt (receiver)
//        v
//   synced (tx_seq = rx_seq = 1, new TK, sync_count + 1)
//        | each sealed packet written takes tx_seq; each sealed packet accepted takes rx_seq;
//        | both run 1 .. 0x7FFFFFFF and wrap to 1; a refused packet changes nothing
//        | another handshake: back to 1 and a new TK, whatever the numbers were
//
// The host has one instance, g_xfer. Every routine that reads or advances link state also comes in a form
// taking an explicit xfer_ctrl&, so that the other end of the link can keep its own state in the same
// process and run the same code. No lock lives here: the caller serialises each whole exchange (the host's
// device exchange lock). TK is never stored, logged or printed.

#include <cstdint>

namespace velmorad {

struct xfer_ctrl {
    std::uint32_t tx_seq = 0;  // number (without the flag) that the next sealed packet sent carries
    std::uint32_t rx_seq = 0;  // number (without the flag) that the next sealed packet received must carry
    std::uint64_t TK = 0;      // transfer key from which each packet's key stream starts
    std::int32_t sync_count = 0;  // handshakes made so far; 0: none, sealing refused
};

// The host's link state.
extern xfer_ctrl g_xfer;

// Takes the next transmit number, returned with XFER_SEQ_SEALED set.
std::uint32_t update_txseq(xfer_ctrl& x);
// Takes the expected receive number, returned without the flag.
std::uint32_t update_rxseq(xfer_ctrl& x);

}  // namespace velmorad

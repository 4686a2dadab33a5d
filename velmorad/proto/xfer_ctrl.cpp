/*
 * Holds the host's link state and advances its sequence numbers.
 */
#include "velmorad/proto/xfer_ctrl.hpp"

#include "velmorad/proto/xfer_packet.hpp"

namespace velmorad {

xfer_ctrl g_xfer;

std::uint32_t update_txseq(xfer_ctrl& x) {
    const std::uint32_t s = x.tx_seq;
    x.tx_seq = s + 1;
    // Wraps before bit 31: after 0x7FFFFFFF the next number is 1, never 0.
    if (x.tx_seq & XFER_SEQ_SEALED) x.tx_seq = 1;
    return s | XFER_SEQ_SEALED;
}

std::uint32_t update_rxseq(xfer_ctrl& x) {
    const std::uint32_t s = x.rx_seq;
    x.rx_seq = s + 1;
    if (x.rx_seq & XFER_SEQ_SEALED) x.rx_seq = 1;
    return s;
}

}  // namespace velmorad

// Unsealing of received transfer packets, raw and through the message bridge, plus the other receive-side
// tests. Every buffer handed to the routines is exactly as long as it claims, so any read or write past it
// is caught. A second mode seals a fuzzer-chosen message, damages it where the input says, and checks that
// an undamaged packet comes back unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velmorad/commands/message.hpp"
#include "velmorad/proto/handshake.hpp"
#include "velmorad/proto/xfer.hpp"

namespace {

velmorad::xfer_ctrl link_state(std::uint8_t pick) {
    velmorad::xfer_ctrl x;
    if (pick & 1) {
        x.sync_count = 1;
        x.TK = 0x0123456789ABCDEFULL;
        x.tx_seq = x.rx_seq = (pick & 2) ? 0x7FFFFFFF : 1;
    }
    return x;
}

void raw(std::uint8_t pick, const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> rx(data, data + size);
    std::vector<std::uint8_t> plain(size);
    velmorad::xfer_ctrl x = link_state(pick);
    velmorad::decrypt_xfer_packet(x, rx, plain);
    velmorad::xfer_ctrl y = link_state(pick);
    (void)velmorad::DecryptBytes(y, rx);
    velmorad::verify_recv_plainpkt(rx);
    velmorad::xfer_ctrl z;
    velmorad::verify_handshake_pkt(z, rx);
    if (pick & 4) velmorad::print_xfer_packet("fuzz", rx);
}

void sealed(std::uint8_t pick, const std::uint8_t* data, std::size_t size) {
    if (size < 6) return;
    const std::uint32_t cmd = 2 + data[0] % 4998;  // the sealed band
    const std::size_t damage_at = std::size_t(data[1]) << 8 | data[2];
    const std::uint8_t damage = data[3];
    velmorad::TpcmMessage msg{cmd, data[4], std::vector<std::uint8_t>(data + 6, data + size)};
    velmorad::xfer_ctrl host = link_state(pick | 1), chip = link_state(pick | 1);
    auto wire = velmorad::EncryptBytes(host, msg);
    if (!wire) std::abort();
    std::vector<std::uint8_t> rx = *wire;
    if (data[5] & 1) rx.resize(rx.size() > damage_at ? damage_at : rx.size());
    else if (damage_at < rx.size()) rx[damage_at] ^= damage;
    auto got = velmorad::DecryptBytes(chip, rx);
    if (rx == *wire && (!got || !(*got == msg))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The routines print a diagnostic line for most refusals; keep the fuzzer's own report readable.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x80)
        sealed(data[0], data + 1, size - 1);
    else
        raw(data[0], data + 1, size - 1);
    return 0;
}

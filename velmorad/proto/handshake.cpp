/*
 * Builds and checks the handshake packet that opens a transfer link: a header with sequence 0
 * followed by masked random words whose last word is derived from the others. Both sides take the
 * transfer key from the second word and reset their sequence counters through start_link; the
 * overloads without an xfer_ctrl act on g_xfer.
 */
#include "velmorad/proto/handshake.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "velmorad/proto/debug_line.hpp"
#include "velmorad/proto/protocol_constants.hpp"
#include "velmorad/proto/xfer_packet.hpp"

namespace velmorad {
namespace {

constexpr std::size_t WORDS = HANDSHAKE_DATA_LEN / 8;

// Called by the sender after building and by the receiver after checking, so both ends begin
// numbering at 1 with the same key.
void start_link(xfer_ctrl& x, std::uint64_t tk) {
    x.tx_seq = 1;
    x.rx_seq = 1;
    x.TK = tk;
    // The count only ever tells "none yet" from "some"; it must never wrap back to 0 or negative.
    if (x.sync_count < INT_MAX) ++x.sync_count;
}

std::int32_t build_handshake(xfer_ctrl& x, std::uint8_t** txpkt, const timespec* now) {
    if (txpkt == nullptr) return -1;
    // A caller-supplied buffer is reused and must hold HANDSHAKE_PKT_LEN bytes; only a null one is
    // allocated here, and the caller then owns it.
    if (*txpkt == nullptr) {
        *txpkt = static_cast<std::uint8_t*>(std::calloc(HANDSHAKE_PKT_LEN, 1));
        if (*txpkt == nullptr) return -1;
    }
    std::uint8_t* p = *txpkt;
    store_le32(p + XFER_OFF_SEQ, 0);
    store_le32(p + XFER_OFF_CMD, XFER_HANDSHAKE_CMD);
    store_le32(p + XFER_OFF_CSW, 0);
    store_le32(p + XFER_OFF_CRC, 0);
    store_le32(p + XFER_OFF_LEN, HANDSHAKE_DATA_LEN);

    std::uint8_t random[HANDSHAKE_DATA_LEN];
    if (now != nullptr)
        gennerate_random(random, *now);
    else
        gennerate_random(random);
    std::uint64_t r[WORDS];
    for (std::size_t i = 0; i < WORDS; ++i) r[i] = load_le64(random + 8 * i);
    start_link(x, r[1]);

    // The last word is the XOR of all earlier unmasked words plus HANDSHAKE_ADDEND, masked like
    // the rest; verify_handshake_pkt repeats this sum to accept the packet.
    std::uint64_t c = 0;
    std::uint8_t* w = p + XFER_HDR_LEN;
    for (std::size_t i = 0; i < WORDS - 1; ++i) {
        c ^= r[i];
        store_le64(w + 8 * i, r[i] ^ HANDSHAKE_MASK);
    }
    store_le64(w + 8 * (WORDS - 1), (c + HANDSHAKE_ADDEND) ^ HANDSHAKE_MASK);
    // The unmasked words include the transfer key; leave no copy of them on the stack.
    explicit_bzero(random, sizeof random);
    explicit_bzero(r, sizeof r);
    return static_cast<std::int32_t>(HANDSHAKE_PKT_LEN);
}

}  // namespace

void gennerate_random(std::span<std::uint8_t> buff, const timespec& now) {
    // The seed mixes seconds and nanoseconds, so the same now gives the same bytes each time.
    const unsigned seed = std::uint32_t(now.tv_sec) ^ std::uint32_t(now.tv_nsec);
    std::srand(seed);
    for (auto& b : buff) b = static_cast<std::uint8_t>(std::rand());
}

void gennerate_random(std::span<std::uint8_t> buff) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    gennerate_random(buff, now);
}

std::int32_t generate_handshake_pkt(xfer_ctrl& x, std::uint8_t** txpkt) { return build_handshake(x, txpkt, nullptr); }

std::int32_t generate_handshake_pkt(std::uint8_t** txpkt) { return build_handshake(g_xfer, txpkt, nullptr); }

std::int32_t generate_handshake_pkt(xfer_ctrl& x, std::uint8_t** txpkt, const timespec& now) {
    return build_handshake(x, txpkt, &now);
}

std::int32_t verify_handshake_pkt(xfer_ctrl& x, std::span<const std::uint8_t> packet) {
    if (packet.data() == nullptr || packet.size() < HANDSHAKE_PKT_LEN) return -1;
    const std::uint8_t* p = packet.data();
    if (load_le32(p + XFER_OFF_CSW) != 0 || load_le32(p + XFER_OFF_LEN) != HANDSHAKE_DATA_LEN ||
        load_le32(p + XFER_OFF_CMD) != XFER_HANDSHAKE_CMD || load_le32(p + XFER_OFF_SEQ) != 0)
        return -1;
    const std::uint8_t* w = p + XFER_HDR_LEN;
    std::uint64_t c = 0;
    // Unmasking each word before the XOR yields the same sum the builder computed, so a mismatch
    // returns -2, while header faults return -1.
    for (std::size_t i = 0; i < WORDS - 1; ++i) c ^= load_le64(w + 8 * i) ^ HANDSHAKE_MASK;
    if (((c + HANDSHAKE_ADDEND) ^ HANDSHAKE_MASK) != load_le64(w + 8 * (WORDS - 1))) {
        XFER_DBG("verify_handshake_pkt(): Errorrrr !!!\n\n");
        return -2;
    }
    start_link(x, load_le64(w + 8) ^ HANDSHAKE_MASK);
    return 0;
}

std::int32_t verify_handshake_pkt(std::span<const std::uint8_t> packet) { return verify_handshake_pkt(g_xfer, packet); }

}  // namespace velmorad

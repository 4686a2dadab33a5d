/*
 * Converts between TpcmMessage and transfer packets: EncryptBytes lays out a plain header and
 * payload and seals it, DecryptBytes unseals and reads the header back, and Handshake wraps the
 * handshake packet builder. Each overload without a link state passes g_xfer.
 */
#include "velmorad/commands/message.hpp"

#include <cstdlib>
#include <new>

#include "velmorad/proto/handshake.hpp"
#include "velmorad/proto/xfer.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {

Result<Bytes> EncryptBytes(xfer_ctrl& x, const TpcmMessage& msg) {
    const std::size_t n = msg.data.size();
    // The sealing routine refuses such a payload with -1; refusing it here spares allocating it twice.
    if (n > XFER_MAX_LEN) return fail(errorf("encryption failed, erorr code: {}", -1));
    // Plain and sealed buffers are both sized header plus payload; the sealing routine reports the
    // length it actually wrote, and the result is cut to that.
    const std::size_t total = XFER_HDR_LEN + n;

    Bytes plain;
    try {
        plain.resize(total);
    } catch (const std::bad_alloc&) {
        return fail("failed to allocate memory for plain_pkt");
    }
    // The sequence and CRC fields are written as zero here; only command, csw and payload length
    // come from the message.
    store_le32(plain.data() + XFER_OFF_SEQ, 0);
    store_le32(plain.data() + XFER_OFF_CMD, msg.cmd);
    store_le32(plain.data() + XFER_OFF_CSW, msg.csw);
    store_le32(plain.data() + XFER_OFF_CRC, 0);
    store_le32(plain.data() + XFER_OFF_LEN, static_cast<std::uint32_t>(n));
    std::copy(msg.data.begin(), msg.data.end(), plain.begin() + XFER_HDR_LEN);

    Bytes cipher;
    try {
        cipher.resize(total);
    } catch (const std::bad_alloc&) {
        return fail("failed to allocate memory for cipher_txpkt");
    }
    const std::int32_t r = encrypt_xfer_packet(x, plain, cipher);
    if (r <= 0) return fail(errorf("encryption failed, erorr code: {}", r));
    cipher.resize(static_cast<std::size_t>(r));
    return cipher;
}

Result<Bytes> EncryptBytes(const TpcmMessage& msg) { return EncryptBytes(g_xfer, msg); }

Result<TpcmMessage> DecryptBytes(xfer_ctrl& x, std::span<const std::uint8_t> received) {
    if (received.size() < XFER_HDR_LEN) return fail("返回加密数据长度小于包头长度");
    Bytes plain;
    try {
        // The plain buffer is as long as the received packet; the unsealing routine returns the
        // plain length, and the payload runs from the header end up to that length.
        plain.resize(received.size());
    } catch (const std::bad_alloc&) {
        return fail("为 plain_pkt 分配内存失败");
    }
    const std::int32_t r = decrypt_xfer_packet(x, received, plain);
    if (r <= 0) return fail("解密失败");
    TpcmMessage msg;
    msg.cmd = load_le32(plain.data() + XFER_OFF_CMD);
    msg.csw = load_le32(plain.data() + XFER_OFF_CSW);
    msg.data.assign(plain.begin() + XFER_HDR_LEN, plain.begin() + r);
    return msg;
}

Result<TpcmMessage> DecryptBytes(std::span<const std::uint8_t> received) { return DecryptBytes(g_xfer, received); }

bool IsSealed(std::span<const std::uint8_t> received) { return verify_recv_plainpkt(received) == 0; }

std::optional<Bytes> Handshake(xfer_ctrl& x) {
    std::uint8_t* pkt = nullptr;
    const std::int32_t r = generate_handshake_pkt(x, &pkt);
    // A null packet is the only failure signal; a non-null packet with a non-positive length
    // yields an empty packet.
    if (pkt == nullptr) {
        logx::line("Failed to generate handshake packet");
        return std::nullopt;
    }
    logx::line("Handshake packet generated successfully");
    Bytes handshakePacket(pkt, pkt + (r > 0 ? r : 0));
    // The builder's buffer is copied first and then released with free, so the returned bytes own
    // their memory.
    std::free(pkt);
    return handshakePacket;
}

std::optional<Bytes> Handshake() { return Handshake(g_xfer); }

}  // namespace velmorad

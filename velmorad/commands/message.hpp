#pragma once
// TpcmMessage and the bridge between messages and sealed transfer packets.
//
// EncryptBytes, DecryptBytes and Handshake read and advance a link state (the host's g_xfer unless one is
// given). They take no lock: the caller holds the device's exchange lock for the whole exchange, so that
// sequence numbers are taken and tested in wire order.

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "velmorad/commands/bytes.hpp"
#include "velmorad/proto/xfer_ctrl.hpp"

namespace velmorad {

// One command or reply. csw is 0 in every request; in a reply it is carried as received, uninterpreted.
struct TpcmMessage {
    std::uint32_t cmd = 0;
    std::uint32_t csw = 0;
    Bytes data;

    std::uint32_t GetCmd() const { return cmd; }
    const Bytes& GetData() const { return data; }
    std::size_t GetDataLength() const { return data.size(); }
    void SetCmd(std::uint32_t v) { cmd = v; }
    void SetCsw(std::uint32_t v) { csw = v; }
    void SetData(Bytes v) { data = std::move(v); }

    friend bool operator==(const TpcmMessage&, const TpcmMessage&) = default;
};

// Seals the message into one transfer packet, taking the next transmit number. Errors:
// "encryption failed, erorr code: %d" (-1 payload above the maximum, -5 no handshake yet).
Result<Bytes> EncryptBytes(xfer_ctrl& x, const TpcmMessage& msg);
Result<Bytes> EncryptBytes(const TpcmMessage& msg);

// Unseals one received transfer packet into a message owning a copy of the payload. Errors:
// "返回加密数据长度小于包头长度" (under 20 bytes, link state untouched) and "解密失败" (any refusal).
Result<TpcmMessage> DecryptBytes(xfer_ctrl& x, std::span<const std::uint8_t> received);
Result<TpcmMessage> DecryptBytes(std::span<const std::uint8_t> received);

// True when the received packet carries the sealed mark. DecryptBytes also lets a well-formed plain packet
// through (the handshake's answer is one), so a caller that must have a sealed reply asks this as well.
bool IsSealed(std::span<const std::uint8_t> received);

// Builds the 148-byte handshake packet and starts a new link state at once, before anything is sent. Logs
// "Handshake packet generated successfully", or "Failed to generate handshake packet" and gives no packet.
std::optional<Bytes> Handshake(xfer_ctrl& x);
std::optional<Bytes> Handshake();

}  // namespace velmorad

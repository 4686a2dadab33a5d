#pragma once
// SimChip: the chip's side of the sealed link, for tests. It keeps its own link state and runs the very
// routines the host uses (verify_handshake_pkt, decrypt_xfer_packet, encrypt_xfer_packet,
// encrypt_storage_chunk), answers every command code from a state the test sets, and records each request.
//
// Behaviour per command (status first in every reply; a forced status replaces the reply body):
//   1    handshake (plain): starts a new link state; answered with a plain packet of status 0 (-1 refused)
//   3    test: status 0
//   64   reset: the signature must verify over "<BMC boot count><chip identifier>"; clears the password
//   65   password change: 32-byte password field, then the signature; sets the password
//   66   baseline, 67 switch: the 32-byte password field must equal the password set (-55 none set, -52 wrong)
//   100  heartbeat: word, host boot count, trust word, chip identifier
//   101  chip information: identifier, 8 zero bytes, BMC and host boot counts
//   102  latest measurements: the records as set, in clear
//   103  log page: records whose host boot count lies in the requested range, as many as fit the reply
//        limit, each scrambled; status 2 while more follow
//   any other code: -3
// Signatures are SM2 over SM3 with the default user identifier, Base64 of DER, checked with the
// administrator's public key (PEM); without a key every signature is refused (-53).
//
// Thread safety: every member may be called from any thread; the state has one lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chip_side.hpp"
#include "velmorad/proto/xfer_ctrl.hpp"

namespace chipsim {

inline constexpr std::size_t recordSize = 184;

struct ChipState {
    std::array<std::uint8_t, 16> chipId{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    std::uint32_t bmcBootCount = 7;
    std::uint32_t hostBootCount = 3;
    std::uint32_t heartbeatWord = 0;
    std::int32_t trustWord = 0;
    std::vector<Bytes> latest;  // 184-byte records, in clear
    std::vector<Bytes> log;     // 184-byte plain records; the host boot count at bytes 16-19 places them
    std::optional<std::array<std::uint8_t, 32>> password;  // the password field as the host sends it
    std::string adminPublicKeyPem;
    std::size_t inMaxPacketSize = 512;  // sets the reply limit: a reply frame fits 64 such packets
    std::optional<std::size_t> pageRecords;  // fewer records per page than the limit allows, for tests
    std::map<std::uint32_t, std::int32_t> switches;  // target -> switch value, set by command 67
    struct Basis {
        std::uint32_t target, bmcBootCount, hostBootCount;
    };
    std::vector<Basis> baselines;  // set by command 66
    // How long the chip takes over every answer, the handshake's included. Answers still leave in the order
    // of their requests: one that is ready waits behind an earlier one that is not.
    std::chrono::milliseconds latency{0};
};

enum class Fault { none, noReply, late, garbage, wrongEcho, badRecordCheck, wrongSequence, unplug };

struct Request {
    std::uint32_t cmd = 0;   // 0 when the packet could not be read
    Bytes payload;           // unsealed payload
    bool sealed = false;
    bool accepted = false;   // passed the handshake check or unsealing
    std::uint32_t csw = 0;   // control word of an accepted request
};

// The 32-byte password field of a password text: 'A' bytes, with the text's first 32 bytes over them.
std::array<std::uint8_t, 32> passwordField(std::string_view password);

class SimChip final : public ChipSide {
public:
    std::optional<Reply> onTransfer(std::span<const std::uint8_t> out) override;
    std::string control(std::string_view command) override;
    bool present() const override;

    template <class F>
    void edit(F&& f) {
        std::lock_guard lock(mu_);
        f(state_);
    }
    ChipState state() const;

    // Replies with this status and no body: to every command, or only to one command code.
    void forceStatus(std::optional<std::int32_t> status, std::optional<std::uint32_t> forCmd = std::nullopt);
    // A fault stays until cleared with Fault::none, or applies to the next reply only when once is set.
    void setFault(Fault fault, std::chrono::milliseconds delay = {}, bool once = false);

    std::vector<Request> requests() const;
    // Link-state numbers, for tests that check both ends stay in step.
    velmorad::xfer_ctrl link() const;

private:
    std::optional<Reply> answer(std::span<const std::uint8_t> packet);
    Bytes handle(std::uint32_t cmd, std::span<const std::uint8_t> payload, std::int32_t& status);
    std::optional<Reply> seal(std::uint32_t cmd, std::int32_t status, const Bytes& body);
    Fault takeFault();

    mutable std::mutex mu_;
    ChipState state_;
    velmorad::xfer_ctrl x_{};
    std::optional<std::int32_t> forced_;
    std::optional<std::uint32_t> forcedCmd_;
    Fault fault_ = Fault::none;
    bool faultOnce_ = false;
    std::chrono::milliseconds delay_{0};
    std::vector<Request> requests_;
};

}  // namespace chipsim

#pragma once
// A simulated chip for the device manager and heartbeat tests: it takes the handshake, unseals requests and
// seals replies with its own link state, answers heartbeats from a settable identity and serves a
// measurement log in pages, every record scrambled. Anything else it answers with status 0 and the request's
// payload echoed, which lets concurrency tests match replies to requests.
//
// Faults are injected per sealed request through `fault`; `logAnswer` replaces the log's answer for a page.
// All state is guarded by one lock, so tests may change it while the device manager's threads run.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chip_side.hpp"
#include "velmorad/database/verify_record.hpp"
#include "velmorad/proto/xfer_ctrl.hpp"

namespace mgrtest {

using chipsim::Bytes;

struct LogRecord {
    std::uint32_t verifyTarget = 10;
    std::int32_t verifyResult = 0;
    std::uint32_t bmcBootCount = 1;
    std::uint32_t hostBootCount = 1;
    std::uint32_t timestamp = 0;
    std::array<std::uint8_t, 32> hash{};
    std::array<std::uint8_t, 32> basis{};
    std::string name = "GRUB";
};

// 32 bytes as the 64 upper-case hexadecimal digits the store keeps.
std::string hex(const std::array<std::uint8_t, 32>& b);

// The row the heartbeat task stores for this record of the chip `chipid`.
velmorad::VerifyRecord storedRow(const LogRecord& r, const std::string& chipid);

struct SealedRequest {
    std::uint32_t cmd = 0;
    Bytes payload;
};

// The fields of a log request (code 103).
struct LogRequest {
    std::uint16_t page = 0;
    std::uint8_t mode = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

struct LogAnswer {
    std::int32_t status = 0;
    std::vector<LogRecord> records;
};

enum class HandshakeMode {
    Answer,  // take it and answer with an empty frame
    Silent,  // take it without answering: the host's read runs into its time limit
    Ignore,  // neither take nor answer it: sealed requests then fail to unseal and go unanswered
};

enum class Fault {
    None,     // answer normally
    Silent,   // no reply at all: the host's read runs into its time limit
    Garbage,  // a frame whose packet does not unseal
    Late,     // the normal answer, but only LogChip::kLateBy after the request
};

class LogChip final : public chipsim::ChipSide {
public:
    static constexpr std::chrono::milliseconds kLateBy{200};

    LogChip();

    std::optional<chipsim::Reply> onTransfer(std::span<const std::uint8_t> out) override;

    // Identity reported by heartbeats.
    void setIdentity(const std::string& chipidHex, std::uint32_t hostBootCount, std::int32_t trustWord = 0);
    // Status of heartbeat replies: 0 answers alive; anything else is a failure status.
    void setHeartbeatStatus(std::int32_t status);
    void setLog(std::vector<LogRecord> log);
    void setRecordsPerPage(std::size_t n);
    void setHandshakeMode(HandshakeMode mode);
    void setFault(std::function<Fault(const SealedRequest&)> fault);
    // Every answer, the handshake's included, comes this long after its request (a late one kLateBy).
    void setLatency(std::chrono::milliseconds latency);
    void setLogAnswer(std::function<std::optional<LogAnswer>(const LogRequest&)> answer);

    // What the chip saw, in order.
    std::vector<std::size_t> packetSizes() const;  // every OUT packet, the handshake included
    std::vector<SealedRequest> requests() const;   // sealed requests that unsealed
    std::vector<LogRequest> logRequests() const;
    int handshakes() const;

    static std::string chipidOf(std::uint8_t fill);  // 32 upper-case hex digits of 16 equal bytes

private:
    std::optional<chipsim::Reply> answer(const SealedRequest& req);
    LogAnswer logPage(const LogRequest& req) const;

    mutable std::mutex mu_;
    velmorad::xfer_ctrl link_;
    std::array<std::uint8_t, 16> chipid_{};
    std::uint32_t hostBootCount_ = 0;
    std::int32_t trustWord_ = 0;
    std::int32_t heartbeatStatus_ = 0;
    std::vector<LogRecord> log_;
    std::size_t perPage_ = 50;
    HandshakeMode handshakeMode_ = HandshakeMode::Answer;
    std::chrono::milliseconds latency_{0};
    std::function<Fault(const SealedRequest&)> fault_;
    std::function<std::optional<LogAnswer>(const LogRequest&)> logAnswer_;

    std::vector<std::size_t> packetSizes_;
    std::vector<SealedRequest> requests_;
    std::vector<LogRequest> logRequests_;
    int handshakes_ = 0;
};

// Records of host boots first..last, `perBoot` of them in each, with distinct hashes.
std::vector<LogRecord> bootsLog(std::uint32_t first, std::uint32_t last, int perBoot = 2);

}  // namespace mgrtest

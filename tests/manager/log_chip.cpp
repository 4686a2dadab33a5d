/*
 * Plays the chip side of the link for the manager tests. `onTransfer` takes each OUT packet under
 * one lock: an unsealed handshake packet is counted and, depending on the handshake mode, taken
 * into `link_`; any other packet is unsealed with `link_`, recorded, passed to the fault hook and
 * answered by `answer`. `answer` builds a heartbeat reply, a log page from `logPage` or an echo,
 * then seals it with the same `link_`. Since the lock covers the whole exchange, the link state
 * advances one request at a time. `bootsLog` and `storedRow` build the records the tests load into
 * the chip and expect in the store.
 */
#include "log_chip.hpp"

#include <algorithm>
#include <cstring>

#include "common/little_endian.hpp"
#include "velmorad/commands/message.hpp"
#include "velmorad/proto/handshake.hpp"
#include "velmorad/proto/storage_crypt.hpp"
#include "velmorad/proto/xfer_packet.hpp"

namespace mgrtest {

namespace {

constexpr std::uint32_t kHeartBeat = 100;
constexpr std::uint32_t kGetVerifyLog = 103;
// Six 32-bit words (24 bytes), the 32-byte hash, the 32-byte basis and a 96-byte name give 184
// bytes per record.
constexpr std::size_t kRecordSize = 184;

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return velmorad::BytesToUint32(std::span<const std::uint8_t>(b).subspan(at, 4));
}

void put32(Bytes& out, std::uint32_t v) {
    Bytes b = velmorad::Uint32ToBytes(v);
    out.insert(out.end(), b.begin(), b.end());
}

// The name is cut to 96 bytes or padded with zeros, so every record is exactly kRecordSize long.
Bytes serialise(const LogRecord& r) {
    Bytes out;
    out.reserve(kRecordSize);
    put32(out, 0);  // check word, filled in by the scrambler
    put32(out, r.verifyTarget);
    put32(out, static_cast<std::uint32_t>(r.verifyResult));
    put32(out, r.bmcBootCount);
    put32(out, r.hostBootCount);
    put32(out, r.timestamp);
    out.insert(out.end(), r.hash.begin(), r.hash.end());
    out.insert(out.end(), r.basis.begin(), r.basis.end());
    Bytes name(96, 0);
    std::memcpy(name.data(), r.name.data(), std::min<std::size_t>(r.name.size(), name.size()));
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

}  // namespace

// High nibble first, so the byte 0xA5 becomes "A5".
std::string hex(const std::array<std::uint8_t, 32>& b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto x : b) {
        out.push_back(digits[x >> 4]);
        out.push_back(digits[x & 0xF]);
    }
    return out;
}

velmorad::VerifyRecord storedRow(const LogRecord& r, const std::string& chipid) {
    velmorad::VerifyRecord v;
    v.name = r.name;
    v.basis = hex(r.basis);
    v.hash = hex(r.hash);
    v.chipid = chipid;
    v.bmcBootCount = r.bmcBootCount;
    v.hostBootCount = r.hostBootCount;
    v.verifyTarget = r.verifyTarget;
    v.timeStamp = r.timestamp;
    v.verifyResult = r.verifyResult;
    return v;
}

LogChip::LogChip() { chipid_.fill(0xA5); }

// A packet that does not unframe gets no reply and is not counted in packetSizes_.
std::optional<chipsim::Reply> LogChip::onTransfer(std::span<const std::uint8_t> out) {
    std::unique_lock lock(mu_);
    auto packet = chipsim::unframe(out);
    if (!packet) return std::nullopt;
    packetSizes_.push_back(packet->size());

    // A handshake is a packet at least a header long whose sequence word lacks the sealed bit and
    // whose command is the handshake code. It is counted before the mode is checked, so Ignore
    // still counts it. The Silent mode takes it into `link_` before returning, so later requests
    // still unseal.
    if (packet->size() >= velmorad::XFER_HDR_LEN && (le32(*packet, velmorad::XFER_OFF_SEQ) & velmorad::XFER_SEQ_SEALED) == 0 &&
        le32(*packet, velmorad::XFER_OFF_CMD) == velmorad::XFER_HANDSHAKE_CMD) {
        ++handshakes_;
        if (handshakeMode_ == HandshakeMode::Ignore) return std::nullopt;
        velmorad::verify_handshake_pkt(link_, *packet);
        if (handshakeMode_ == HandshakeMode::Silent) return std::nullopt;
        return chipsim::Reply{chipsim::frame({}), latency_};
    }

    // Requests that fail to unseal, for example after an ignored handshake, are neither recorded
    // nor answered.
    auto msg = velmorad::DecryptBytes(link_, *packet);
    if (!msg) return std::nullopt;
    SealedRequest req{msg->cmd, msg->data};
    requests_.push_back(req);

    // The request is recorded before the fault hook runs, so requests the hook silences still show
    // up in requests().
    Fault f = fault_ ? fault_(req) : Fault::None;
    if (f == Fault::Silent) return std::nullopt;
    if (f == Fault::Garbage) return chipsim::Reply{chipsim::frame(Bytes(40, 0x5A)), latency_};
    auto reply = answer(req);
    if (reply) reply->delay = f == Fault::Late ? kLateBy : latency_;
    return reply;
}

// A heartbeat reply carries the status, a fixed word, the host boot count, the trust word and the
// 16-byte identifier, 32 bytes in all. A log request is decoded only when its payload is exactly
// 20 bytes: the page number is little-endian in bytes 0 and 1, the mode is byte 2, and start and
// end are at bytes 4 and 8. Any other request falls to the echo branch.
std::optional<chipsim::Reply> LogChip::answer(const SealedRequest& req) {
    velmorad::TpcmMessage reply;
    reply.cmd = req.cmd;
    if (req.cmd == kHeartBeat) {
        put32(reply.data, static_cast<std::uint32_t>(heartbeatStatus_));
        put32(reply.data, 0x11223344);
        put32(reply.data, hostBootCount_);
        put32(reply.data, static_cast<std::uint32_t>(trustWord_));
        reply.data.insert(reply.data.end(), chipid_.begin(), chipid_.end());
    } else if (req.cmd == kGetVerifyLog && req.payload.size() == 20) {
        LogRequest lr;
        lr.page = static_cast<std::uint16_t>(req.payload[0] | req.payload[1] << 8);
        lr.mode = req.payload[2];
        lr.start = le32(req.payload, 4);
        lr.end = le32(req.payload, 8);
        logRequests_.push_back(lr);
        // A hook that returns nullopt leaves the page to the simulated log.
        std::optional<LogAnswer> page = logAnswer_ ? logAnswer_(lr) : std::nullopt;
        if (!page) page = logPage(lr);
        put32(reply.data, static_cast<std::uint32_t>(page->status));
        Bytes records;
        for (const LogRecord& r : page->records) {
            Bytes one = serialise(r);
            records.insert(records.end(), one.begin(), one.end());
        }
        // All records of the page are scrambled as one chunk, and an empty page is sent as just
        // the status word.
        if (!page->records.empty()) {
            velmorad::encrypt_storage_chunk(records, kRecordSize, static_cast<std::uint32_t>(page->records.size()));
        }
        reply.data.insert(reply.data.end(), records.begin(), records.end());
    } else {
        put32(reply.data, 0);
        reply.data.insert(reply.data.end(), req.payload.begin(), req.payload.end());
    }
    // The reply's delay is left for onTransfer to set.
    auto sealed = velmorad::EncryptBytes(link_, reply);
    if (!sealed) return std::nullopt;
    return chipsim::Reply{chipsim::frame(*sealed)};
}

// Relies on log_ being in host boot order. The range covers boots start..end inclusive, and page p
// holds the range's records from p*perPage_ onward. For example, with 9 records in range and 4 per
// page, pages 0 and 1 return 4 records each with status 2, page 2 returns one record with status
// 0, and page 3 returns nothing with status 0.
LogAnswer LogChip::logPage(const LogRequest& req) const {
    LogAnswer a;
    if (req.start > req.end) return a;
    auto byBoot = [](const LogRecord& r, std::uint32_t boot) { return r.hostBootCount < boot; };
    auto lo = std::lower_bound(log_.begin(), log_.end(), req.start, byBoot);
    auto hi = std::upper_bound(log_.begin(), log_.end(), req.end,
                               [](std::uint32_t boot, const LogRecord& r) { return boot < r.hostBootCount; });
    const std::size_t inRange = static_cast<std::size_t>(hi - lo);
    const std::size_t first = std::size_t(req.page) * perPage_;
    if (first >= inRange) return a;
    const std::size_t last = std::min(inRange, first + perPage_);
    a.records.assign(lo + static_cast<std::ptrdiff_t>(first), lo + static_cast<std::ptrdiff_t>(last));
    a.status = last < inRange ? 2 : 0;
    return a;
}

// An identifier shorter than 16 bytes replaces only the leading bytes and keeps the rest of the
// previous one.
void LogChip::setIdentity(const std::string& chipidHex, std::uint32_t hostBootCount, std::int32_t trustWord) {
    Bytes id = chipsim::fromHex(chipidHex);
    std::lock_guard lock(mu_);
    std::copy_n(id.begin(), std::min<std::size_t>(id.size(), chipid_.size()), chipid_.begin());
    hostBootCount_ = hostBootCount;
    trustWord_ = trustWord;
}

void LogChip::setHeartbeatStatus(std::int32_t status) {
    std::lock_guard lock(mu_);
    heartbeatStatus_ = status;
}

void LogChip::setLog(std::vector<LogRecord> log) {
    // Kept in host boot order so that a page is found without scanning the whole log.
    std::stable_sort(log.begin(), log.end(),
                     [](const LogRecord& a, const LogRecord& b) { return a.hostBootCount < b.hostBootCount; });
    // The sort runs on the caller's copy before the lock is taken, so exchanges wait only for the
    // swap.
    std::lock_guard lock(mu_);
    log_ = std::move(log);
}

void LogChip::setRecordsPerPage(std::size_t n) {
    std::lock_guard lock(mu_);
    perPage_ = n;
}

void LogChip::setHandshakeMode(HandshakeMode mode) {
    std::lock_guard lock(mu_);
    handshakeMode_ = mode;
}

void LogChip::setFault(std::function<Fault(const SealedRequest&)> fault) {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
}

void LogChip::setLatency(std::chrono::milliseconds latency) {
    std::lock_guard lock(mu_);
    latency_ = latency;
}

void LogChip::setLogAnswer(std::function<std::optional<LogAnswer>(const LogRequest&)> answer) {
    std::lock_guard lock(mu_);
    logAnswer_ = std::move(answer);
}

std::vector<std::size_t> LogChip::packetSizes() const {
    std::lock_guard lock(mu_);
    return packetSizes_;
}

std::vector<SealedRequest> LogChip::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<LogRequest> LogChip::logRequests() const {
    std::lock_guard lock(mu_);
    return logRequests_;
}

int LogChip::handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
}

std::string LogChip::chipidOf(std::uint8_t fill) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out.push_back(digits[fill >> 4]);
        out.push_back(digits[fill & 0xF]);
    }
    return out;
}

// `serial` counts across every record of the call, which gives each record its own timestamp and
// low four hash bytes. For example, bootsLog(1, 2, 2) gives boots 1, 1, 2, 2 with targets 10, 11,
// 10, 11 and serials 0 to 3. When first is greater than last the result is empty.
std::vector<LogRecord> bootsLog(std::uint32_t first, std::uint32_t last, int perBoot) {
    std::vector<LogRecord> log;
    std::uint32_t serial = 0;
    for (std::uint32_t boot = first; boot <= last && boot >= first; ++boot) {
        for (int i = 0; i < perBoot; ++i, ++serial) {
            LogRecord r;
            r.verifyTarget = 10 + static_cast<std::uint32_t>(i);
            r.bmcBootCount = boot;
            r.hostBootCount = boot;
            r.timestamp = 1700000000u + serial;
            for (std::size_t b = 0; b < 4; ++b) r.hash[b] = static_cast<std::uint8_t>(serial >> (8 * b));
            r.basis.fill(0x42);
            r.name = "stage-" + std::to_string(i);
            log.push_back(r);
        }
        // Stops after the last boot number, where ++boot would wrap to 0 and the loop would never
        // end.
        if (boot == UINT32_MAX) break;
    }
    return log;
}

}  // namespace mgrtest

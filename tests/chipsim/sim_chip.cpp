/*
 * Simulates the chip's command protocol. onTransfer unframes each OUT transfer; answer takes a
 * plain handshake or decrypts a sealed request with the link state x_; handle applies the command
 * to the ChipState and builds the reply body; seal wraps status and body into an encrypted reply
 * frame and applies any injected fault. Every request, readable or not, is logged in requests_.
 * onTransfer holds mu_ for the whole exchange, so handle, seal and takeFault run under it, while
 * control lines change state and faults between transfers.
 */
#include "sim_chip.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "velmorad/proto/handshake.hpp"
#include "velmorad/proto/storage_crypt.hpp"
#include "velmorad/proto/xfer.hpp"
#include "velmorad/proto/xfer_packet.hpp"

namespace chipsim {
namespace {

using velmorad::load_le32;

// Least significant byte first, the order of every reply field.
void putU32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string upperHex(std::span<const std::uint8_t> bytes) {
    std::string s = toHex(bytes);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Only whole groups of four characters are taken; empty text is refused.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, so the '=' signs are subtracted: "QQ=="
    // decodes to 3 bytes and is cut to 1.
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// The administrator signature over the BMC boot count in decimal followed by the chip identifier as the
// operator reads it (32 upper-case hexadecimal digits).
bool signatureValid(const ChipState& s, std::span<const std::uint8_t> signatureText) {
    // Without a configured key every signature is refused.
    if (s.adminPublicKeyPem.empty()) return false;
    auto der = base64Decode(std::string_view(reinterpret_cast<const char*>(signatureText.data()), signatureText.size()));
    if (!der) return false;
    // Boot count 69 with a chip id starting 0a bc, for example, gives "690ABC" followed by the
    // other 28 digits.
    const std::string message = std::to_string(s.bmcBootCount) + upperHex(s.chipId);

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(s.adminPublicKeyPem.data(), static_cast<int>(s.adminPublicKeyPem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key.get(), nullptr);  // stays ours: the digest context only borrows it
    // The same identifier as keldrant's distinguishingId; SM2 hashes it into the digest, so any
    // other value makes the check fail.
    static constexpr char userId[] = "1234567812345678";
    if (pctx == nullptr || EVP_PKEY_CTX_set1_id(pctx, userId, sizeof userId - 1) != 1) {
        EVP_PKEY_CTX_free(pctx);
        return false;
    }
    // Attached before init, so verification uses this context with its identifier set.
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
    bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) == 1 &&
              EVP_DigestVerify(md.get(), der->data(), der->size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // The digest context goes first, so it never refers to the key context after that is freed.
    md.reset();
    EVP_PKEY_CTX_free(pctx);
    // The testbed runs this on umockdev's worker thread, which lives until the process ends; let go of the
    // per-thread state the check created (its random generator) now, so none is still held at exit.
    OPENSSL_thread_stop();
    return ok;
}

std::int32_t checkPassword(const ChipState& s, std::span<const std::uint8_t> field) {
    // An unset password refuses every command that needs one, before any comparison.
    if (!s.password) return velmorad::XFER_RSP_ERR_PASSWD_UNSET;
    // The whole 32-byte field, padding included, must equal the stored one.
    if (!std::equal(field.begin(), field.end(), s.password->begin())) return velmorad::XFER_RSP_ERR_PASSWD_FAIL;
    return velmorad::XFER_RSP_OK;
}

Bytes logPage(const ChipState& s, std::span<const std::uint8_t> req, std::int32_t& status, bool badCheck) {
    // Page index in the first two bytes, then the inclusive host range as 32-bit values at offsets
    // 4 and 8.
    const std::uint32_t page = req[0] | req[1] << 8;
    const std::uint32_t from = load_le32(req.data() + 4);
    const std::uint32_t to = load_le32(req.data() + 8);
    std::vector<const Bytes*> range;
    for (const auto& r : s.log) {
        // Each record's host value is at offset 16; records keep the order they were added in.
        const std::uint32_t host = load_le32(r.data() + 16);
        if (host >= from && host <= to) range.push_back(&r);
    }
    // A reply frame (length prefix, packet header, status, records) must fit 64 packets of the IN endpoint.
    const std::size_t limit = (64 * s.inMaxPacketSize - 4 - velmorad::XFER_HDR_LEN - 4) / recordSize;
    // A set page size is clamped to between 1 and that limit, so 0 still gives one record per
    // page.
    const std::size_t perPage = std::max<std::size_t>(1, std::min(limit, s.pageRecords.value_or(limit)));
    // Pages count from 0: with 10 matching records and 4 per page, page 1 sends records 4 to 7
    // with MORE_DATA, page 2 sends 8 and 9 with OK, page 5 is empty with OK.
    const std::size_t first = std::min(range.size(), page * perPage);
    const std::size_t last = std::min(range.size(), first + perPage);
    Bytes body;
    for (std::size_t i = first; i < last; ++i) body.insert(body.end(), range[i]->begin(), range[i]->end());
    const auto n = static_cast<std::uint32_t>(last - first);
    velmorad::encrypt_storage_chunk(body, static_cast<std::uint32_t>(recordSize), n);
    // Applied after encryption, to byte 40 of the second record, or of the first when only one is
    // sent.
    if (badCheck && n > 0) body[(n > 1 ? recordSize : 0) + 40] ^= 0x01;
    status = last < range.size() ? velmorad::XFER_RSP_MORE_DATA : velmorad::XFER_RSP_OK;
    return body;
}

}  // namespace

std::array<std::uint8_t, 32> passwordField(std::string_view password) {
    std::array<std::uint8_t, 32> field;
    // Short passwords are padded with 'A' and long ones cut at 32 bytes: "pw" gives "pw" and 30
    // 'A's.
    field.fill('A');
    std::copy_n(password.begin(), std::min<std::size_t>(password.size(), field.size()), field.begin());
    return field;
}

bool SimChip::present() const {
    std::lock_guard lock(mu_);
    // Only the unplug fault hides the chip; every other fault still lets transfers through.
    return fault_ != Fault::unplug;
}

// Copies made under the lock, so a test gets a consistent snapshot while transfers go on.
ChipState SimChip::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::vector<Request> SimChip::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

velmorad::xfer_ctrl SimChip::link() const {
    std::lock_guard lock(mu_);
    return x_;
}

// A forced status holds until cleared; without forCmd it covers every sealed command, and handle
// is skipped, so the chip state stays as it was.
void SimChip::forceStatus(std::optional<std::int32_t> status, std::optional<std::uint32_t> forCmd) {
    std::lock_guard lock(mu_);
    forced_ = status;
    forcedCmd_ = forCmd;
}

// Replaces any earlier fault; the delay only matters for the late fault.
void SimChip::setFault(Fault fault, std::chrono::milliseconds delay, bool once) {
    std::lock_guard lock(mu_);
    fault_ = fault;
    delay_ = delay;
    faultOnce_ = once;
}

// Takes no lock: its caller, seal, runs under the mu_ that onTransfer holds. A one-shot fault is
// consumed by the first sealed reply, even one whose status was forced.
Fault SimChip::takeFault() {
    Fault f = fault_;
    if (faultOnce_ && f != Fault::none) {
        fault_ = Fault::none;
        faultOnce_ = false;
    }
    return f;
}

std::optional<Reply> SimChip::onTransfer(std::span<const std::uint8_t> out) {
    std::lock_guard lock(mu_);
    auto packet = unframe(out);
    // A transfer that is not one well-formed frame is logged as an empty Request and gets no
    // reply.
    if (!packet) {
        requests_.push_back(Request{});
        return std::nullopt;
    }
    return answer(*packet);
}

std::optional<Reply> SimChip::answer(std::span<const std::uint8_t> packet) {
    // 1 means a plain packet and 0 a sealed one; any other value is treated as unreadable below.
    const int plain = velmorad::verify_recv_plainpkt(packet);
    if (plain == 1) {
        // The only plain packet the chip takes is the handshake; the host ignores the answer.
        Request r{load_le32(packet.data() + velmorad::XFER_OFF_CMD),
                  Bytes(packet.begin() + velmorad::XFER_HDR_LEN, packet.end()), false, false};
        // A plain command that is not the handshake, or a handshake that fails verification, is
        // answered with ILLEGAL.
        std::int32_t status = velmorad::XFER_RSP_ERR_ILLEGAL;
        if (r.cmd == velmorad::XFER_HANDSHAKE_CMD) {
            r.accepted = velmorad::verify_handshake_pkt(x_, packet) == 0;
            if (r.accepted) status = velmorad::XFER_RSP_OK;
        }
        requests_.push_back(std::move(r));
        // The reply is a bare header naming the handshake command with length 4, then the status;
        // it is framed but not sealed.
        Bytes reply(velmorad::XFER_HDR_LEN + 4, 0);
        velmorad::store_le32(reply.data() + velmorad::XFER_OFF_CMD, velmorad::XFER_HANDSHAKE_CMD);
        velmorad::store_le32(reply.data() + velmorad::XFER_OFF_LEN, 4);
        velmorad::store_le32(reply.data() + velmorad::XFER_HDR_LEN, static_cast<std::uint32_t>(status));
        return Reply{frame(reply), state_.latency};
    }

    Bytes plainPkt(packet.size());
    // n is the decrypted length; 0 or less means the packet could not be read.
    const std::int32_t n = plain == 0 ? velmorad::decrypt_xfer_packet(x_, packet, plainPkt) : -1;
    if (n <= 0) {
        // A request the chip cannot read gets no answer; the host's read runs into its time limit.
        requests_.push_back(Request{0, Bytes(packet.begin(), packet.end()), plain == 0, false});
        return std::nullopt;
    }
    const std::uint32_t cmd = load_le32(plainPkt.data() + velmorad::XFER_OFF_CMD);
    std::span<const std::uint8_t> payload(plainPkt.data() + velmorad::XFER_HDR_LEN,
                                          static_cast<std::size_t>(n) - velmorad::XFER_HDR_LEN);
    const std::uint32_t csw = load_le32(plainPkt.data() + velmorad::XFER_OFF_CSW);
    // Logged before handling, with its control word, so a request that fails its checks still
    // appears.
    requests_.push_back(Request{cmd, Bytes(payload.begin(), payload.end()), true, true, csw});

    std::int32_t status = velmorad::XFER_RSP_OK;
    Bytes body;
    // A forced status replaces handling entirely and leaves the body empty.
    if (forced_ && (!forcedCmd_ || *forcedCmd_ == cmd)) status = *forced_;
    else body = handle(cmd, payload, status);
    return seal(cmd, status, body);
}

// Changes state_ for the write commands and returns the reply body, passing the status back
// through the reference; it stays OK unless a check fails.
Bytes SimChip::handle(std::uint32_t cmd, std::span<const std::uint8_t> p, std::int32_t& status) {
    auto& s = state_;
    Bytes body;
    switch (cmd) {
        case 3:
            return body;
        case 64:
            // The whole payload is the Base64 signature; a valid one clears the password.
            if (!signatureValid(s, p)) status = velmorad::XFER_RSP_ERR_INVALID_SIGN;
            else s.password.reset();
            return body;
        case 65:
            // The payload is the 32-byte new password field followed by the Base64 signature.
            if (p.size() < 32) status = velmorad::XFER_RSP_ERR_ILLEGAL;
            else if (!signatureValid(s, p.subspan(32))) status = velmorad::XFER_RSP_ERR_INVALID_SIGN;
            else std::copy_n(p.begin(), 32, s.password.emplace().begin());
            return body;
        case 66:
            // 44 bytes: three 32-bit values for the baseline entry, then the password field at
            // offset 12; the password result becomes the reply status.
            if (p.size() != 44) status = velmorad::XFER_RSP_ERR_ILLEGAL;
            else if ((status = checkPassword(s, p.subspan(12, 32))) == velmorad::XFER_RSP_OK) {
                s.baselines.push_back({load_le32(p.data()), load_le32(p.data() + 4), load_le32(p.data() + 8)});
            }
            return body;
        case 67:
            // 48 bytes: the switch key at offset 0, its value at 12, the password field at 16; a
            // repeated key overwrites the earlier value.
            if (p.size() != 48) status = velmorad::XFER_RSP_ERR_ILLEGAL;
            else if ((status = checkPassword(s, p.subspan(16, 32))) == velmorad::XFER_RSP_OK) {
                s.switches[load_le32(p.data())] = static_cast<std::int32_t>(load_le32(p.data() + 12));
            }
            return body;
        case 100:
            // Heartbeat word, host boot count, trust word, then the chip identifier.
            putU32(body, s.heartbeatWord);
            putU32(body, s.hostBootCount);
            putU32(body, static_cast<std::uint32_t>(s.trustWord));
            body.insert(body.end(), s.chipId.begin(), s.chipId.end());
            return body;
        case 101:
            body.insert(body.end(), s.chipId.begin(), s.chipId.end());
            // The identifier is padded with zeros to 24 bytes before the two boot counts.
            body.resize(24, 0);
            putU32(body, s.bmcBootCount);
            putU32(body, s.hostBootCount);
            return body;
        case 102:
            // All latest records back to back, with nothing between them.
            for (const auto& r : s.latest) body.insert(body.end(), r.begin(), r.end());
            return body;
        case 103:
            if (p.size() != 20) {
                status = velmorad::XFER_RSP_ERR_ILLEGAL;
                return body;
            }
            // The record-check fault is read here directly; seal's takeFault then consumes it when
            // it is one-shot.
            return logPage(s, p, status, fault_ == Fault::badRecordCheck);
        default:
            // An unknown command still gets a sealed reply, carrying NO_COMMAND.
            status = velmorad::XFER_RSP_ERR_NO_COMMAND;
            return body;
    }
}

std::optional<Reply> SimChip::seal(std::uint32_t cmd, std::int32_t status, const Bytes& body) {
    const Fault fault = takeFault();
    // No reply at all, so the host's read runs into its time limit.
    if (fault == Fault::noReply) return std::nullopt;
    if (fault == Fault::garbage) {
        // A fixed 40-byte pattern, framed but never encrypted.
        Bytes junk(40);
        for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 37));
        return Reply{frame(junk), state_.latency};
    }
    Bytes plain(velmorad::XFER_HDR_LEN);
    // The echo fault names the next command number instead of the one asked.
    velmorad::store_le32(plain.data() + velmorad::XFER_OFF_CMD, fault == Fault::wrongEcho ? cmd + 1 : cmd);
    // The length covers the status word and the body: 4 for an empty body.
    velmorad::store_le32(plain.data() + velmorad::XFER_OFF_LEN, static_cast<std::uint32_t>(4 + body.size()));
    putU32(plain, static_cast<std::uint32_t>(status));
    plain.insert(plain.end(), body.begin(), body.end());
    // Skipping a number puts the reply out of step with what the host expects next.
    if (fault == Fault::wrongSequence) velmorad::update_txseq(x_);
    Bytes sealed(plain.size());
    // A failed encryption drops the reply, as the noReply fault does.
    if (velmorad::encrypt_xfer_packet(x_, plain, sealed) <= 0) return std::nullopt;
    // A late reply comes its own delay after the request, whatever the chip's usual latency.
    return Reply{frame(sealed), fault == Fault::late ? delay_ : state_.latency};
}

std::string SimChip::control(std::string_view command) {
    // A line is a verb, usually a key, then values; an exception from fromHex, stoul or stoi
    // becomes an "error <what>" answer through the catch.
    std::istringstream in{std::string(command)};
    std::string verb, key;
    in >> verb;
    try {
        if (verb == "set") {
            in >> key;
            std::string value;
            // The value is the rest of the line after its leading spaces.
            std::getline(in >> std::ws, value);
            std::lock_guard lock(mu_);
            auto& s = state_;
            if (key == "chipid") {
                Bytes id = fromHex(value);
                // Bad hex digits throw inside fromHex; valid hex of another length is refused
                // here.
                if (id.size() != 16) return "error chipid needs 32 hexadecimal digits";
                std::copy(id.begin(), id.end(), s.chipId.begin());
            } else if (key == "bmc") s.bmcBootCount = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "host") s.hostBootCount = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "trust") s.trustWord = std::stoi(value);
            else if (key == "word") s.heartbeatWord = static_cast<std::uint32_t>(std::stoul(value));
            else if (key == "password") s.password = passwordField(value);
            else if (key == "pubkey") {
                std::ifstream f(value);
                std::stringstream pem;
                pem << f.rdbuf();
                // A file that cannot be opened leaves f failed, and the old key stays.
                if (!f) return "error cannot read " + value;
                s.adminPublicKeyPem = pem.str();
            } else if (key == "inmax") s.inMaxPacketSize = std::stoul(value);
            else if (key == "pagesize") s.pageRecords = std::stoul(value);
            else if (key == "latency") s.latency = std::chrono::milliseconds(std::stoul(value));
            else return "error unknown setting " + key;
            return "ok";
        }
        if (verb == "unset") {
            in >> key;
            std::lock_guard lock(mu_);
            if (key != "password") return "error unknown setting " + key;
            state_.password.reset();
            return "ok";
        }
        if (verb == "add" || verb == "clear") {
            in >> key;
            std::string hex;
            in >> hex;
            std::lock_guard lock(mu_);
            auto& list = key == "latest" ? state_.latest : state_.log;
            // Only latest and log are lists; clear ignores any hex given after the name.
            if (key != "latest" && key != "log") return "error unknown list " + key;
            if (verb == "clear") {
                list.clear();
                return "ok";
            }
            Bytes record = fromHex(hex);
            // Records are added one per line and must be exactly recordSize bytes.
            if (record.size() != recordSize) return "error a record is 184 bytes";
            list.push_back(std::move(record));
            return "ok";
        }
        if (verb == "status") {
            std::string code, cmd;
            in >> code >> cmd;
            // "status none" lifts the forced status; "status 7 103", for example, forces 7 on
            // command 103 only, and leaving out the number forces every command.
            if (code == "none") forceStatus(std::nullopt);
            else forceStatus(std::stoi(code), cmd.empty() ? std::nullopt : std::optional<std::uint32_t>(std::stoul(cmd)));
            return "ok";
        }
        if (verb == "fault") {
            std::string kind, arg;
            in >> kind;
            static const std::map<std::string, Fault> kinds{
                {"none", Fault::none},           {"noreply", Fault::noReply},   {"late", Fault::late},
                {"garbage", Fault::garbage},     {"echo", Fault::wrongEcho},    {"recordcheck", Fault::badRecordCheck},
                {"seq", Fault::wrongSequence},   {"unplug", Fault::unplug},
            };
            auto it = kinds.find(kind);
            if (it == kinds.end()) return "error unknown fault " + kind;
            std::chrono::milliseconds delay{0};
            bool once = false;
            // The extra words are "once" or a delay in milliseconds, in any order: "fault late
            // 1500 once" delays one reply by 1.5 s.
            while (in >> arg) {
                if (arg == "once") once = true;
                else delay = std::chrono::milliseconds(std::stoi(arg));
            }
            setFault(it->second, delay, once);
            return "ok";
        }
        if (verb == "requests") {
            std::string out;
            for (const auto& r : requests()) {
                // Flags print as 1 or 0; the list ends with the "ok" status line, which the
                // probe's reader waits for.
                out += "cmd=" + std::to_string(r.cmd) + " sealed=" + std::to_string(r.sealed) +
                       " accepted=" + std::to_string(r.accepted) + " data=" + toHex(r.payload) + "\n";
            }
            return out + "ok";
        }
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
    // Verbs that match nothing above end here.
    return "error unknown command: " + std::string(command);
}

}  // namespace chipsim

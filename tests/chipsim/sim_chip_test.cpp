// The simulated chip against the host's own sealing code, through the in-process link.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <thread>

#include "common/little_endian.hpp"
#include "in_process_link.hpp"
#include "sim_chip.hpp"
#include "velmorad/commands/check_payload.hpp"
#include "velmorad/commands/message.hpp"
#include "velmorad/proto/handshake.hpp"
#include "velmorad/proto/storage_crypt.hpp"

namespace chipsim {
namespace {

using velmorad::TpcmMessage;

// The host's end: its own link state, the real framing of Device, the real sealing.
struct Host {
    // The chip is declared before dev, so it is built first and can be handed to ConnectInProcess
    // here; dev is destroyed before the chip for the same reason.
    explicit Host(InProcessOptions options = {}) : dev(ConnectInProcess(chip, options)) {}

    // Builds the handshake packet from the host's own link state x and sends it through the real
    // framing; a failed ASSERT only leaves this method, so the calling test goes on.
    void handshake() {
        auto pkt = velmorad::Handshake(x);
        ASSERT_TRUE(pkt);
        // Each Do or Read on the device in this file holds dev->mu for the whole round trip, so no
        // other caller's read can take this reply.
        std::lock_guard lock(dev->mu);
        ASSERT_TRUE(dev->Do(*pkt, true, 200));
    }

    // Seals the command with x, sends it and unseals the reply with x, so both the sealing and the
    // unsealing advance the host's link state. A sealing error, a transfer error or a decrypt
    // error comes back as a failure, never as a reply.
    velmorad::Result<TpcmMessage> exchange(std::uint32_t cmd, Bytes payload = {}, int timeoutMs = 200) {
        auto sealed = velmorad::EncryptBytes(x, TpcmMessage{cmd, 0, std::move(payload)});
        if (!sealed) return velmorad::fail(sealed.error());
        std::lock_guard lock(dev->mu);
        auto reply = dev->Do(*sealed, true, timeoutMs);
        if (!reply) return velmorad::fail(reply.error().error);
        return velmorad::DecryptBytes(x, **reply);
    }

    // Status of a reply that must arrive, and the bytes after it.
    std::pair<std::int32_t, Bytes> call(std::uint32_t cmd, Bytes payload = {}) {
        // Any failure is reported but not fatal, so a table-driven test goes on to its next case.
        auto r = exchange(cmd, std::move(payload));
        EXPECT_TRUE(r) << r.error().message();
        // INT32_MIN stands in when there is no reply or no room for a status word, so the caller's
        // status comparison fails instead of reading past the end.
        if (!r || r->data.size() < 4) return {INT32_MIN, {}};
        EXPECT_EQ(r->cmd, cmd);
        // The first four bytes are the status; the rest is the body the tests compare.
        return {velmorad::BytesToInt32(r->data), Bytes(r->data.begin() + 4, r->data.end())};
    }

    SimChip chip;
    std::shared_ptr<velmorad::Device> dev;
    // The host's link state; the handshake and every exchange move it on, and the chip's copy must
    // move the same way.
    velmorad::xfer_ctrl x{};
};

// Joins byte strings in order, used to lay out payloads and expected replies field by field.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 32-byte password field exactly as the chip stores it, so tests send what passwordField
// gives.
Bytes field(std::string_view password) {
    auto f = passwordField(password);
    return Bytes(f.begin(), f.end());
}

// A 184-byte record with the target at bytes 4-7 and the host boot count at bytes 16-19, which the
// chip uses to place log records. Bytes 24-55 hold i + target cut to a byte, so for target 1 byte
// 24 is 25; records therefore differ by target.
Bytes record(std::uint32_t target, std::uint32_t hostBootCount) {
    Bytes r(recordSize, 0);
    auto put = [&](std::size_t off, std::uint32_t v) {
        auto b = velmorad::Uint32ToBytes(v);
        std::copy(b.begin(), b.end(), r.begin() + static_cast<long>(off));
    };
    put(4, target);
    put(16, hostBootCount);
    for (std::size_t i = 24; i < 56; ++i) r[i] = static_cast<std::uint8_t>(i + target);
    std::copy_n("stage", 5, r.begin() + 88);
    return r;
}

// An administrator key pair and signatures made the way the key tool makes them.
struct Admin {
    // Makes a fresh SM2 key and copies the public key's PEM text out of a memory BIO; the copy
    // must be made before BIO_free, because data points into the BIO's memory.
    Admin() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key.get());
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        publicPem.assign(data, static_cast<std::size_t>(n));
        BIO_free(bio);
    }
    // SM2 over SM3 with the user identifier set on the key context before DigestSignInit. The
    // first DigestSign only reports the largest length; the second writes the DER, which can be
    // shorter, hence the resize. The Base64 buffer is 4*ceil(n/3)+1 for EncodeBlock's terminator:
    // a 71-byte DER gives 97 bytes, of which n = 96 are returned.
    Bytes sign(const std::string& message) const {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key.get(), nullptr);
        EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key.get());
        std::size_t len = 0;
        auto msg = reinterpret_cast<const unsigned char*>(message.data());
        EVP_DigestSign(md, nullptr, &len, msg, message.size());
        Bytes der(len);
        EVP_DigestSign(md, der.data(), &len, msg, message.size());
        der.resize(len);
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pctx);
        std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
        return Bytes(b64.begin(), b64.begin() + n);
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
    std::string publicPem;
};

// After the handshake both ends hold the same TK and both sequence numbers are 1; one sealed
// command moves rx_seq to 2 at both ends.
TEST(SimChipLink, HandshakeStartsBothEndsAlike) {
    Host h;
    h.handshake();
    const auto chip = h.chip.link();
    EXPECT_EQ(chip.TK, h.x.TK);
    EXPECT_EQ(chip.tx_seq, 1u);
    EXPECT_EQ(chip.rx_seq, 1u);
    auto [status, body] = h.call(3, Bytes(16, 0));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(h.chip.link().rx_seq, 2u);
    EXPECT_EQ(h.x.rx_seq, 2u);
}

// With one bit of the check word flipped, the chip still answers the handshake with a plain
// refusal, so Do succeeds. The sealed request after it is recorded but never answered, and the 50
// ms read gives up.
TEST(SimChipLink, WithoutAcceptedHandshakeSealedRequestsGoUnanswered) {
    Host h;
    auto pkt = velmorad::Handshake(h.x);
    (*pkt)[velmorad::HANDSHAKE_PKT_LEN - 1] ^= 0x01;  // the check word no longer fits
    {
        std::lock_guard lock(h.dev->mu);
        ASSERT_TRUE(h.dev->Do(*pkt, true, 200));
    }
    auto r = h.exchange(3, Bytes(16, 0), 50);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "transfer was cancelled");
    auto seen = h.chip.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cmd, 1u);
    EXPECT_FALSE(seen[0].accepted);
    EXPECT_TRUE(seen[1].sealed);
    EXPECT_FALSE(seen[1].accepted);
}

TEST(SimChipCommands, InformationReplies) {
    Host h;
    h.chip.edit([](ChipState& s) {
        // Distinct identifier bytes 0..15 make any reordering of the identifier in a reply
        // visible.
        for (std::size_t i = 0; i < 16; ++i) s.chipId[i] = static_cast<std::uint8_t>(i);
        // Four different bytes, so the byte order of the BMC boot count in the reply shows.
        s.bmcBootCount = 0x01020304;
        s.hostBootCount = 9;
        s.trustWord = 1;
        s.heartbeatWord = 0xdeadbeef;
        s.latest = {record(1, 9), record(2, 9)};
    });
    h.handshake();
    const Bytes id{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

    auto [hbStatus, hb] = h.call(100);
    EXPECT_EQ(hbStatus, 0);
    EXPECT_EQ(hb, concat({velmorad::Uint32ToBytes(0xdeadbeef), velmorad::Uint32ToBytes(9),
                          velmorad::Int32ToBytes(1), id}));

    auto [infoStatus, info] = h.call(101);
    EXPECT_EQ(infoStatus, 0);
    EXPECT_EQ(info, concat({id, Bytes(8, 0), velmorad::Uint32ToBytes(0x01020304), velmorad::Uint32ToBytes(9)}));

    auto [latestStatus, latest] = h.call(102);
    EXPECT_EQ(latestStatus, 0);
    EXPECT_EQ(latest, concat({record(1, 9), record(2, 9)}));

    auto [testStatus, test] = h.call(3, Bytes(16, 0));
    EXPECT_EQ(testStatus, 0);
    EXPECT_TRUE(test.empty());

    // 99 is not a known command code, so the chip answers with the no-command status.
    auto [unknownStatus, unknown] = h.call(99);
    EXPECT_EQ(unknownStatus, velmorad::XFER_RSP_ERR_NO_COMMAND);
}

TEST(SimChipCommands, PasswordGuardsBaselineAndSwitch) {
    Host h;
    h.handshake();
    // The basis is target 5, BMC boot count 7 and host boot count 3; the switch request appends
    // the value -1 to it.
    const Bytes basis = concat({velmorad::Uint32ToBytes(5), velmorad::Uint32ToBytes(7), velmorad::Uint32ToBytes(3)});
    const Bytes sw = concat({basis, velmorad::Int32ToBytes(-1)});
    struct Case {
        const char* name;
        std::optional<std::string> chipPassword;
        std::string sent;
        std::int32_t status;
    };
    const Case cases[] = {
        {"no password set", std::nullopt, "secret", velmorad::XFER_RSP_ERR_PASSWD_UNSET},
        {"wrong password", "secret", "secret2", velmorad::XFER_RSP_ERR_PASSWD_FAIL},
        {"password cut at 32 bytes matches", std::string(32, 'x'), std::string(40, 'x'), velmorad::XFER_RSP_OK},
        {"right password", "secret", "secret", velmorad::XFER_RSP_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets or clears the password and empties the baselines and switches, so the
        // counts checked below come from this case alone.
        h.chip.edit([&](ChipState& s) {
            if (c.chipPassword) s.password = passwordField(*c.chipPassword);
            else s.password.reset();
            s.baselines.clear();
            s.switches.clear();
        });
        EXPECT_EQ(h.call(66, concat({basis, field(c.sent)})).first, c.status);
        EXPECT_EQ(h.call(67, concat({sw, field(c.sent)})).first, c.status);
        const auto s = h.chip.state();
        // Only an accepted request may leave a baseline and a switch for target 5; any refused one
        // must leave none.
        const bool applied = c.status == velmorad::XFER_RSP_OK;
        EXPECT_EQ(s.baselines.size(), applied ? 1u : 0u);
        EXPECT_EQ(s.switches.count(5), applied ? 1u : 0u);
        if (applied) {
            EXPECT_EQ(s.baselines[0].bmcBootCount, 7u);
            EXPECT_EQ(s.switches.at(5), -1);
        }
    }
    // Basis plus password field is 44 bytes; one byte short is refused as illegal before any
    // password check.
    EXPECT_EQ(h.call(66, Bytes(43, 0)).first, velmorad::XFER_RSP_ERR_ILLEGAL);
}

TEST(SimChipCommands, SignaturesOverBootCountAndChipIdentifier) {
    Admin admin;
    Admin stranger;
    Host h;
    h.chip.edit([&](ChipState& s) {
        s.adminPublicKeyPem = admin.publicPem;
        // The signed message is the decimal BMC boot count followed by the chip identifier in
        // upper-case hex, so with 69 and the default identifier it is "69" + id.
        s.bmcBootCount = 69;
    });
    h.handshake();
    const std::string id = "00112233445566778899AABBCCDDEEFF";
    struct Case {
        const char* name;
        Bytes signature;
        std::int32_t status;
    };
    const Case cases[] = {
        {"administrator over the right message", admin.sign("69" + id), velmorad::XFER_RSP_OK},
        {"another key", stranger.sign("69" + id), velmorad::XFER_RSP_ERR_INVALID_SIGN},
        {"other boot count", admin.sign("70" + id), velmorad::XFER_RSP_ERR_INVALID_SIGN},
        {"lower-case identifier", admin.sign("69" + std::string("00112233445566778899aabbccddeeff")),
         velmorad::XFER_RSP_ERR_INVALID_SIGN},
        {"not Base64", Bytes{'!', '!', '!', '!'}, velmorad::XFER_RSP_ERR_INVALID_SIGN},
        {"empty", Bytes{}, velmorad::XFER_RSP_ERR_INVALID_SIGN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the password each time lets has_value show whether command 65 applied in this
        // case.
        h.chip.edit([](ChipState& s) { s.password.reset(); });
        EXPECT_EQ(h.call(65, concat({field("newpass"), c.signature})).first, c.status);
        EXPECT_EQ(h.chip.state().password.has_value(), c.status == velmorad::XFER_RSP_OK);
        // The reset command carries the signature alone, with no password field.
        EXPECT_EQ(h.call(64, c.signature).first, c.status);
    }
    // The password set by command 65 is the one the guarded commands then take; a reset clears it.
    ASSERT_EQ(h.call(65, concat({field("newpass"), admin.sign("69" + id)})).first, 0);
    // Twelve zero bytes stand for the basis; only the password field is checked here.
    EXPECT_EQ(h.call(66, concat({Bytes(12, 0), field("newpass")})).first, 0);
    ASSERT_EQ(h.call(64, admin.sign("69" + id)).first, 0);
    EXPECT_EQ(h.call(66, concat({Bytes(12, 0), field("newpass")})).first, velmorad::XFER_RSP_ERR_PASSWD_UNSET);
}

TEST(SimChipCommands, ForcedStatus) {
    Host h;
    h.handshake();
    // A status forced for code 66 leaves other codes answered normally, as the heartbeat shows.
    h.chip.forceStatus(-105, 66);
    EXPECT_EQ(h.call(66, Bytes(44, 0)).first, -105);
    EXPECT_EQ(h.call(100).first, 0);
    // Without a command code the forced status applies to every reply, and the body is empty.
    h.chip.forceStatus(-5);
    auto [status, body] = h.call(101);
    EXPECT_EQ(status, -5);
    EXPECT_TRUE(body.empty());
    h.chip.forceStatus(std::nullopt);
    EXPECT_EQ(h.call(101).first, 0);
}

// Page number, two fixed bytes, the first and last host boot count of the range and eight zero
// bytes: 20 bytes in all.
Bytes logRequest(std::uint16_t page, std::uint32_t from, std::uint32_t to) {
    return concat({velmorad::Uint16ToBytes(page), Bytes{1, 0}, velmorad::Uint32ToBytes(from),
                   velmorad::Uint32ToBytes(to), Bytes(8, 0)});
}

TEST(SimChipLog, PagesTheRangeWithScrambledRecords) {
    Host h;
    h.chip.edit([](ChipState& s) {
        // Records with host boot count 2 or 3 are targets 2, 3, 4 and 5; at two per page, page 0
        // has more to follow (status 2), page 1 ends the range exactly (status 0), and later pages
        // are empty.
        s.log = {record(1, 1), record(2, 2), record(3, 2), record(4, 3), record(5, 3), record(6, 4)};
        s.pageRecords = 2;
    });
    h.handshake();
    struct Page {
        std::uint16_t page;
        std::int32_t status;
        std::vector<std::uint32_t> targets;
    };
    const Page pages[] = {{0, 2, {2, 3}}, {1, 0, {4, 5}}, {2, 0, {}}, {3, 0, {}}};
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        auto [status, body] = h.call(103, logRequest(p.page, 2, 3));
        // The page that ends the range exactly says so; pages past the end come back empty.
        EXPECT_EQ(status, p.status);
        ASSERT_EQ(body.size(), p.targets.size() * recordSize);
        const auto n = static_cast<std::uint32_t>(p.targets.size());
        // Unscrambles the page in place and returns the byte count, so two records give 368.
        ASSERT_EQ(velmorad::decrypt_storage_chunk(body, recordSize, n), static_cast<std::int32_t>(n * recordSize));
        for (std::uint32_t i = 0; i < n; ++i) {
            const Bytes expected = record(p.targets[i], p.targets[i] < 4 ? 2 : 3);
            // Only bytes 4 onward are compared with the plain record.
            EXPECT_TRUE(std::equal(expected.begin() + 4, expected.end(), body.begin() + i * recordSize + 4));
        }
    }
}

TEST(SimChipLog, PagesFitTheReplyLimitOfTheEndpoint) {
    for (std::size_t inMax : {64u, 512u}) {
        SCOPED_TRACE(inMax);
        Host h(InProcessOptions{.inMaxPacketSize = inMax});
        // How many records fit a 64-packet frame less 28 bytes: for 64-byte packets (4096-28)/184
        // = 22, for 512-byte packets (32768-28)/184 = 177. One record more forces a second page
        // that holds only that record.
        const std::size_t fit = (64 * inMax - 28) / recordSize;
        h.chip.edit([&](ChipState& s) {
            // The chip is told the same packet size the in-process endpoint uses, so both work
            // from one reply limit.
            s.inMaxPacketSize = inMax;
            for (std::size_t i = 0; i < fit + 1; ++i) s.log.push_back(record(static_cast<std::uint32_t>(i), 1));
        });
        h.handshake();
        auto [first, body] = h.call(103, logRequest(0, 0, 10));
        EXPECT_EQ(first, 2);
        EXPECT_EQ(body.size(), fit * recordSize);
        auto [second, rest] = h.call(103, logRequest(1, 0, 10));
        EXPECT_EQ(second, 0);
        EXPECT_EQ(rest.size(), recordSize);
    }
}

TEST(SimChipFaults, EachFaultShowsOnTheHostSide) {
    struct Case {
        const char* name;
        Fault fault;
        std::string error;  // empty: the exchange succeeds and the check below applies
    };
    const Case cases[] = {
        {"no reply", Fault::noReply, "transfer was cancelled"},
        {"late reply", Fault::late, "transfer was cancelled"},
        {"garbage", Fault::garbage, "解密失败"},
        {"wrong sequence number", Fault::wrongSequence, "解密失败"},
        {"unplugged", Fault::unplug, "libusb: no device [code -4]"},
        {"wrong echo", Fault::wrongEcho, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host h;
        h.handshake();
        // A late reply comes long after the read gave up, however slowly this thread runs.
        h.chip.setFault(c.fault, std::chrono::milliseconds(1000));
        auto r = h.exchange(100, {}, 50);
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            // With the wrong-echo fault the reply unseals but names command 101, not the 100 that
            // was sent.
            EXPECT_EQ(r->cmd, 101u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(SimChipFaults, LateReplyIsWhatTheNextReadFinds) {
    Host h;
    h.handshake();
    // Only the heartbeat's reply is late, by 600 ms, while the host waits just 20 ms for it.
    h.chip.setFault(Fault::late, std::chrono::milliseconds(600), true);
    ASSERT_FALSE(h.exchange(100, {}, 20));
    // After 800 ms the late reply is waiting in the link.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The heartbeat reply that missed its read is next in line, and its number is the one the host still
    // expects: the chip-information request gets the heartbeat's answer.
    auto r = h.exchange(101, {}, 5000);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->cmd, 100u);
    // The shift by one persists: the test command's read finds the chip-information reply.
    auto next = h.exchange(3, Bytes(16, 0), 5000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->cmd, 101u);
}

// Latency holds back every answer, the handshake's too, and answers leave in the order of their requests: a
// read shorter than the latency finds nothing, and a reply that is ready waits behind a late one.
TEST(SimChipFaults, LatencyHoldsBackEveryAnswerInOrder) {
    Host h;
    // Every step of the test before the last reads takes far less than the latency, also on a busy machine.
    ASSERT_EQ(h.chip.control("set latency 1000"), "ok");
    auto pkt = velmorad::Handshake(h.x);
    ASSERT_TRUE(pkt);
    {
        std::lock_guard lock(h.dev->mu);
        // The handshake's answer is held back 1000 ms, so a 20 ms deadline passes; the lock stays
        // held so the following Read is the one that takes that answer.
        auto early = h.dev->Do(*pkt, true, 20);
        ASSERT_FALSE(early);
        EXPECT_TRUE(early.error().deadlinePassed);
        EXPECT_TRUE(h.dev->Read(5000));  // the handshake's answer, once its time has come
    }
    EXPECT_FALSE(h.exchange(100, {}, 20));
    // The late fault hits only the next reply, the chip-information one, and holds it back by 2000
    // ms more.
    h.chip.setFault(Fault::late, std::chrono::milliseconds(2000), true);
    EXPECT_FALSE(h.exchange(101, {}, 20));
    EXPECT_FALSE(h.exchange(3, Bytes(16, 0), 20));
    // The heartbeat's answer, then the late one, then the test command's, however long each read may wait.
    for (std::uint32_t cmd : {100u, 101u, 3u}) {
        std::lock_guard lock(h.dev->mu);
        auto frame = h.dev->Read(5000);
        ASSERT_TRUE(frame);
        auto reply = velmorad::DecryptBytes(h.x, *frame);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->cmd, cmd);
    }
}

TEST(SimChipFaults, OnceAppliesToOneReplyOnly) {
    Host h;
    h.handshake();
    // With once set, only this request goes unanswered.
    h.chip.setFault(Fault::noReply, {}, true);
    EXPECT_FALSE(h.exchange(100, {}, 30));
    // The chip took the unanswered request, so both ends moved on in step.
    EXPECT_EQ(h.call(100).first, 0);
}

// The page still arrives with status 0 and both records, but the bad check makes unscrambling
// return -1; stdout is captured around the call and discarded.
TEST(SimChipFaults, BadRecordCheckFailsUnscrambling) {
    Host h;
    h.chip.edit([](ChipState& s) { s.log = {record(1, 1), record(2, 1)}; });
    h.handshake();
    h.chip.setFault(Fault::badRecordCheck);
    auto [status, body] = h.call(103, logRequest(0, 0, 5));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(body.size(), 2 * recordSize);
    testing::internal::CaptureStdout();
    EXPECT_EQ(velmorad::decrypt_storage_chunk(body, recordSize, 2), -1);
    testing::internal::GetCapturedStdout();
}

// Text commands work on a chip with no link. Bad values, unknown settings, faults and commands are
// refused with an error text; the settings that were accepted are checked below.
TEST(SimChipControl, TextCommands) {
    SimChip chip;
    const std::pair<const char*, const char*> cases[] = {
        {"set chipid 000102030405060708090a0b0c0d0e0f", "ok"},
        {"set chipid 0001", "error chipid needs 32 hexadecimal digits"},
        {"set bmc 12", "ok"},
        {"set password two words", "ok"},
        {"set colour red", "error unknown setting colour"},
        {"status -52 66", "ok"},
        {"fault late 300 once", "ok"},
        {"set latency 40", "ok"},
        {"fault melt", "error unknown fault melt"},
        {"add log 00", "error a record is 184 bytes"},
        {"dance", "error unknown command: dance"},
    };
    for (auto [command, reply] : cases) EXPECT_EQ(chip.control(command), reply) << command;
    const auto s = chip.state();
    EXPECT_EQ(s.chipId[15], 0x0f);
    EXPECT_EQ(s.bmcBootCount, 12u);
    EXPECT_EQ(s.latency, std::chrono::milliseconds(40));
    // Everything after "set password " is taken as the password, the space inside it included.
    EXPECT_EQ(s.password, passwordField("two words"));
    EXPECT_EQ(chip.control("requests"), "ok");
}

}  // namespace
}  // namespace chipsim

/*
 * Tests sealing and unsealing of TpcmMessage values between two ends, each with its own xfer_ctrl.
 * The host's Handshake packet must pass verify_handshake_pkt on the chip end before EncryptBytes
 * and DecryptBytes carry commands one way and replies the other. The checks cover the fixed
 * 20-byte overhead, the size limit, sealing before a handshake, short, cut and padded input,
 * replays, the overloads that use the process-wide g_xfer, and the little-endian helpers.
 */
#include "velmorad/commands/message.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "common/little_endian.hpp"
#include "velmorad/proto/handshake.hpp"
#include "velmorad/proto/xfer.hpp"

namespace velmorad {
namespace {

// The packet routines print their diagnostics on standard output and the bridge logs on standard error;
// keep both out of the test report.
template <class F>
auto quiet(F f) {
    // Both streams are captured around f and then discarded. stdout is flushed before the capture
    // ends so buffered output from f is swallowed too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = f();
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
}

// Two ends of one link, each with its own state: the host and the chip.
struct Link : ::testing::Test {
    xfer_ctrl host, chip;

    // Each test gets a fresh pair of states joined by one handshake, and the chip must accept the
    // host's packet with 0 before any sealing.
    void SetUp() override {
        auto pkt = quiet([&] { return Handshake(host); });
        ASSERT_TRUE(pkt.has_value());
        ASSERT_EQ(verify_handshake_pkt(chip, *pkt), 0);
    }

};

TEST_F(Link, CommandAndReplyCrossTheLinkWithTheirFields) {
    // Lengths on both sides of 8 and one large length all seal to exactly payload + 20 bytes, so
    // no padding to a block size is expected.
    for (std::size_t len : {0, 1, 7, 8, 9, 300}) {
        TpcmMessage req{101, 0, Bytes(len, 0x5A)};
        auto wire = quiet([&] { return EncryptBytes(host, req); });
        ASSERT_TRUE(wire) << wire.error().message();
        EXPECT_EQ(wire->size(), 20 + len);
        auto got = quiet([&] { return DecryptBytes(chip, *wire); });
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, req);

        TpcmMessage reply{101, 0xFFFF00F0, Bytes{0, 0, 0, 0, 1, 2, 3}};
        auto back = quiet([&] { return EncryptBytes(chip, reply); });
        ASSERT_TRUE(back);
        auto answer = quiet([&] { return DecryptBytes(host, *back); });
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->csw, 0xFFFF00F0U) << "a reply's csw is carried as received";
        EXPECT_EQ(*answer, reply);
    }
}

TEST_F(Link, SealingErrors) {
    // Exactly XFER_MAX_LEN payload bytes seal; one more fails with code -1 and no cause.
    auto big = quiet([&] { return EncryptBytes(host, TpcmMessage{66, 0, Bytes(XFER_MAX_LEN, 1)}); });
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 20 + XFER_MAX_LEN);

    auto over = EncryptBytes(host, TpcmMessage{66, 0, Bytes(XFER_MAX_LEN + 1, 1)});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "encryption failed, erorr code: -1");
    EXPECT_EQ(over.error().cause(), nullptr);

    // A state that never went through a handshake is refused with code -5, and its tx_seq stays 0.
    xfer_ctrl fresh;
    auto early = EncryptBytes(fresh, TpcmMessage{101, 0, {}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "encryption failed, erorr code: -5");
    EXPECT_EQ(fresh.tx_seq, 0U) << "no number is used up";
}

TEST_F(Link, UnsealingErrorsAndExtraBytes) {
    auto wire = quiet([&] { return EncryptBytes(chip, TpcmMessage{100, 0, Bytes{0, 0, 0, 0, 9}}); });
    ASSERT_TRUE(wire);

    const xfer_ctrl before = host;
    // Nineteen bytes is one short of the 20-byte header, so the input is refused before decryption
    // and rx_seq does not move.
    auto short_rx = DecryptBytes(host, std::span(*wire).first(19));
    ASSERT_FALSE(short_rx);
    EXPECT_EQ(short_rx.error().message(), "返回加密数据长度小于包头长度");
    EXPECT_EQ(host.rx_seq, before.rx_seq);

    auto cut = quiet([&] { return DecryptBytes(host, std::span(*wire).first(wire->size() - 1)); });
    ASSERT_FALSE(cut) << "a header announcing more than arrived is refused";
    EXPECT_EQ(cut.error().message(), "解密失败");
    EXPECT_EQ(host.rx_seq, before.rx_seq);

    // Bytes after the length the header announces are ignored, and this successful unseal is what
    // uses up the packet's number for the replay check below.
    Bytes padded = *wire;
    padded.insert(padded.end(), {7, 7, 7});
    auto ok = quiet([&] { return DecryptBytes(host, padded); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->data, (Bytes{0, 0, 0, 0, 9}));

    auto again = quiet([&] { return DecryptBytes(host, *wire); });
    ASSERT_FALSE(again) << "a replayed reply carries a used number";
    EXPECT_EQ(again.error().message(), "解密失败");

    // An empty payload seals to the bare 20-byte header and opens to empty data.
    auto empty = quiet([&] { return EncryptBytes(chip, TpcmMessage{100, 0, {}}); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 20U);
    auto got = quiet([&] { return DecryptBytes(host, *empty); });
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->data.empty());
}

// Repeating Handshake on the same state yields a new 148-byte packet, logs a success line to
// stderr and raises sync_count to 2. The chip takes its TK from whichever packet it verifies.
TEST(BridgeHandshake, EachCallStartsANewLinkAndLogsIt) {
    xfer_ctrl host, chip;
    testing::internal::CaptureStderr();
    auto first = Handshake(host);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 148U);
    EXPECT_NE(log.find("Handshake packet generated successfully\n"), std::string::npos) << log;

    testing::internal::CaptureStderr();
    auto second = Handshake(host);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second);
    EXPECT_EQ(host.sync_count, 2);
    ASSERT_EQ(verify_handshake_pkt(chip, *second), 0);
    EXPECT_EQ(chip.TK, host.TK) << "the link state is the one the second packet carries";
}

// The host's own forms run on the process-wide link state.
TEST(HostLink, HostFormsUseTheProcessLinkState) {
    xfer_ctrl chip;
    testing::internal::CaptureStderr();
    auto pkt = Handshake();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pkt);
    ASSERT_EQ(verify_handshake_pkt(chip, *pkt), 0);
    testing::internal::CaptureStdout();
    auto wire = EncryptBytes(TpcmMessage{3, 0, Bytes{1}});
    // fail turns a missing packet into an error result, so the later ASSERT_TRUE reports it
    // instead of dereferencing nothing.
    auto at_chip = wire ? DecryptBytes(chip, *wire) : fail("no packet");
    auto reply = EncryptBytes(chip, TpcmMessage{3, 0, Bytes{0, 0, 0, 0}});
    auto at_host = reply ? DecryptBytes(*reply) : fail("no reply");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(at_chip);
    ASSERT_TRUE(at_host);
    EXPECT_EQ(g_xfer.tx_seq, 2U);
    EXPECT_EQ(g_xfer.rx_seq, 2U);
}

// 258 is 0x0102, written as 02 01 (00 00). Reads take only the first four bytes, so the trailing
// 0x12 is ignored, and 00 00 00 80 is INT32_MIN.
TEST(LittleEndian, Conversions) {
    EXPECT_EQ(Uint16ToBytes(258), (Bytes{0x02, 0x01}));
    EXPECT_EQ(Uint32ToBytes(258), (Bytes{0x02, 0x01, 0, 0}));
    EXPECT_EQ(Int32ToBytes(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    const Bytes ones{0xFF, 0xFF, 0xFF, 0xFF, 0x12};
    EXPECT_EQ(BytesToInt32(ones), -1);
    EXPECT_EQ(BytesToUint32(ones), 0xFFFFFFFFU);
    EXPECT_EQ(BytesToInt32(Bytes{0, 0, 0, 0x80}), INT32_MIN);
    EXPECT_EQ(BytesToUint32(Uint32ToBytes(0xA1B2C3D4)), 0xA1B2C3D4U);
}

}  // namespace
}  // namespace velmorad

#include "velmorad/proto/handshake.hpp"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "velmorad/proto/protocol_constants.hpp"
#include "velmorad/proto/xfer.hpp"
#include "wire.hpp"

namespace velmorad {
namespace {

using wire::Bytes;

Bytes build(xfer_ctrl& x, const timespec& now) {
    std::uint8_t* p = nullptr;
    EXPECT_EQ(generate_handshake_pkt(x, &p, now), 148);
    Bytes out(p, p + 148);
    std::free(p);
    return out;
}

TEST(Handshake, PacketLayoutAndKeyAtBothEnds) {
    xfer_ctrl host, chip;
    std::uint8_t* p = nullptr;
    ASSERT_EQ(generate_handshake_pkt(host, &p), 148);
    ASSERT_NE(p, nullptr);
    const Bytes pkt(p, p + 148);
    std::free(p);

    EXPECT_EQ(wire::get32(pkt, 0), 0U);
    EXPECT_EQ(wire::get32(pkt, 4), 1U);
    EXPECT_EQ(wire::get32(pkt, 8), 0U);
    EXPECT_EQ(wire::get32(pkt, 12), 0U);
    EXPECT_EQ(wire::get32(pkt, 16), 128U);
    EXPECT_EQ(host.tx_seq, 1U);
    EXPECT_EQ(host.rx_seq, 1U);
    EXPECT_EQ(host.sync_count, 1);
    EXPECT_EQ(host.TK, wire::get64(pkt.data() + 28) ^ HANDSHAKE_MASK) << "the key is the second word";

    auto [r, printed] = wire::captured([&] { return verify_handshake_pkt(chip, pkt); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(chip.TK, host.TK);
    EXPECT_EQ(chip.tx_seq, 1U);
    EXPECT_EQ(chip.rx_seq, 1U);
    EXPECT_EQ(chip.sync_count, 1);
}

TEST(Handshake, RandomWordsComeFromTheClockReading) {
    const timespec a{1700000000, 123456789}, b{1700000000, 123456790};
    std::uint8_t r[128];
    gennerate_random(r, a);
    xfer_ctrl x1, x2, x3;
    const Bytes p1 = build(x1, a), p2 = build(x2, a), p3 = build(x3, b);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(x1.TK, x2.TK);
    EXPECT_NE(p1, p3);
    EXPECT_NE(x1.TK, x3.TK);

    // Wi = Ri ^ mask for the fifteen sent words; W15 is the masked check, R15 is never sent.
    std::uint64_t c = 0;
    for (int i = 0; i < 15; ++i) {
        const std::uint64_t ri = wire::get64(r + 8 * i);
        EXPECT_EQ(wire::get64(p1.data() + 20 + 8 * i), ri ^ HANDSHAKE_MASK) << i;
        c ^= ri;
    }
    EXPECT_EQ(wire::get64(p1.data() + 140), (c + HANDSHAKE_ADDEND) ^ HANDSHAKE_MASK);
    EXPECT_EQ(x1.TK, wire::get64(r + 8));
}

TEST(Handshake, AlteredPacketsAreRefusedAndLeaveTheLinkAlone) {
    xfer_ctrl host;
    const Bytes good = build(host, timespec{42, 7});
    struct Case {
        const char* name;
        std::size_t offset;  // byte to change
        std::uint32_t word;  // written as a 32-bit word at offset when xor_bit is 0
        std::uint8_t xor_bit;
        std::int32_t want;
    } cases[] = {
        {"csw 1", 8, 1, 0, -1},         {"len 127", 16, 127, 0, -1},     {"cmd 2", 4, 2, 0, -1},
        {"seq 1", 0, 1, 0, -1},         {"W15 bit 0", 140, 0, 0x01, -2}, {"W15 bit 31", 143, 0, 0x80, -2},
        {"W15 bit 63", 147, 0, 0x80, -2}, {"W3 bit 9", 45, 0, 0x02, -2},
    };
    for (const auto& c : cases) {
        Bytes pkt = good;
        if (c.xor_bit)
            pkt[c.offset] ^= c.xor_bit;
        else
            wire::put32(pkt, c.offset, c.word);
        xfer_ctrl chip = wire::synced(99);
        chip.tx_seq = 5;
        const xfer_ctrl before = chip;
        auto [r, printed] = wire::captured([&] { return verify_handshake_pkt(chip, pkt); });
        EXPECT_EQ(r, c.want) << c.name;
        if (c.want == -2)
            EXPECT_TRUE(wire::is_dbg_line(printed, "verify_handshake_pkt(): Errorrrr !!!\n\n")) << c.name << printed;
        else
            EXPECT_EQ(printed, "") << c.name;
        EXPECT_EQ(chip.TK, before.TK) << c.name;
        EXPECT_EQ(chip.tx_seq, before.tx_seq) << c.name;
        EXPECT_EQ(chip.sync_count, before.sync_count) << c.name;
    }
    xfer_ctrl chip;
    EXPECT_EQ(verify_handshake_pkt(chip, std::span(good).first(147)), -1);
    EXPECT_EQ(verify_handshake_pkt(chip, {}), -1);
    Bytes crc_set = good;
    wire::put32(crc_set, 12, 0xFFFFFFFF);
    EXPECT_EQ(verify_handshake_pkt(chip, crc_set), 0) << "_crc is not examined";
}

TEST(Handshake, MidTrafficHandshakeRestartsNumberingWithTheNewKey) {
    xfer_ctrl host, chip;
    ASSERT_EQ(verify_handshake_pkt(chip, build(host, timespec{1, 1})), 0);
    for (int i = 0; i < 3; ++i) {
        Bytes plain = wire::packet(100, {}), cipher(20), back(20);
        wire::StdoutCapture out;
        const std::int32_t sealed = encrypt_xfer_packet(host, plain, cipher);
        const std::int32_t unsealed = decrypt_xfer_packet(chip, cipher, back);
        out.take();
        ASSERT_EQ(sealed, 20);
        ASSERT_EQ(unsealed, 20);
    }
    const std::uint64_t old_tk = host.TK;
    ASSERT_EQ(verify_handshake_pkt(chip, build(host, timespec{2, 5})), 0);
    EXPECT_NE(host.TK, old_tk);
    EXPECT_EQ(host.sync_count, 2);
    EXPECT_EQ(chip.sync_count, 2);
    Bytes plain = wire::packet(100, {5}), cipher(21), back(21);
    wire::StdoutCapture out;
    const std::int32_t sealed = encrypt_xfer_packet(host, plain, cipher);
    const std::int32_t unsealed = decrypt_xfer_packet(chip, cipher, back);
    out.take();
    EXPECT_EQ(sealed, 21);
    EXPECT_EQ(wire::get32(cipher, 0), 0x80000001U);
    EXPECT_EQ(unsealed, 21);
}

TEST(Handshake, WritesIntoACallerBuffer) {
    xfer_ctrl host;
    Bytes buf(148, 0xCC);
    std::uint8_t* p = buf.data();
    EXPECT_EQ(generate_handshake_pkt(host, &p), 148);
    EXPECT_EQ(p, buf.data());
    xfer_ctrl chip;
    EXPECT_EQ(verify_handshake_pkt(chip, buf), 0);
    EXPECT_EQ(chip.TK, host.TK);
}

}  // namespace
}  // namespace velmorad

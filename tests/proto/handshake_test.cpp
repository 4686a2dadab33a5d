/*
 * Tests the handshake that starts a sealed link. generate_handshake_pkt builds a 148-byte packet
 * from a clock reading and syncs the sender's xfer_ctrl. verify_handshake_pkt accepts that packet
 * on a second xfer_ctrl, which must then hold the same transfer key TK. The tests cover the header
 * layout, the random bytes behind the packet, a hand-worked packet, altered packets that are
 * refused without touching the receiver, a second handshake in mid-traffic, and writing into a
 * caller buffer.
 */
#include "velmorad/proto/handshake.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "velmorad/proto/xfer.hpp"
#include "wire.hpp"

namespace velmorad {
namespace {

using wire::Bytes;

// Builds a packet for a fixed clock reading, so the result can be repeated. With p null the
// routine allocates the 148 bytes itself, and the copy is taken before they are released with
// std::free.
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

    // The header is number 0, code 1, csw 0, check 0 and length 128, so the packet is 20 header
    // bytes plus a 128-byte body.
    EXPECT_EQ(wire::get32(pkt, 0), 0U);
    EXPECT_EQ(wire::get32(pkt, 4), 1U);
    EXPECT_EQ(wire::get32(pkt, 8), 0U);
    EXPECT_EQ(wire::get32(pkt, 12), 0U);
    EXPECT_EQ(wire::get32(pkt, 16), 128U);
    // Building the packet also syncs the sender: both numbers start at 1, and sync_count counts
    // one handshake.
    EXPECT_EQ(host.tx_seq, 1U);
    EXPECT_EQ(host.rx_seq, 1U);
    EXPECT_EQ(host.sync_count, 1);
    // Byte 28 is the 20 header bytes plus one 8-byte word, so the key is the body's second 64-bit
    // word with the mask removed.
    EXPECT_EQ(host.TK, wire::get64(pkt.data() + 28) ^ wire::kHandshakeMask) << "the key is the second word";

    // The receiver ends in the sender's state, with the same key, both numbers at 1 and one
    // handshake counted, and it prints nothing.
    auto [r, printed] = wire::captured([&] { return verify_handshake_pkt(chip, pkt); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(chip.TK, host.TK);
    EXPECT_EQ(chip.tx_seq, 1U);
    EXPECT_EQ(chip.rx_seq, 1U);
    EXPECT_EQ(chip.sync_count, 1);
}

// The random bytes of a clock reading, drawn beforehand with the C library's own srand and rand: seeded with
// the low 32 bits of the seconds XOR the low 32 bits of the nanoseconds, one byte (the low 8 bits) per draw.
TEST(Handshake, RandomBytesOfAClockReading) {
    const struct {
        timespec now;
        std::array<std::uint8_t, 16> first;
    } table[] = {
        {{1700000000, 123456789},
         {0x05, 0xD1, 0x87, 0xA2, 0xEA, 0x08, 0x19, 0x08, 0x0D, 0xF0, 0x53, 0x1C, 0x27, 0x48, 0xE3, 0x9B}},
        // Seconds beyond 32 bits: only the low word counts (seed 1234 XOR 999999999).
        {{0x100000000LL + 1234, 999999999},
         {0x7C, 0x9D, 0xD9, 0x95, 0x98, 0x61, 0x37, 0x0A, 0x50, 0x3B, 0xE1, 0xAC, 0xFA, 0x19, 0x92, 0x6A}},
        {{0, 0}, {0x67, 0xC6, 0x69, 0x73, 0x51, 0xFF, 0x4A, 0xEC, 0x29, 0xCD, 0xBA, 0xAB, 0xF2, 0xFB, 0xE3, 0x46}},
    };
    // Only the first 16 of the 128 drawn bytes are compared. On a failure, the clock reading is
    // printed to name the row.
    for (const auto& row : table) {
        std::uint8_t r[128];
        gennerate_random(r, row.now);
        EXPECT_EQ(Bytes(r, r + 16), Bytes(row.first.begin(), row.first.end()))
            << row.now.tv_sec << "." << row.now.tv_nsec;
    }
}

// The whole packet of one clock reading, worked out by hand from those random bytes: W0..W14 the first
// fifteen words masked, W15 their XOR plus the addend, masked; the key is the second unmasked word.
TEST(Handshake, KnownAnswerPacketAndKey) {
    const Bytes known = {
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x80, 0x00, 0x00, 0x00, 0x22, 0xE0, 0x4C, 0x35, 0xB6, 0xC0, 0xBC, 0xCB, 0x2A, 0xC1, 0x98, 0x8B,
        0x7B, 0x80, 0x46, 0x58, 0xD5, 0x64, 0x57, 0x0B, 0x5B, 0x5A, 0x7B, 0x6B, 0xD0, 0x24, 0xCA, 0x7C,
        0x94, 0x96, 0xFC, 0x0E, 0x08, 0xD1, 0xA4, 0x8E, 0xB4, 0x40, 0x84, 0x35, 0x5F, 0x45, 0xD9, 0x37,
        0xE0, 0x3D, 0x9E, 0x6D, 0x6D, 0xE6, 0x81, 0xC5, 0x36, 0xE0, 0x5F, 0xA2, 0x1A, 0xCA, 0x87, 0x92,
        0x05, 0x6D, 0x76, 0x4B, 0xA1, 0x73, 0x6A, 0xF9, 0x97, 0x0A, 0xC1, 0x80, 0x11, 0x47, 0x28, 0x65,
        0x30, 0xD7, 0x05, 0x75, 0xD1, 0xDB, 0xC3, 0xF7, 0x4E, 0xCA, 0x64, 0x93, 0xD9, 0x3F, 0x9E, 0xC0,
        0xEF, 0xE0, 0x45, 0xFA, 0x4C, 0xB0, 0x63, 0xA1, 0x18, 0xC4, 0xDC, 0xB9, 0xA4, 0x6C, 0xA6, 0x78,
        0x20, 0xC5, 0x00, 0xB1, 0xDF, 0x9F, 0x18, 0x9D, 0xEC, 0x5C, 0xFF, 0x6D, 0x85, 0x69, 0x63, 0x39,
        0x20, 0xDB, 0xD6, 0x61,
    };
    constexpr std::uint64_t kKey = 0x9BE348271C53F00DULL;
    const timespec now{1700000000, 123456789};

    xfer_ctrl x1, x2, x3;
    EXPECT_EQ(build(x1, now), known);
    EXPECT_EQ(x1.TK, kKey);
    EXPECT_EQ(build(x2, now), known) << "the same clock reading gives the same packet";
    // A reading one nanosecond later changes the seed, so both the packet and the key must differ.
    EXPECT_NE(build(x3, timespec{1700000000, 123456790}), known);
    EXPECT_NE(x3.TK, kKey);

    xfer_ctrl chip;
    EXPECT_EQ(verify_handshake_pkt(chip, known), 0);
    EXPECT_EQ(chip.TK, kKey);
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
    // W15 is the last body word, bytes 140 to 147 (20 + 15 × 8). Its bit 31 is bit 7 of byte 143
    // and its bit 63 is bit 7 of byte 147. W3 bit 9 is bit 1 of byte 45 (20 + 3 × 8 + 1). A header
    // change must give -1 silently, and a body change -2 with one debug line.
    for (const auto& c : cases) {
        Bytes pkt = good;
        if (c.xor_bit)
            pkt[c.offset] ^= c.xor_bit;
        else
            wire::put32(pkt, c.offset, c.word);
        // The receiver already holds another key, a send number of 5 and one handshake. Any change
        // a refused packet made to it would therefore show.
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
    // Length alone is enough to refuse: one byte short of 148, or no bytes at all, gives -1.
    xfer_ctrl chip;
    EXPECT_EQ(verify_handshake_pkt(chip, std::span(good).first(147)), -1);
    EXPECT_EQ(verify_handshake_pkt(chip, {}), -1);
    Bytes crc_set = good;
    wire::put32(crc_set, 12, 0xFFFFFFFF);
    EXPECT_EQ(verify_handshake_pkt(chip, crc_set), 0) << "_crc is not examined";
}

TEST(Handshake, MidTrafficHandshakeRestartsNumberingWithTheNewKey) {
    xfer_ctrl host, chip;
    // Handshake first, then three sealed packets from host to chip, which move both numbers past 1
    // before the second handshake.
    ASSERT_EQ(verify_handshake_pkt(chip, build(host, timespec{1, 1})), 0);
    for (int i = 0; i < 3; ++i) {
        Bytes plain = wire::packet(100, {}), cipher(20), back(20);
        // The capture swallows the sealing debug lines. It is taken before the ASSERTs so that a
        // failure report is not swallowed too.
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
    // The first sealed packet after the second handshake carries number 1 with the sealed flag
    // rather than 4. Numbering restarted under the new key.
    EXPECT_EQ(wire::get32(cipher, 0), 0x80000001U);
    EXPECT_EQ(unsealed, 21);
}

TEST(Handshake, WritesIntoACallerBuffer) {
    xfer_ctrl host;
    Bytes buf(148, 0xCC);
    std::uint8_t* p = buf.data();
    // A non-null pointer is taken as a caller buffer. The routine writes the packet into it and
    // leaves the pointer as it was, so nothing is freed here.
    EXPECT_EQ(generate_handshake_pkt(host, &p), 148);
    EXPECT_EQ(p, buf.data());
    xfer_ctrl chip;
    EXPECT_EQ(verify_handshake_pkt(chip, buf), 0);
    EXPECT_EQ(chip.TK, host.TK);
}

}  // namespace
}  // namespace velmorad

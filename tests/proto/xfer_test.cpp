/*
 * Tests the transfer layer against the independent models in wire.hpp. get_crc is the XOR check.
 * encrypt_xfer_packet numbers and seals a packet with the link's key, and decrypt_xfer_packet
 * unseals and checks it on a second link state. verify_recv_plainpkt sorts packets sent in clear,
 * and print_xfer_packet dumps a packet. A sealed packet carries its number with the top bit set in
 * clear and everything after it under the key stream; packets without that bit travel in clear and
 * take no number.
 */
#include "velmorad/proto/xfer.hpp"

#include <gtest/gtest.h>

#include "wire.hpp"

namespace velmorad {
namespace {

using wire::Bytes;

TEST(XferCheck, WorkedValuesAndAgreementWithWordByWordModel) {
    // Worked: 0x80000001 ^ 0x65 (code 101) = 0x80000064, the other header words being 0.
    Bytes header = wire::packet(0x80000001, 101, 0, 0, {}, 0);
    EXPECT_EQ(get_crc(header), 0x80000064U);
    Bytes two = wire::packet(0x80000001, 101, 0, 0, {0xAA, 0xBB}, 2);
    // Adding length 2, and payload AA BB as the low bytes 0xBBAA: 0x80000064 ^ 2 ^ 0xBBAA =
    // 0x8000BBCC.
    EXPECT_EQ(get_crc(two), 0x8000BBCCU);

    // Lengths 0 to 40 cover every count of trailing bytes. The check field is nonzero here and is
    // part of the XOR.
    for (std::size_t len = 0; len <= 40; ++len) {
        Bytes p = wire::packet(0x80000007, 0x1234, 0xF0F0, 0xDEAD, wire::pattern(len, std::uint8_t(len)), len);
        EXPECT_EQ(get_crc(p), wire::ref_crc(p)) << "len " << len;
    }
}

// Seals with the host's routine and unseals with a separate link state holding the same key, as the two ends
// of the link do.
TEST(XferSeal, RoundTripBetweenTwoLinkStatesMatchesTheWireModel) {
    xfer_ctrl host = wire::synced(), chip = wire::synced();
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 17; ++n) lengths.push_back(n);
    // One length past 65536 is added as well, so a length that does not fit in 16 bits is covered.
    lengths.push_back(65536 + 13);
    std::uint32_t seq = 1;
    for (std::size_t len : lengths) {
        SCOPED_TRACE(len);
        const Bytes payload = wire::pattern(len);
        Bytes plain = wire::packet(101, payload);
        Bytes cipher(plain.size());
        ASSERT_EQ(wire::captured([&] { return encrypt_xfer_packet(host, plain, cipher); }).first, std::int32_t(20 + len));

        // The wire carries the sealed number in clear and everything after it under the key stream.
        EXPECT_EQ(wire::get32(cipher, 0), 0x80000000U | seq);
        // The sender writes the flagged number and a check computed with the check field at 0.
        // XORing the whole packet, check included, therefore gives 0, as tested after unsealing.
        const Bytes expected_plain = wire::with_crc(wire::packet(0x80000000U | seq, 101, 0, 0, payload, len));
        EXPECT_EQ(plain, expected_plain) << "the sender's plain buffer gets _seq and _crc";
        EXPECT_EQ(cipher, wire::ref_seal(expected_plain, host.TK));

        Bytes back(cipher.size());
        ASSERT_EQ(decrypt_xfer_packet(chip, cipher, back), std::int32_t(20 + len));
        EXPECT_EQ(back, expected_plain);
        EXPECT_EQ(get_crc(back), 0U);
        ++seq;
        // Each sealed packet moves the sender's and the receiver's numbers forward by one.
        EXPECT_EQ(host.tx_seq, seq);
        EXPECT_EQ(chip.rx_seq, seq);
    }
}

// One packet worked out by hand from the check, the sequence rule and the key stream, as the chip's
// firmware computes them: number 7 under a transfer key whose low word carries into the high word when the
// number is added, and a 13-byte payload, so that three whole key words and five remaining bytes are used.
TEST(XferSeal, KnownAnswerPacket) {
    // Adding number 0x80000007 to this key gives 0x1122334500000007: the low word overflows and
    // carries 1 into the high word.
    constexpr std::uint64_t kTk = 0x1122334480000000ULL;
    const Bytes plain_on_the_sender = {
        0x07, 0x00, 0x00, 0x80, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x1D, 0x1E, 0x9F,
        0x0D, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
        0x1C,
    };
    // Bytes 0 to 3 stay in clear. The 29 bytes after them use three whole 8-byte key words and
    // five bytes of a fourth.
    const Bytes on_the_wire = {
        0x07, 0x00, 0x00, 0x80, 0xA5, 0xE0, 0x1C, 0x00, 0xE0, 0xA4, 0x1D, 0xBE, 0xB4, 0x41, 0x79, 0xE0,
        0x94, 0x1E, 0x55, 0x5C, 0x01, 0xC8, 0xA3, 0xED, 0x46, 0x8D, 0x9A, 0xED, 0x3E, 0x4C, 0xE6, 0x66,
        0x10,
    };
    xfer_ctrl host = wire::synced(kTk), chip = wire::synced(kTk);
    host.tx_seq = chip.rx_seq = 7;

    Bytes plain = wire::packet(66, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C});
    Bytes cipher(plain.size());
    auto [r, printed] = wire::captured([&] { return encrypt_xfer_packet(host, plain, cipher); });
    EXPECT_EQ(r, 33);
    EXPECT_EQ(cipher, on_the_wire);
    EXPECT_EQ(plain, plain_on_the_sender);
    // The check in the debug line equals bytes 12 to 15 of the plain buffer, read little-endian.
    EXPECT_TRUE(wire::is_dbg_line(printed, "数据生成密文数据 80000007 8 crc:0x9f1e1d48\n")) << printed;

    Bytes back(on_the_wire.size());
    EXPECT_EQ(decrypt_xfer_packet(chip, on_the_wire, back), 33);
    EXPECT_EQ(back, plain_on_the_sender);
    // One accepted packet moves the receiver's expected number from 7 to 8.
    EXPECT_EQ(chip.rx_seq, 8U);
}

TEST(XferSeal, LargestPayloadSealsAndOneMoreIsRefused) {
    xfer_ctrl host = wire::synced(), chip = wire::synced();
    Bytes plain = wire::packet(66, wire::pattern(XFER_MAX_LEN));
    Bytes cipher(plain.size()), back(plain.size());
    EXPECT_EQ(wire::captured([&] { return encrypt_xfer_packet(host, plain, cipher); }).first, std::int32_t(20 + XFER_MAX_LEN));
    EXPECT_EQ(decrypt_xfer_packet(chip, cipher, back), std::int32_t(20 + XFER_MAX_LEN));
    EXPECT_TRUE(std::equal(back.begin() + 20, back.end(), wire::pattern(XFER_MAX_LEN).begin()));

    Bytes over = wire::packet(66, wire::pattern(XFER_MAX_LEN + 1));
    Bytes over_out(over.size());
    // One byte more than XFER_MAX_LEN is refused before a number is taken, so tx_seq still counts
    // only the first packet.
    EXPECT_EQ(encrypt_xfer_packet(host, over, over_out), -1);
    EXPECT_EQ(host.tx_seq, 2U);
}

TEST(XferSeal, DebugLinesOfTheSender) {
    xfer_ctrl host = wire::synced();
    {
        // An empty sealed packet with code 101 has the check 0x80000064 worked out in the first
        // test.
        Bytes plain = wire::packet(101, {});
        Bytes cipher(20);
        auto [r, printed] = wire::captured([&] { return encrypt_xfer_packet(host, plain, cipher); });
        ASSERT_EQ(r, 20);
        EXPECT_TRUE(wire::is_dbg_line(printed, "数据生成密文数据 80000001 2 crc:0x80000064\n")) << printed;
    }
    {
        // Code 0 with XFER_CSW_CRC goes out in clear. The flag is cleared from the number, and the
        // check is filled in so the packet XORs to 0. The output equals the updated plain buffer.
        Bytes plain = wire::packet(0, {1, 2, 3}, XFER_CSW_CRC);
        wire::put32(plain, 0, 0x80000005);  // a plain packet leaves the wire with the flag cleared
        Bytes cipher(plain.size());
        auto [r, printed] = wire::captured([&] { return encrypt_xfer_packet(host, plain, cipher); });
        ASSERT_EQ(r, 23);
        EXPECT_EQ(wire::get32(cipher, 0), 5U);
        EXPECT_EQ(get_crc(cipher), 0U);
        EXPECT_EQ(cipher, plain);
        const std::string crc = wire::hex(wire::get32(cipher, 12));
        EXPECT_TRUE(wire::is_dbg_line(printed, "数据生成明文的标志位和CRC 【1】" + crc + "\n")) << printed;
    }
    {
        // Code 5000 with csw 0 is also sent in clear, and whatever the check field held is
        // replaced by 0.
        Bytes plain = wire::packet(5000, {9}, 0);
        wire::put32(plain, 12, 0xFFFF);
        Bytes cipher(plain.size());
        auto [r, printed] = wire::captured([&] { return encrypt_xfer_packet(host, plain, cipher); });
        ASSERT_EQ(r, 21);
        EXPECT_EQ(wire::get32(cipher, 12), 0U);
        EXPECT_TRUE(wire::is_dbg_line(printed, "数据生成明文的没有标志位和CRC\n")) << printed;
    }
    EXPECT_EQ(host.tx_seq, 2U) << "plain packets take no number";
}

TEST(XferSeal, SenderRefusals) {
    xfer_ctrl fresh;
    xfer_ctrl host = wire::synced();
    Bytes plain = wire::packet(101, {1, 2, 3});
    Bytes cipher(plain.size());
    Bytes small(plain.size() - 1);
    // Only the header is built; its len field alone, one above the maximum, must be enough to
    // refuse the packet.
    Bytes too_long = wire::packet(0, 101, 0, 0, {}, XFER_MAX_LEN + 1);
    Bytes too_long_out(20);
    struct Case {
        const char* name;
        xfer_ctrl* x;
        std::span<std::uint8_t> in, out;
        std::int32_t want;
    } cases[] = {
        {"no plain buffer", &host, {}, cipher, -1},
        {"no output buffer", &host, plain, {}, -1},
        {"output smaller than the packet", &host, plain, small, -1},
        {"plain shorter than its len", &host, std::span(plain).first(21), cipher, -1},
        {"len above the maximum", &host, too_long, too_long_out, -1},
        {"no handshake yet", &fresh, plain, cipher, -5},
    };
    // Every refusal is silent and leaves tx_seq as it was. A link without a handshake gives -5
    // rather than -1.
    for (auto& c : cases) {
        const xfer_ctrl before = *c.x;
        auto [r, printed] = wire::captured([&] { return encrypt_xfer_packet(*c.x, c.in, c.out); });
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_EQ(printed, "") << c.name;
        EXPECT_EQ(c.x->tx_seq, before.tx_seq) << c.name << ": a refused packet takes no number";
    }
}

TEST(XferSeal, SequenceWrapsFrom7FFFFFFFToOne) {
    xfer_ctrl host = wire::synced(), chip = wire::synced();
    host.tx_seq = chip.rx_seq = 0x7FFFFFFF;
    // Number 0x7FFFFFFF is sent as 0xFFFFFFFF, and the next number is 1, never 0. Both counters
    // then stand at 2.
    for (std::uint32_t want : {0xFFFFFFFFU, 0x80000001U}) {
        Bytes plain = wire::packet(100, {7});
        Bytes cipher(plain.size()), back(plain.size());
        ASSERT_EQ(wire::captured([&] { return encrypt_xfer_packet(host, plain, cipher); }).first, 21);
        EXPECT_EQ(wire::get32(cipher, 0), want);
        EXPECT_EQ(decrypt_xfer_packet(chip, cipher, back), 21);
    }
    EXPECT_EQ(host.tx_seq, 2U);
    EXPECT_EQ(chip.rx_seq, 2U);
}

// Sealed replies crafted with the wire model, so that any header value can be put under the key stream.
struct SealedReply {
    // The defaults make a good first reply: number 1 with the flag, code 101, four zero payload
    // bytes and a correct check.
    std::uint32_t seq = 0x80000001;
    std::uint32_t len_field = 4;
    Bytes payload{0, 0, 0, 0};
    // When false, the check field holds 0x1234 and is not recomputed, so the receiver's check
    // fails.
    bool good_crc = true;
    std::size_t extra = 0;  // bytes received after the packet

    Bytes wire_bytes(std::uint64_t tk) const {
        Bytes p = wire::packet(seq, 101, 0, good_crc ? 0 : 0x1234, payload, len_field);
        if (good_crc) p = wire::with_crc(p);
        Bytes sealed = wire::ref_seal(p, tk);
        sealed.resize(sealed.size() + extra, 0xEE);
        return sealed;
    }
};

TEST(XferUnseal, AcceptsPacketsWithinTheReceivedBytesOnly) {
    xfer_ctrl chip = wire::synced();
    SealedReply r;
    r.payload = wire::pattern(9);
    r.len_field = 9;
    r.extra = 5;
    const Bytes rx = r.wire_bytes(chip.TK);
    Bytes back(rx.size());
    // The return is 20 + len = 29, not the 34 bytes received; only the packet's own bytes are
    // unsealed.
    EXPECT_EQ(decrypt_xfer_packet(chip, rx, back), 29) << "bytes after the packet are ignored";
    EXPECT_EQ(wire::get32(back, 0), 0x80000001U);
    EXPECT_TRUE(std::equal(r.payload.begin(), r.payload.end(), back.begin() + 20));

    // The plain buffer is one byte shorter than the bytes received, even though the 29-byte packet
    // would fit in it.
    auto [refused, printed] = wire::captured([&] { return decrypt_xfer_packet(chip, rx, std::span(back).first(rx.size() - 1)); });
    EXPECT_EQ(refused, -1) << "a plain buffer smaller than the bytes received is refused";
    EXPECT_EQ(printed, "");
}

TEST(XferUnseal, RefusalsCodesAndDebugLines) {
    const std::uint64_t tk = wire::synced().TK;
    struct Case {
        const char* name;
        xfer_ctrl x;
        Bytes rx;
        std::int32_t want;
        std::string line;  // empty: nothing printed
    };
    SealedReply wrong_seq;
    wrong_seq.seq = 0x80000002;
    SealedReply len_beyond;
    len_beyond.len_field = 5;
    SealedReply len_over;
    len_over.len_field = XFER_MAX_LEN + 1;
    SealedReply bad_crc;
    bad_crc.good_crc = false;
    // This is the check the receiver computes for that reply: the unsealed packet XORed whole,
    // with 0x1234 in its check field. The debug line prints it beside the stored 1234.
    const std::uint32_t bad_check = [&] {
        Bytes p = wire::packet(0x80000001, 101, 0, 0x1234, {0, 0, 0, 0}, 4);
        return wire::ref_crc(p);
    }();
    char crc_line[64];
    std::snprintf(crc_line, sizeof crc_line, "Error crc %x:1234 !\n\n", bad_check);

    // A clear packet that has XFER_CSW_CRC set and a check of 0x55 that does not match.
    Bytes plain_crc = wire::packet(1, {1, 2, 3}, XFER_CSW_CRC);
    wire::put32(plain_crc, 12, 0x55);
    char plain_crc_line[64];
    std::snprintf(plain_crc_line, sizeof plain_crc_line, "Error crc 【1】 %x:55!!!\n\n", wire::ref_crc(plain_crc));

    // Sealed replies give -5 before any handshake, -1 for a wrong number or check, and -2 for a
    // bad len. Clear packets are refused with -1.
    Case cases[] = {
        {"19 bytes", wire::synced(), Bytes(19), -1, ""},
        {"sealed before any handshake", xfer_ctrl{}, SealedReply{}.wire_bytes(tk), -5, "Error sync_count !!!\n\n"},
        {"sealed with the wrong number", wire::synced(), wrong_seq.wire_bytes(tk), -1, "Error seq 80000002:1 !!!\n\n"},
        {"sealed len beyond the bytes received", wire::synced(), len_beyond.wire_bytes(tk), -2, "Error len 5 !\n\n"},
        {"sealed len above the maximum", wire::synced(), len_over.wire_bytes(tk), -2, "Error len 400001 !\n\n"},
        {"sealed with a bad check", wire::synced(), bad_crc.wire_bytes(tk), -1, crc_line},
        {"plain len beyond the bytes received", wire::synced(), wire::packet(0, 1, 0, 0, {1}, 2), -1, ""},
        {"plain len above the maximum", wire::synced(), wire::packet(0, 1, 0, 0, {}, XFER_MAX_LEN + 1), -1, ""},
        {"plain code 0 without the plain flag", wire::synced(), wire::packet(0, {1}), -1, ""},
        {"plain code 101", wire::synced(), wire::packet(101, {1}, XFER_CSW_CRC), -1, ""},
        {"plain with a bad check", wire::synced(), plain_crc, -1, plain_crc_line},
    };
    for (auto& c : cases) {
        const xfer_ctrl before = c.x;
        Bytes back(c.rx.size());
        auto [r, printed] = wire::captured([&] { return decrypt_xfer_packet(c.x, c.rx, back); });
        EXPECT_EQ(r, c.want) << c.name;
        if (c.line.empty())
            EXPECT_EQ(printed, "") << c.name;
        else
            EXPECT_TRUE(wire::is_dbg_line(printed, c.line)) << c.name << ": " << printed;
        // No refusal may move the expected number.
        EXPECT_EQ(c.x.rx_seq, before.rx_seq) << c.name;
    }
}

TEST(XferUnseal, PlainPacketsThatPass) {
    Bytes bad_crc_no_flag = wire::packet(1, {1, 2});
    wire::put32(bad_crc_no_flag, 12, 0xBADBAD);
    Bytes good_crc = wire::with_crc(wire::packet(7000, {1, 2, 3, 4, 5}, XFER_CSW_CRC | 0x80));
    struct Case {
        const char* name;
        Bytes rx;
    } cases[] = {
        {"handshake code with any csw", wire::packet(1, {1}, 0xFFFFFFEE)},
        {"code 5000", wire::packet(5000, {})},
        {"code 0 with the plain flag", wire::packet(0, {3}, XFER_CSW_PLAIN)},
        {"code 2 with the plain flag", wire::packet(2, {3}, XFER_CSW_PLAIN)},
        {"no check flag, garbage in _crc", bad_crc_no_flag},
        {"check flag and a good check", good_crc},
    };
    // A spare byte is appended to each packet, so the return must be the packet length, not the
    // received length.
    for (auto& c : cases) {
        xfer_ctrl x;  // plain packets need no handshake
        Bytes rx = c.rx;
        rx.push_back(0x99);
        Bytes back(rx.size());
        EXPECT_EQ(decrypt_xfer_packet(x, rx, back), std::int32_t(c.rx.size())) << c.name;
        EXPECT_TRUE(std::equal(c.rx.begin(), c.rx.end(), back.begin())) << c.name;
        // Clear packets are accepted on a link with no handshake and take no number.
        EXPECT_EQ(x.rx_seq, 0U) << c.name;
    }
}

TEST(XferUnseal, FailedCheckKeepsTheExpectedNumber) {
    xfer_ctrl chip = wire::synced();
    SealedReply bad;
    bad.good_crc = false;
    Bytes rx = bad.wire_bytes(chip.TK), back(rx.size());
    // A reply whose check fails is refused and rx_seq stays at 1, so a resent reply under number 1
    // is still accepted.
    EXPECT_EQ(wire::captured([&] { return decrypt_xfer_packet(chip, rx, back); }).first, -1);
    EXPECT_EQ(chip.rx_seq, 1U);
    rx = SealedReply{}.wire_bytes(chip.TK);
    EXPECT_EQ(decrypt_xfer_packet(chip, rx, back), 24) << "the next reply is expected under the same number";
    EXPECT_EQ(chip.rx_seq, 2U);
}

TEST(XferVerifyPlain, AcceptanceTable) {
    Bytes crc_bad = wire::packet(1, {1}, XFER_CSW_CRC);
    wire::put32(crc_bad, 12, 1);
    struct Case {
        const char* name;
        Bytes rx;
        std::int32_t want;
        bool line;
    } cases[] = {
        {"sealed", wire::packet(0x80000001, 101, 0, 0, {}, 0), 0, false},
        {"short", Bytes(19), -1, false},
        {"len beyond", wire::packet(0, 1, 0, 0, {}, 1), -1, true},
        {"len above the maximum", wire::packet(0, 1, 0, 0, {}, XFER_MAX_LEN + 1), -1, true},
        {"code 0 even with the plain flag", wire::packet(0, {}, XFER_CSW_PLAIN), -1, true},
        {"code 4999", wire::packet(4999, {}), -1, true},
        {"bad check", crc_bad, -1, false},
        {"handshake code", wire::packet(1, {1, 2}), 1, false},
        {"code 5000 with a good check", wire::with_crc(wire::packet(5000, {1, 2, 3}, XFER_CSW_CRC)), 1, false},
    };
    // Return 0 marks a sealed packet, 1 an acceptable clear packet and -1 a refusal. Code 4999 is
    // refused while 5000 passes. A short packet and a bad check are refused without the debug
    // line.
    for (auto& c : cases) {
        auto [r, printed] = wire::captured([&] { return verify_recv_plainpkt(c.rx); });
        EXPECT_EQ(r, c.want) << c.name;
        if (c.line)
            EXPECT_TRUE(wire::is_dbg_line(printed, "Errorrrr !!!\n\n")) << c.name << ": " << printed;
        else
            EXPECT_EQ(printed, "") << c.name;
    }
}

// Returns what print_xfer_packet writes to standard output for one title and packet.
std::string dump(const char* title, const Bytes& pkt) {
    wire::StdoutCapture out;
    print_xfer_packet(title, pkt);
    return out.take();
}

TEST(XferPrint, Layouts) {
    // Without a title there is no heading. Nonzero values print in hex with 0x, zero as plain 0,
    // and an empty payload as None.
    EXPECT_EQ(dump(nullptr, wire::packet(0x80000001, 0x65, 0, 0x10, {}, 0)),
              "seq: 0x80000001, cmd: 0x65, csw: 0, crc: 0x10, len: 0\ndata: None\n");
    // With a title, a TPCM-Packet/ heading comes first. Payload bytes print as two-digit hex, with
    // an extra space after every eighth byte.
    EXPECT_EQ(dump("rx", wire::packet(0, 1, 0, 0, wire::pattern(9, 0), 9)),
              "TPCM-Packet/rx:\nseq: 0, cmd: 0x1, csw: 0, crc: 0, len: 0x9\n"
              "data:\n 00 07 0e 15 1c 23 2a 31  38 \n");
    // A len above the maximum is printed, but the payload is not.
    EXPECT_EQ(dump(nullptr, wire::packet(0, 1, 0, 0, {}, XFER_MAX_LEN + 1)),
              "seq: 0, cmd: 0x1, csw: 0, crc: 0, len: 0x400001\ndata:Bad packet !\n");

    // Of 5000 payload bytes only 4096 are printed, as 128 rows of 32 with a gap every 8 bytes,
    // followed by OMIT.
    const std::string big = dump(nullptr, wire::packet(0, 1, 0, 0, Bytes(5000, 0xAB), 5000));
    const std::string row = "\n" + [] {
        std::string r;
        for (int i = 0; i < 32; ++i) r += (i % 8 == 0 && i > 0 ? "  ab" : " ab");
        return r;
    }();
    std::string want = "seq: 0, cmd: 0x1, csw: 0, crc: 0, len: 0x1388\ndata:";
    for (int i = 0; i < 4096 / 32; ++i) want += row;
    want += " OMIT!...\n";
    EXPECT_EQ(big, want);
}

TEST(XferSecrecy, NoDebugLineShowsTheKey) {
    // Each half of the key is searched for as lowercase hex, the form the debug lines use for
    // numbers.
    const std::uint64_t tk = 0xA1B2C3D4E5F60718ULL;
    xfer_ctrl host = wire::synced(tk), chip = wire::synced(tk);
    wire::StdoutCapture out;
    for (int i = 0; i < 3; ++i) {
        Bytes plain = wire::packet(101, wire::pattern(40)), cipher(60), back(60);
        encrypt_xfer_packet(host, plain, cipher);
        Bytes tampered = cipher;
        // A flipped payload byte makes the receiver fail its check and print an error line. The
        // genuine packet is then accepted under the same number.
        tampered[30] ^= 1;
        decrypt_xfer_packet(chip, tampered, back);
        decrypt_xfer_packet(chip, cipher, back);
    }
    const std::string printed = out.take();
    char lo[16], hi[16];
    std::snprintf(lo, sizeof lo, "%x", std::uint32_t(tk));
    std::snprintf(hi, sizeof hi, "%x", std::uint32_t(tk >> 32));
    EXPECT_EQ(printed.find(lo), std::string::npos);
    EXPECT_EQ(printed.find(hi), std::string::npos);
    // Proves the error path really printed, so the search above covered its output.
    EXPECT_NE(printed.find("Error crc"), std::string::npos);
}

}  // namespace
}  // namespace velmorad

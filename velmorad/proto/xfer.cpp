#include "velmorad/proto/xfer.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "velmorad/proto/debug_line.hpp"

namespace velmorad {
namespace {

bool is_plain_cmd(std::uint32_t cmd) { return cmd <= XFER_HANDSHAKE_CMD || cmd >= XFER_PLAIN_CMD_MIN; }

std::uint32_t fold(std::uint64_t acc) { return std::uint32_t(acc) ^ std::uint32_t(acc >> 32); }

// A 64-bit lane vector; on a target without 256-bit registers the compiler splits it into smaller ones.
using u64x4 = std::uint64_t __attribute__((vector_size(32)));

// XORs the whole 64-bit words of the payload with the key stream from k on, eight words a step, and folds
// the plain words into acc. Returns the number of words done; k leaves at the key after them. Each lane's key
// is an offset from the step's first key, so no word waits on the one before it.
template <bool Seal>
[[gnu::always_inline]] inline std::size_t stream_words_wide(const std::uint8_t* src, std::uint8_t* dst,
                                        std::size_t words, std::uint64_t& k, std::uint64_t& acc) {
    if constexpr (std::endian::native != std::endian::little) return 0;
    constexpr std::uint64_t S = XFER_KEY_STEP;
    u64x4 k0 = {k, k + S, k + 2 * S, k + 3 * S};
    u64x4 k1 = k0 + 4 * S;
    const u64x4 step = {8 * S, 8 * S, 8 * S, 8 * S};
    u64x4 a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= words; i += 8) {
        u64x4 v0, v1;
        std::memcpy(&v0, src + 8 * i, sizeof v0);
        std::memcpy(&v1, src + 8 * i + 32, sizeof v1);
        const u64x4 o0 = v0 ^ k0, o1 = v1 ^ k1;
        if constexpr (Seal) {
            a0 ^= v0, a1 ^= v1;
        } else {
            a0 ^= o0, a1 ^= o1;
        }
        std::memcpy(dst + 8 * i, &o0, sizeof o0);
        std::memcpy(dst + 8 * i + 32, &o1, sizeof o1);
        k0 += step, k1 += step;
    }
    const u64x4 a = a0 ^ a1;
    acc ^= a[0] ^ a[1] ^ a[2] ^ a[3];
    k = k0[0];
    return i;
}

// Built for AVX2 as well as the baseline, picked when the program loads. The ThreadSanitizer runtime is not
// up yet when that choice runs, so ThreadSanitizer builds keep the baseline alone.
#if defined(__SANITIZE_THREAD__)
#define VELMORAD_WORD_CLONES
#else
#define VELMORAD_WORD_CLONES __attribute__((target_clones("avx2", "default")))
#endif
VELMORAD_WORD_CLONES std::size_t seal_words(const std::uint8_t* src, std::uint8_t* dst,
                                        std::size_t words, std::uint64_t& k,
                                        std::uint64_t& acc) {
    return stream_words_wide<true>(src, dst, words, k, acc);
}
VELMORAD_WORD_CLONES std::size_t unseal_words(const std::uint8_t* src, std::uint8_t* dst,
                                        std::size_t words, std::uint64_t& k,
                                        std::uint64_t& acc) {
    return stream_words_wide<false>(src, dst, words, k, acc);
}

// XORs the payload (len bytes, starting at packet offset 20) with the key stream from k on, and returns the
// XOR-32 check of the plain payload bytes. Seal: src is plain. Unseal: dst becomes plain. The payload starts
// 4-aligned relative to the packet, so each 64-bit word is two packet words and trailing bytes fold into the
// check's low bytes by position modulo 4. src may equal dst.
template <bool Seal>
std::uint32_t stream_payload(const std::uint8_t* src, std::uint8_t* dst, std::size_t len, std::uint64_t& k) {
    const std::size_t words = len / 8;
    std::uint64_t acc = 0;
    std::size_t i = 0;
    if (words >= 8) i = Seal ? seal_words(src, dst, words, k, acc) : unseal_words(src, dst, words, k, acc);
    for (; i < words; ++i) {
        const std::uint64_t v = load_le64(src + 8 * i);
        const std::uint64_t o = v ^ k;
        acc ^= Seal ? v : o;
        store_le64(dst + 8 * i, o);
        k = next_ek(k);
    }
    std::uint32_t crc = fold(acc);
    const std::size_t base = 8 * words;
    for (std::size_t j = 0; j < len % 8; ++j) {
        const std::uint8_t in = src[base + j];
        const std::uint8_t out = in ^ std::uint8_t(k >> (8 * j));
        dst[base + j] = out;
        crc ^= std::uint32_t(Seal ? in : out) << (8 * (j % 4));
    }
    return crc;
}

std::uint32_t header_crc(const std::uint8_t* p) {
    return load_le32(p) ^ load_le32(p + 4) ^ load_le32(p + 8) ^ load_le32(p + 12) ^ load_le32(p + 16);
}

}  // namespace

std::uint32_t get_crc(std::span<const std::uint8_t> pkt) {
    const std::uint8_t* p = pkt.data();
    const std::size_t n = pkt.size();
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) acc ^= load_le64(p + i);
    std::uint32_t c = fold(acc);
    for (std::size_t j = 0; i + j < n; ++j) c ^= std::uint32_t(p[i + j]) << (8 * (j % 4));
    return c;
}

std::int32_t encrypt_xfer_packet(xfer_ctrl& x, std::span<std::uint8_t> plain_pkt, std::span<std::uint8_t> cipher_txpkt) {
    if (plain_pkt.data() == nullptr || cipher_txpkt.data() == nullptr || plain_pkt.size() < XFER_HDR_LEN) return -1;
    std::uint8_t* p = plain_pkt.data();
    std::uint8_t* c = cipher_txpkt.data();
    const std::uint32_t len = load_le32(p + XFER_OFF_LEN);
    if (len > XFER_MAX_LEN) return -1;
    const std::size_t n = XFER_HDR_LEN + len;
    if (plain_pkt.size() < n || cipher_txpkt.size() < n) return -1;
    const std::uint32_t cmd = load_le32(p + XFER_OFF_CMD);
    const std::uint32_t csw = load_le32(p + XFER_OFF_CSW);

    if (is_plain_cmd(cmd)) {
        store_le32(p + XFER_OFF_SEQ, load_le32(p + XFER_OFF_SEQ) & ~XFER_SEQ_SEALED);
        store_le32(p + XFER_OFF_CRC, 0);
        if (csw & XFER_CSW_CRC) {
            const std::uint32_t crc = get_crc({p, n});
            store_le32(p + XFER_OFF_CRC, crc);
            XFER_DBG("数据生成明文的标志位和CRC 【%x】%x\n", csw, crc);
        } else {
            XFER_DBG("数据生成明文的没有标志位和CRC\n");
        }
        std::memmove(c, p, n);
        return static_cast<std::int32_t>(n);
    }

    if (x.sync_count == 0) return -5;
    const std::uint32_t seq = update_txseq(x);
    store_le32(p + XFER_OFF_SEQ, seq);
    store_le32(p + XFER_OFF_CRC, 0);
    const std::uint64_t k0 = init_ek(seq, x.TK);
    // The payload is sealed first so that its check comes out of the same pass; the header, which carries
    // the check, is sealed last.
    std::uint64_t k = k0 + 2 * XFER_KEY_STEP;
    std::uint32_t crc = stream_payload<true>(p + XFER_HDR_LEN, c + XFER_HDR_LEN, len, k);
    crc ^= header_crc(p);
    store_le32(p + XFER_OFF_CRC, crc);
    const std::uint64_t h0 = load_le64(p + 4), h1 = load_le64(p + 12);
    store_le32(c + XFER_OFF_SEQ, seq);
    store_le64(c + 4, h0 ^ k0);
    store_le64(c + 12, h1 ^ next_ek(k0));
    XFER_DBG("数据生成密文数据 %x %x crc:0x%x\n", seq, x.tx_seq, crc);
    return static_cast<std::int32_t>(n);
}

std::int32_t decrypt_xfer_packet(xfer_ctrl& x, std::span<const std::uint8_t> cipher_rxpkt, std::span<std::uint8_t> plain_pkt) {
    if (cipher_rxpkt.data() == nullptr || plain_pkt.data() == nullptr || cipher_rxpkt.size() < XFER_HDR_LEN ||
        plain_pkt.size() < cipher_rxpkt.size())
        return -1;
    const std::uint8_t* c = cipher_rxpkt.data();
    std::uint8_t* p = plain_pkt.data();
    const std::size_t rxlen = cipher_rxpkt.size();
    const std::uint32_t seq = load_le32(c + XFER_OFF_SEQ);

    if (!(seq & XFER_SEQ_SEALED)) {
        const std::uint32_t len = load_le32(c + XFER_OFF_LEN);
        if (len > XFER_MAX_LEN || XFER_HDR_LEN + len > rxlen) return -1;
        const std::size_t n = XFER_HDR_LEN + len;
        const std::uint32_t cmd = load_le32(c + XFER_OFF_CMD);
        const std::uint32_t csw = load_le32(c + XFER_OFF_CSW);
        if (cmd < XFER_PLAIN_CMD_MIN && cmd != XFER_HANDSHAKE_CMD && !(csw & XFER_CSW_PLAIN)) return -1;
        if (csw & XFER_CSW_CRC) {
            const std::uint32_t crc = get_crc({c, n});
            if (crc != 0) {
                XFER_DBG("Error crc 【%x】 %x:%x!!!\n\n", csw, crc, load_le32(c + XFER_OFF_CRC));
                return -1;
            }
        }
        std::memmove(p, c, n);
        return static_cast<std::int32_t>(n);
    }

    if (x.sync_count == 0) {
        XFER_DBG("Error sync_count !!!\n\n");
        return -5;
    }
    if ((seq & ~XFER_SEQ_SEALED) != x.rx_seq) {
        XFER_DBG("Error seq %x:%x !!!\n\n", seq, x.rx_seq);
        return -1;
    }
    const std::uint64_t k0 = init_ek(seq, x.TK);
    const std::uint64_t h0 = load_le64(c + 4) ^ k0, h1 = load_le64(c + 12) ^ next_ek(k0);
    store_le64(p + 4, h0);
    store_le64(p + 12, h1);
    const std::uint32_t len = load_le32(p + XFER_OFF_LEN);
    if (len > XFER_MAX_LEN || XFER_HDR_LEN + len > rxlen) {
        XFER_DBG("Error len %x !\n\n", len);
        return -2;
    }
    const std::size_t n = XFER_HDR_LEN + len;
    store_le32(p + XFER_OFF_SEQ, seq);
    std::uint64_t k = k0 + 2 * XFER_KEY_STEP;
    const std::uint32_t crc = stream_payload<false>(c + XFER_HDR_LEN, p + XFER_HDR_LEN, len, k) ^ header_crc(p);
    if (crc != 0) {
        XFER_DBG("Error crc %x:%x !\n\n", crc, load_le32(p + XFER_OFF_CRC));
        return -1;
    }
    update_rxseq(x);
    return static_cast<std::int32_t>(n);
}

std::int32_t verify_recv_plainpkt(std::span<const std::uint8_t> rxpkt) {
    if (rxpkt.data() == nullptr || rxpkt.size() < XFER_HDR_LEN) return -1;
    const std::uint8_t* p = rxpkt.data();
    if (load_le32(p + XFER_OFF_SEQ) & XFER_SEQ_SEALED) return 0;
    const std::uint32_t len = load_le32(p + XFER_OFF_LEN);
    if (len > XFER_MAX_LEN || XFER_HDR_LEN + len > rxpkt.size()) {
        XFER_DBG("Errorrrr !!!\n\n");
        return -1;
    }
    const std::uint32_t cmd = load_le32(p + XFER_OFF_CMD);
    if (cmd != XFER_HANDSHAKE_CMD && cmd < XFER_PLAIN_CMD_MIN) {
        XFER_DBG("Errorrrr !!!\n\n");
        return -1;
    }
    if ((load_le32(p + XFER_OFF_CSW) & XFER_CSW_CRC) && get_crc(rxpkt.first(XFER_HDR_LEN + len)) != 0) return -1;
    return 1;
}

void print_xfer_packet(const char* title, std::span<const std::uint8_t> pkt) {
    if (pkt.data() == nullptr || pkt.size() < XFER_HDR_LEN) return;
    const std::uint8_t* p = pkt.data();
    const std::uint32_t len = load_le32(p + XFER_OFF_LEN);
    // The whole dump is handed over in one piece, so that no other line comes out inside it.
    std::string dump;
    char part[128];
    const auto add = [&](int n) {
        dump.append(part, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof part) - 1)));
    };
    if (title != nullptr) {
        dump.append("TPCM-Packet/").append(title).append(":\n");
    }
    add(std::snprintf(part, sizeof part, "seq: %#x, cmd: %#x, csw: %#x, crc: %#x, len: %#x\ndata:",
                      load_le32(p + XFER_OFF_SEQ), load_le32(p + XFER_OFF_CMD), load_le32(p + XFER_OFF_CSW),
                      load_le32(p + XFER_OFF_CRC), len));
    if (len > XFER_MAX_LEN) {
        dump.append("Bad packet !\n");
        return debug_write(dump);
    }
    constexpr std::size_t shown_max = 4096;
    const std::size_t shown = std::min({std::size_t(len), shown_max, pkt.size() - XFER_HDR_LEN});
    for (std::size_t i = 0; i < shown; ++i) {
        if (i % 32 == 0)
            dump.push_back('\n');
        else if (i % 8 == 0)
            dump.push_back(' ');
        add(std::snprintf(part, sizeof part, " %02x", p[XFER_HDR_LEN + i]));
    }
    dump.append(" ").append(len == 0 ? "None" : len > shown_max ? "OMIT!..." : "").append("\n");
    debug_write(dump);
}

std::int32_t encrypt_xfer_packet(std::span<std::uint8_t> plain_pkt, std::span<std::uint8_t> cipher_txpkt) {
    return encrypt_xfer_packet(g_xfer, plain_pkt, cipher_txpkt);
}

std::int32_t decrypt_xfer_packet(std::span<const std::uint8_t> cipher_rxpkt, std::span<std::uint8_t> plain_pkt) {
    return decrypt_xfer_packet(g_xfer, cipher_rxpkt, plain_pkt);
}

}  // namespace velmorad

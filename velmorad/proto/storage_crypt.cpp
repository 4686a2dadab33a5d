/*
 * Scrambles and unscrambles fixed-size log records in place, one record at a time through
 * morvik_encrypt_data and morvik_decrypt_data, which the chunk routines call for each of nmemb
 * consecutive records. A record's plain check word both seeds its key stream and lets decryption
 * confirm the result, so encryption must compute and store it before any byte is XORed.
 */
#include "velmorad/proto/storage_crypt.hpp"

#include <climits>
#include <cstddef>

#include "velmorad/proto/debug_line.hpp"
#include "velmorad/proto/protocol_constants.hpp"
#include "velmorad/proto/xfer_packet.hpp"

namespace velmorad {
namespace {

constexpr std::size_t CHECK_LEN = 4;

// A record too small to hold its check word, or too large for the signed result, is refused.
bool usable(std::span<std::uint8_t> rec) {
    return rec.data() != nullptr && rec.size() >= CHECK_LEN && rec.size() <= std::size_t(INT32_MAX);
}

}  // namespace

std::int32_t morvik_encrypt_data(std::span<std::uint8_t> in_out) {
    if (!usable(in_out)) return -1;
    std::uint8_t* p = in_out.data();
    const std::size_t len = in_out.size();
    // Bytes after the check split into whole words and len % 4 trailing bytes; since the check is
    // 4 bytes, (len - 4) % 4 equals len % 4, e.g. len 11 gives one word at bytes 4-7 and a tail at
    // bytes 8-10.
    const std::size_t words = (len - CHECK_LEN) / 4;
    std::uint8_t* tail = p + CHECK_LEN + 4 * words;
    const std::size_t t = len % 4;

    std::uint32_t c = 0;
    for (std::size_t i = 0; i < words; ++i) c ^= load_le32(p + CHECK_LEN + 4 * i);
    for (std::size_t j = 0; j < t; ++j) c ^= std::uint32_t(tail[j]) << (8 * j);
    store_le32(p, c);

    // The check stays unscrambled in bytes 0-3, so decryption can rebuild the same first key from
    // it.
    std::uint32_t k = get_rand(c + STORAGE_KEY_STEP);
    for (std::size_t i = 0; i < words; ++i, k += STORAGE_KEY_STEP) {
        std::uint8_t* w = p + CHECK_LEN + 4 * i;
        store_le32(w, load_le32(w) ^ k);
    }
    for (std::size_t j = 0; j < t; ++j) tail[j] ^= std::uint8_t(k >> (8 * j));
    return static_cast<std::int32_t>(len);
}

std::int32_t morvik_decrypt_data(std::span<std::uint8_t> in_out) {
    if (!usable(in_out)) return -1;
    std::uint8_t* p = in_out.data();
    const std::size_t len = in_out.size();
    const std::size_t words = (len - CHECK_LEN) / 4;
    std::uint8_t* tail = p + CHECK_LEN + 4 * words;
    const std::size_t t = len % 4;

    // Starting from the stored check and folding in every recovered plain word makes c zero
    // exactly when the stored check matches.
    std::uint32_t c = load_le32(p);
    std::uint32_t k = get_rand(c + STORAGE_KEY_STEP);
    for (std::size_t i = 0; i < words; ++i, k += STORAGE_KEY_STEP) {
        std::uint8_t* w = p + CHECK_LEN + 4 * i;
        const std::uint32_t plain = load_le32(w) ^ k;
        store_le32(w, plain);
        c ^= plain;
    }
    for (std::size_t j = 0; j < t; ++j) {
        tail[j] ^= std::uint8_t(k >> (8 * j));
        c ^= std::uint32_t(tail[j]) << (8 * j);
    }
    return c == 0 ? static_cast<std::int32_t>(len) : -1;
}

std::int32_t decrypt_storage_chunk(std::span<std::uint8_t> data, std::uint32_t size, std::uint32_t nmemb) {
    if (nmemb == 0) return 0;
    // The 64-bit product keeps size * nmemb from wrapping before it is compared with the span.
    if (data.data() == nullptr || std::uint64_t(size) * nmemb > data.size()) return -1;
    for (std::uint32_t i = 0; i < nmemb; ++i) {
        const std::int32_t r = morvik_decrypt_data(data.subspan(std::size_t(i) * size, size));
        if (r < 0) {
            debug_write("Error: decrypt failure !!\n");
            return r;
        }
    }
    return static_cast<std::int32_t>(size * nmemb);
}

std::int32_t encrypt_storage_chunk(std::span<std::uint8_t> data, std::uint32_t size, std::uint32_t nmemb) {
    if (nmemb == 0) return 0;
    if (data.data() == nullptr || std::uint64_t(size) * nmemb > data.size()) return -1;
    for (std::uint32_t i = 0; i < nmemb; ++i) morvik_encrypt_data(data.subspan(std::size_t(i) * size, size));
    return static_cast<std::int32_t>(size * nmemb);
}

}  // namespace velmorad

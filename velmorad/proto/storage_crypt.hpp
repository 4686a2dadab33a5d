#pragma once
// The record scrambler of the chip's measurement log. A record of len >= 4 bytes holds in bytes 0-3 a check
// word over bytes 4..len-1 (their XOR-32 check), and those bytes XORed with a 32-bit key stream:
// k1 = xorshift32(check + STORAGE_KEY_STEP), k(i+1) = k(i) + STORAGE_KEY_STEP; whole words take k1, k2, ...,
// trailing bytes take the bytes of the key after the last whole word.
//
// Records are changed in place; nothing is allocated and no pointer is kept. A span without data, or one
// smaller than size * nmemb, is refused with -1 and left untouched.

#include <cstdint>
#include <span>

namespace velmorad {

// Unscrambles nmemb records of size bytes. Returns size * nmemb (32-bit arithmetic) when every record passes
// its check; at the first failing record prints "Error: decrypt failure !!" and returns -1, leaving the
// records before it unscrambled, that record XORed with its key stream and the records after it untouched.
std::int32_t decrypt_storage_chunk(std::span<std::uint8_t> data, std::uint32_t size, std::uint32_t nmemb);

// Scrambles nmemb records of size bytes; returns size * nmemb (records under 4 bytes are left as they are).
std::int32_t encrypt_storage_chunk(std::span<std::uint8_t> data, std::uint32_t size, std::uint32_t nmemb);

// One record each: the record's size, or -1 for an absent record or one under 4 bytes (left unchanged).
// morvik_decrypt_data also returns -1 when the check fails; the record stays unscrambled either way and
// bytes 0-3 keep the check word.
std::int32_t morvik_encrypt_data(std::span<std::uint8_t> in_out);
std::int32_t morvik_decrypt_data(std::span<std::uint8_t> in_out);

}  // namespace velmorad

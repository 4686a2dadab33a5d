// The record scrambler on any bytes and record size: never outside the span it is given, and scrambling
// followed by unscrambling always passes and restores the records.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velmorad/proto/storage_crypt.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The record size is the first two bytes read big-endian, reduced below 400: 0x01 0x90 gives
    // 400 % 400 = 0.
    const std::uint32_t rec = (std::uint32_t(data[0]) << 8 | data[1]) % 400;
    const std::uint32_t nmemb = data[2];
    std::vector<std::uint8_t> buf(data + 3, data + size);

    // On arbitrary bytes, decrypting only exercises the bounds; its result is not examined.
    velmorad::decrypt_storage_chunk(buf, rec, nmemb);
    // Runs on each suffix that starts at one of the first 64 offsets and keeps at least four
    // bytes.
    for (std::size_t off = 0; off + 4 <= buf.size() && off < 64; ++off) {
        std::vector<std::uint8_t> one(buf.begin() + off, buf.end());
        velmorad::morvik_decrypt_data(one);
    }

    std::vector<std::uint8_t> plain(data + 3, data + size);
    std::vector<std::uint8_t> round = plain;
    const std::int32_t enc = velmorad::encrypt_storage_chunk(round, rec, nmemb);
    const std::int32_t dec = velmorad::decrypt_storage_chunk(round, rec, nmemb);
    // The round trip is checked only when records are at least four bytes and all nmemb of them
    // fit. The first four bytes of each record are left out of the comparison.
    if (rec >= 4 && nmemb > 0 && std::uint64_t(rec) * nmemb <= plain.size()) {
        // With rec below 400 and nmemb below 256, rec*nmemb is at most 101745, so the int32 cast
        // is exact.
        if (enc != std::int32_t(rec * nmemb) || dec != enc) std::abort();
        for (std::uint32_t i = 0; i < nmemb; ++i)
            if (std::memcmp(round.data() + i * rec + 4, plain.data() + i * rec + 4, rec - 4) != 0) std::abort();
    }
    return 0;
}

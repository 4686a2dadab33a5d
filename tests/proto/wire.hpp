#pragma once
// Test helpers: a packet builder, an independent byte-by-byte model of the sealing key stream (written from
// the wire description, not from the production code) and standard-output capture.
//
// The protocol constants are written out here rather than taken from the service's header: the chip's
// firmware holds its own copy, so a changed value in the service must fail these tests, not follow them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velmorad/proto/xfer_ctrl.hpp"

namespace wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kXferKeyStep = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kHandshakeMask = 0xC3A5C85C97CB3127ULL;
inline constexpr std::uint64_t kHandshakeAddend = 0x2545F4914F6CDD1DULL;
inline constexpr std::uint32_t kStorageKeyStep = 0x6D2B79F5U;

inline void put32(Bytes& b, std::size_t off, std::uint32_t v) {
    if (b.size() < off + 4) std::abort();
    for (int i = 0; i < 4; ++i) b[off + i] = std::uint8_t(v >> (8 * i));
}
inline std::uint32_t get32(const Bytes& b, std::size_t off) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(b[off + i]) << (8 * i);
    return v;
}
inline std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

inline std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

inline Bytes packet(std::uint32_t seq, std::uint32_t cmd, std::uint32_t csw, std::uint32_t crc, const Bytes& payload,
                    std::uint32_t len_field) {
    Bytes b(20 + payload.size());
    put32(b, 0, seq), put32(b, 4, cmd), put32(b, 8, csw), put32(b, 12, crc), put32(b, 16, len_field);
    std::copy(payload.begin(), payload.end(), b.begin() + 20);
    return b;
}
inline Bytes packet(std::uint32_t cmd, const Bytes& payload, std::uint32_t csw = 0) {
    return packet(0, cmd, csw, 0, payload, std::uint32_t(payload.size()));
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7);
    return b;
}

// XOR-32 check done word by word, as described: whole words, then trailing bytes into the low bytes.
inline std::uint32_t ref_crc(const Bytes& b) {
    std::uint32_t c = 0;
    std::size_t i = 0;
    for (; i + 4 <= b.size(); i += 4) c ^= get32(b, i);
    for (std::size_t j = 0; i + j < b.size(); ++j) c ^= std::uint32_t(b[i + j]) << (8 * j);
    return c;
}

inline std::uint32_t xs32(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Seals a whole plain packet (header as given, _seq already carrying the flag) with the key stream of
// transfer key tk: byte 4 + b is XORed with byte b % 8 of key b / 8.
inline Bytes ref_seal(Bytes pkt, std::uint64_t tk) {
    const std::uint64_t seed = tk + get32(pkt, 0);
    std::uint64_t k = std::uint64_t(xs32(std::uint32_t(seed))) | std::uint64_t(xs32(std::uint32_t(seed >> 32))) << 32;
    for (std::size_t b = 0; 4 + b < pkt.size(); ++b) {
        if (b > 0 && b % 8 == 0) k += kXferKeyStep;
        pkt[4 + b] ^= std::uint8_t(k >> (8 * (b % 8)));
    }
    return pkt;
}

// A plain packet with its check filled in, as a sender writes it before sealing.
inline Bytes with_crc(Bytes pkt) {
    put32(pkt, 12, 0);
    put32(pkt, 12, ref_crc(pkt));
    return pkt;
}

// A link state just after a handshake with key tk.
inline velmorad::xfer_ctrl synced(std::uint64_t tk = 0x0123456789ABCDEFULL) {
    velmorad::xfer_ctrl x;
    x.tx_seq = 1, x.rx_seq = 1, x.TK = tk, x.sync_count = 1;
    return x;
}

struct StdoutCapture {
    StdoutCapture() {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // A failed ASSERT leaves the scope early: give standard output back so its report is seen.
    ~StdoutCapture() {
        if (!taken_) std::fputs(take().c_str(), stdout);
    }
    std::string take() {
        std::fflush(stdout);
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// Runs f with standard output captured; returns f's result and what it printed. Assertions belong after the
// call, where their reports are not swallowed by the capture.
template <class F>
auto captured(F f) {
    StdoutCapture cap;
    auto r = f();
    return std::pair{r, cap.take()};
}

// True when out is exactly one debug line: "[dbg/morvik-trans:<source line>] " followed by text.
inline bool is_dbg_line(const std::string& out, const std::string& text) {
    const std::string tag = "[dbg/morvik-trans:";
    if (out.rfind(tag, 0) != 0) return false;
    std::size_t i = tag.size();
    if (i >= out.size() || out[i] < '1' || out[i] > '9') return false;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9') ++i;
    return out.compare(i, std::string::npos, "] " + text) == 0;
}

}  // namespace wire

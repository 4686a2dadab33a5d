#pragma once
// The transfer packet as it lies in memory and on the wire, its XOR-32 check, the key-stream steps, and the
// chip's status codes that open every command reply.
//
// Layout (every field an unsigned 32-bit little-endian word):
//   offset 0  _seq   bit 31 (XFER_SEQ_SEALED) set: sealed, bits 0-30 its sequence number; clear: plain
//   offset 4  cmd    command code: 0, 1 and >= XFER_PLAIN_CMD_MIN travel plain, 2..4999 sealed
//   offset 8  csw    control word (XFER_CSW_CRC, XFER_CSW_PLAIN)
//   offset 12 _crc   XOR-32 check word; the check of a finished packet is 0
//   offset 16 len    payload bytes, at most XFER_MAX_LEN
//   offset 20        the payload; a reply's payload opens with its signed 32-bit status (xfer_resp_code)
// A packet is exactly XFER_HDR_LEN + len bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/little_endian.hpp"
#include "velmorad/proto/protocol_constants.hpp"

namespace velmorad {

inline constexpr std::uint32_t XFER_SEQ_SEALED = 0x80000000U;
inline constexpr std::uint32_t XFER_CSW_CRC = 0x1U;
inline constexpr std::uint32_t XFER_CSW_PLAIN = 0x10U;
inline constexpr std::uint32_t XFER_MAX_LEN = 0x400000U;
inline constexpr std::uint32_t XFER_PLAIN_CMD_MIN = 5000U;
inline constexpr std::uint32_t XFER_HANDSHAKE_CMD = 1U;
inline constexpr std::size_t XFER_HDR_LEN = 20;

// Field view of the header, for readers of this file; the routines read and write the bytes through the
// little-endian helpers of common/little_endian.hpp and never cast buffers to this type.
struct xfer_packet {
    std::uint32_t _seq;
    std::uint32_t cmd;
    std::uint32_t csw;
    std::uint32_t _crc;
    std::uint32_t len;
};
static_assert(sizeof(xfer_packet) == XFER_HDR_LEN);

inline constexpr std::size_t XFER_OFF_SEQ = 0;
inline constexpr std::size_t XFER_OFF_CMD = 4;
inline constexpr std::size_t XFER_OFF_CSW = 8;
inline constexpr std::size_t XFER_OFF_CRC = 12;
inline constexpr std::size_t XFER_OFF_LEN = 16;

// The chip's verdict at the start of a reply's payload, read as a signed value.
enum xfer_resp_code : std::int32_t {
    XFER_RSP_OK = 0,
    XFER_RSP_MORE_DATA = 2,
    XFER_RSP_MEASURE_PASS = 100,
    XFER_RSP_ERR_ILLEGAL = -1,
    XFER_RSP_ERR_FAILURE = -2,
    XFER_RSP_ERR_NO_COMMAND = -3,
    XFER_RSP_ERR_NO_SUPPORT = -4,
    XFER_RSP_ERR_NOT_READY = -5,
    XFER_RSP_ERR_NO_MEM = -6,
    XFER_RSP_ERR_NO_SPACE = -7,
    XFER_RSP_ERR_PTA_BUSY = -8,
    XFER_RSP_ERR_PTA_STUCK = -9,
    XFER_RSP_ERR_PASSWD_FAIL = -52,
    XFER_RSP_ERR_INVALID_SIGN = -53,
    XFER_RSP_ERR_PASSWD_UNSET = -55,
    XFER_RSP_ERR_NO_MEASURE = -101,
    XFER_RSP_ERR_MEASURE_FAIL = -102,
    XFER_RSP_ERR_MEASURE_STOP = -103,
    XFER_RSP_ERR_MEASURE_NOT_NAME = -104,
    XFER_RSP_ERR_BASIS_NOT_MATCH = -105,
};

// XOR-32 check over the bytes of one packet (20 + len of them): the XOR of its whole little-endian words,
// then the trailing bytes folded into the low bytes of the result.
std::uint32_t get_crc(std::span<const std::uint8_t> pkt);

// One xorshift32 step (shift triple 13, 17, 5).
constexpr std::uint32_t get_rand(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// First key of the packet whose sealed sequence number (flag set) is seq.
constexpr std::uint64_t init_ek(std::uint32_t seq, std::uint64_t tk) {
    const std::uint64_t seed = tk + seq;
    return std::uint64_t(get_rand(std::uint32_t(seed))) | std::uint64_t(get_rand(std::uint32_t(seed >> 32))) << 32;
}

constexpr std::uint64_t next_ek(std::uint64_t k) { return k + XFER_KEY_STEP; }

}  // namespace velmorad

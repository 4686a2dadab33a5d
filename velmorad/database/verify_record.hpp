#pragma once
// One verification record as the heartbeat task hands it to the store: the chip's log item without its first
// word, plus the chip identifier the heartbeat recorded (the item itself carries none).

#include <cstdint>
#include <string>

namespace velmorad {

struct VerifyRecord {
    std::string name;   // stage name; at most 128 characters
    std::string basis;  // baseline, 64 hexadecimal digits
    std::string hash;   // measured value, 64 hexadecimal digits
    std::string chipid; // 32 hexadecimal digits
    std::uint64_t bmcBootCount = 0;
    std::uint64_t hostBootCount = 0;
    std::uint64_t verifyTarget = 0;
    std::uint64_t timeStamp = 0;
    std::int64_t verifyResult = 0;
};

}  // namespace velmorad

// Every reply parser of the command layer on any payload: no crash, no read outside the reply, and the
// item maps render as JSON.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "velmorad/commands/commands.hpp"

namespace {

constexpr std::uint32_t kCodes[] = {velmorad::TestCmdCode,        velmorad::ResetTpcmCode,
                                    velmorad::ResetUserPasswdCode, velmorad::SetBasisCode,
                                    velmorad::ConfigVerifyCode,    velmorad::HeartBeatCode,
                                    velmorad::ChipInfoCode,        velmorad::GetLatestVerifyCode,
                                    velmorad::GetVerifyLogCode,    0};

// Invalid UTF-8 from the payload is replaced rather than thrown on, so only faults in the
// conversion itself show up; the text is discarded.
void render(const std::vector<velmorad::VerifyLogItem>& items) {
    for (const auto& item : items)
        (void)item.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The routines' printing goes to /dev/null; if the redirect fails, initialisation returns 1.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte chooses the command code, so an empty input has nothing to test.
    if (size < 1) return 0;
    // The index is the byte modulo the ten table entries: byte 23 gives entry 3, SetBasisCode.
    const std::uint32_t cmd = kCodes[data[0] % std::size(kCodes)];
    const velmorad::TpcmMessage reply{cmd, 0, std::vector<std::uint8_t>(data + 1, data + size)};

    (void)velmorad::NewTestCmd(0, 0, 0, 0).Response(reply);
    (void)velmorad::NewResetTpcm("").Response(reply);
    (void)velmorad::NewResetUserPasswd("", "").Response(reply);
    (void)velmorad::NewSetBasis(0, 0, 0, "").Response(reply);
    (void)velmorad::NewConfigVerify(0, 0, 0, 0, "").Response(reply);
    (void)velmorad::NewHeartBeat().Response(reply);
    // A reply that parses is also rendered, so the JSON conversion sees every layout the parsers
    // accept.
    if (auto info = velmorad::NewChipInfo().Response(reply)) (void)info->to_json().dump();
    if (auto latest = velmorad::NewGetLatestVerify().Response(reply)) render(*latest);
    if (auto page = velmorad::NewGetVerifyLog(0, 1, 0, 0, 0, 0).Response(reply)) render(page->items);
    // Only payloads that hold a full record reach itemInfo directly. The copy is exactly
    // itemLength bytes, so any read past it falls outside the vector.
    if (reply.data.size() >= velmorad::itemLength) {
        const std::vector<std::uint8_t> rec(reply.data.begin(), reply.data.begin() + velmorad::itemLength);
        render({velmorad::itemInfo(rec, true)});
    }
    return 0;
}

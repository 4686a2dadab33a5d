/*
 * Builds the heartbeat request and reads its reply into HeartBeatReply, turning every failed check
 * into the default reply instead of an error.
 */
#include "velmorad/commands/heart_beat.hpp"

#include "common/little_endian.hpp"
#include "velmorad/commands/check_payload.hpp"
#include "velmorad/commands/reply_check.hpp"

namespace velmorad {
namespace {
constexpr std::size_t kReplyLength = 28;
}

HeartBeat NewHeartBeat() { return makeCommand<HeartBeat>(HeartBeatCode); }

HeartBeatReply HeartBeat::Response(const TpcmMessage& reply) const {
    if (!checkEcho(reply, HeartBeatCode)) return {};
    const CheckedPayload checked = CheckPayload(reply.GetData());
    // The length must be exactly 28, so a longer reply counts as not alive just as a shorter one
    // does.
    if (!checked.respOk || checked.respData.size() != kReplyLength) return {};
    const std::span<const std::uint8_t> d = checked.respData;
    return HeartBeatReply{
        .alive = true,
        .word = BytesToUint32(d.subspan(0, 4)),
        .hostBootCount = BytesToUint32(d.subspan(4, 4)),
        .trustable = BytesToInt32(d.subspan(8, 4)) == 0,
        .chipid = upperHex(d.subspan(12, 16)),
    };
}

}  // namespace velmorad

#pragma once
// The heartbeat command (code 100, empty request). Built once by the heartbeat task and reused.

#include <cstdint>
#include <string>

#include "velmorad/commands/command.hpp"
#include "velmorad/commands/command_codes.hpp"

namespace velmorad {

struct HeartBeatReply {
    bool alive = false;
    std::uint32_t word = 0;  // first word of the reply, not interpreted
    std::uint32_t hostBootCount = 0;
    bool trustable = false;  // trust word 0
    std::string chipid;      // 32 upper-case hex digits
};

struct HeartBeat : Command {
    // Alive only for an echo of code 100, a success status and exactly 28 bytes after it; anything else gives
    // the all-empty reply (alive false) and no message.
    HeartBeatReply Response(const TpcmMessage& reply) const;
};
HeartBeat NewHeartBeat();

}  // namespace velmorad

#pragma once
// The commands whose reply is only a verdict: test, reset, administrator password, baseline, measurement
// switch. Each object is built by its New<Command>, carries NeedEncrypt and NeedResponse (both true) and the
// message to send, and reads the chip's reply back in Response.
//
// Response of the reset, password, baseline and switch commands: the echo error or the chip status message,
// each unchanged (no prefix); any success status (0, 2, 100) is success whatever follows it.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "velmorad/commands/command.hpp"
#include "velmorad/commands/command_codes.hpp"

namespace velmorad {

struct TestCmd : Command {
    // True exactly for a reply echoing code 3 with a non-empty payload and a success status. No message.
    bool Response(const TpcmMessage& reply) const;
};
// Payload: the four numbers as signed 32-bit little-endian words.
TestCmd NewTestCmd(std::int32_t data1, std::int32_t data2, std::int32_t data3, std::int32_t data4);

struct ResetTpcm : Command {
    Status Response(const TpcmMessage& reply) const;
};
// Payload: the signature text's bytes, whole and unchanged.
ResetTpcm NewResetTpcm(std::string_view signature);

struct ResetUserPasswd : Command {
    Status Response(const TpcmMessage& reply) const;
};
// Payload: the 32-byte password field, then the signature text's bytes.
ResetUserPasswd NewResetUserPasswd(std::string_view password, std::string_view signature);

struct SetBasis : Command {
    Status Response(const TpcmMessage& reply) const;
};
// Payload (44 bytes): target, BMC boot count, host boot count (unsigned 32-bit each), password field.
SetBasis NewSetBasis(std::uint32_t verifyTarget, std::uint32_t bmcBootCount, std::uint32_t hostBootCount,
                     std::string_view password);

struct ConfigVerify : Command {
    Status Response(const TpcmMessage& reply) const;
};
// Payload (48 bytes): target, BMC boot count, host boot count (unsigned), switch (signed), password field.
ConfigVerify NewConfigVerify(std::uint32_t verifyTarget, std::uint32_t bmcBootCount, std::uint32_t hostBootCount,
                             std::int32_t vefifySwitch, std::string_view password);

}  // namespace velmorad

/*
 * Builds the verdict-only commands' payloads from little-endian words, the password field and raw
 * signature text, and reads each reply back: TestCmd to a bool, the other four through verdict,
 * which runs the echo check and then the status check.
 */
#include "velmorad/commands/simple_commands.hpp"

#include "common/little_endian.hpp"
#include "velmorad/commands/check_payload.hpp"
#include "velmorad/commands/reply_check.hpp"

namespace velmorad {
namespace {

// Both overloads copy bytes as they are; the string one adds no terminator.
void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
void append(Bytes& to, std::string_view from) { to.insert(to.end(), from.begin(), from.end()); }

// Shared by the reset, password, baseline and switch replies: both errors pass on unchanged.
Status verdict(const TpcmMessage& reply, std::uint32_t code) {
    // The echo check comes first, so a reply with the wrong code or no payload never reaches the
    // status check.
    if (auto echo = checkEcho(reply, code); !echo) return echo;
    CheckedPayload checked = CheckPayload(reply.GetData());
    if (checked.respOk) return {};
    // CheckPayload sets err whenever respOk is false, so this holds a message.
    return fail(std::move(*checked.err));
}

}  // namespace

TestCmd NewTestCmd(std::int32_t data1, std::int32_t data2, std::int32_t data3, std::int32_t data4) {
    Bytes data;
    // Example: (1, -1, 0, 2) gives 01 00 00 00, FF FF FF FF, 00 00 00 00, 02 00 00 00, 16 bytes in
    // all.
    for (std::int32_t v : {data1, data2, data3, data4}) append(data, Int32ToBytes(v));
    return makeCommand<TestCmd>(TestCmdCode, std::move(data));
}

bool TestCmd::Response(const TpcmMessage& reply) const {
    // Short-circuits: the status is read only after a matching echo with a non-empty payload.
    return checkEcho(reply, TestCmdCode) && CheckPayload(reply.GetData()).respOk;
}

ResetTpcm NewResetTpcm(std::string_view signature) {
    Bytes data;
    append(data, signature);
    return makeCommand<ResetTpcm>(ResetTpcmCode, std::move(data));
}

Status ResetTpcm::Response(const TpcmMessage& reply) const { return verdict(reply, ResetTpcmCode); }

ResetUserPasswd NewResetUserPasswd(std::string_view password, std::string_view signature) {
    // The password field always comes first at 32 bytes, so the signature starts at offset 32.
    Bytes data = PasswordField(password);
    append(data, signature);
    return makeCommand<ResetUserPasswd>(ResetUserPasswdCode, std::move(data));
}

Status ResetUserPasswd::Response(const TpcmMessage& reply) const { return verdict(reply, ResetUserPasswdCode); }

SetBasis NewSetBasis(std::uint32_t verifyTarget, std::uint32_t bmcBootCount, std::uint32_t hostBootCount,
                     std::string_view password) {
    Bytes data;
    for (std::uint32_t v : {verifyTarget, bmcBootCount, hostBootCount}) append(data, Uint32ToBytes(v));
    append(data, PasswordField(password));
    return makeCommand<SetBasis>(SetBasisCode, std::move(data));
}

Status SetBasis::Response(const TpcmMessage& reply) const { return verdict(reply, SetBasisCode); }

ConfigVerify NewConfigVerify(std::uint32_t verifyTarget, std::uint32_t bmcBootCount, std::uint32_t hostBootCount,
                             std::int32_t vefifySwitch, std::string_view password) {
    Bytes data;
    for (std::uint32_t v : {verifyTarget, bmcBootCount, hostBootCount}) append(data, Uint32ToBytes(v));
    append(data, Int32ToBytes(vefifySwitch));
    append(data, PasswordField(password));
    return makeCommand<ConfigVerify>(ConfigVerifyCode, std::move(data));
}

Status ConfigVerify::Response(const TpcmMessage& reply) const { return verdict(reply, ConfigVerifyCode); }

}  // namespace velmorad

#pragma once
// Service: the operations behind the /api/v1/tpcm handlers, one per route. Each answers a ResultEnvelope
// and has no other way of failing.
//
// A chip operation runs: dry-run answer (when configured; not for TestCmd) -> gate (device present and
// chip alive, read together from the manager's Snapshot) -> command -> DeviceManager::Do -> the command's
// reply check -> envelope. Status reads the manager's state only; GetVerifyLog reads the store only.
//
// The service keeps no state of its own and takes no lock of its own: any number of request threads call
// it at once, and exchanges serialise on the device's lock inside Do.

#include <cstdint>
#include <memory>
#include <string>

#include "velmorad/services/response.hpp"

namespace velmorad {

class DeviceManager;
struct Configs;

struct Service {
    std::shared_ptr<velmorad::DeviceManager> DeviceManager;  // never null
    const velmorad::Configs& Configs;                         // only service.dryrun is read

    ResultEnvelope Status() const;
    ResultEnvelope ChipInfo() const;
    ResultEnvelope GetLatestVerify() const;
    ResultEnvelope ResetTpcm(const std::string& signature) const;
    ResultEnvelope ResetUserPasswd(const std::string& password, const std::string& signature) const;
    ResultEnvelope SetBasis(std::uint32_t verifyTarget, std::uint32_t bmcBootCount, std::uint32_t hostBootCount,
                            const std::string& password) const;
    ResultEnvelope ConfigVerify(std::uint32_t verifyTarget, std::uint32_t bmcBootCount,
                                std::uint32_t hostBootCount, std::int32_t verifySwitch,
                                const std::string& password) const;
    ResultEnvelope GetVerifyLog(std::uint8_t mode, std::uint32_t startCount, std::uint32_t endCount,
                                std::uint32_t startTs, std::uint32_t endTs, bool seachWithChipid,
                                const std::string& chipid) const;
    ResultEnvelope TestCmd(std::int32_t data1, std::int32_t data2, std::int32_t data3, std::int32_t data4) const;

    // The chip identifier the last heartbeat recorded (the manager's Chipid); empty when none is recorded.
    // What the get-verify-log request passes to GetVerifyLog as chipid.
    std::string RecordedChipid() const;

private:
    bool dryrun() const;
    // The device-ready gate: a device is held and the last heartbeat found the chip alive.
    bool deviceReady() const;
};

}  // namespace velmorad

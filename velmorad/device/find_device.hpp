#pragma once
// Discovery: finds the chip on the USB bus and turns it into a ready Device.
//
// A device is the chip when its vendor and product identifiers, as four lower-case hexadecimal digits, and
// its manufacturer string equal the given texts exactly. Only devices whose identifiers match are opened:
// the service needs access to its chip alone, and an unrelated device it may not open does not matter.
// The first match in the library's device order wins. On failure nothing is left open, claimed or
// initialised; on success the Device owns its library context.

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "velmorad/device/device.hpp"

namespace velmorad {

Result<std::shared_ptr<Device>> FindDevice(const std::string& vid, const std::string& pid,
                                           const std::string& manufacturer);

// The shape of FindDevice, for owners that let tests supply the device another way.
using DeviceFinder = std::function<Result<std::shared_ptr<Device>>(
    const std::string& vid, const std::string& pid, const std::string& manufacturer)>;

}  // namespace velmorad

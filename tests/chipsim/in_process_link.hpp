#pragma once
// A Device whose endpoints lead straight to a simulated chip in the same process: the whole exchange above
// the USB library (frames, time-outs, sealing, the device manager) runs without USB.

#include <cstddef>
#include <memory>
#include <string>

#include "chip_side.hpp"
#include "velmorad/device/device.hpp"

namespace chipsim {

struct InProcessOptions {
    std::size_t inMaxPacketSize = 512;
    std::string manufacturer = "Simulated Chip Works";
    std::string vendor = "1a2b";
    std::string product = "3c4d";
};

// The chip must outlive the Device.
std::shared_ptr<velmorad::Device> ConnectInProcess(ChipSide& chip, const InProcessOptions& options = {});

}  // namespace chipsim

#pragma once
// A Device whose endpoints lead straight to a simulated chip in the same process: the whole exchange above
// the USB library (frames, time-outs, sealing, the device manager) runs without USB.

#include <cstddef>
#include <memory>
#include <string>

#include "chip_side.hpp"
#include "reply_queue.hpp"
#include "velmorad/device/device.hpp"

namespace chipsim {

struct InProcessOptions {
    std::size_t inMaxPacketSize = 512;
    std::string manufacturer = "Simulated Chip Works";
    std::string vendor = "1a2b";
    std::string product = "3c4d";
    // The chip's IN side. Devices connected with the same queue share it, as a real chip keeps a reply
    // queued across a close and reopen of its handle; without one each Device starts with an empty side.
    std::shared_ptr<ReplyQueue> inSide = nullptr;
};

// The chip must outlive the Device.
std::shared_ptr<velmorad::Device> ConnectInProcess(ChipSide& chip, const InProcessOptions& options = {});

}  // namespace chipsim

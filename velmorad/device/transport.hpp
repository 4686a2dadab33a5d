#pragma once
// The two endpoints of one opened chip, seen by the link as whole transfers. Production uses the libusb
// back end (libusb_transport.hpp); component tests plug in a simulated chip, so the frame logic of Device
// runs unchanged without USB.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/error.hpp"

namespace velmorad {

// Why a transfer failed. deadlinePassed tells a transfer cancelled at its deadline (the device took no
// frame, or gave no reply, in time) from one the device or the library failed: only the former is logged
// as a time-out, and only it tells the device manager that the chip has gone silent.
struct TransferFailure {
    Error error;
    bool deadlinePassed = false;

    const std::string& message() const { return error.message(); }
};

class Transport {
public:
    virtual ~Transport() = default;

    // The IN endpoint's maximum packet size, as its descriptor declares it.
    virtual std::size_t inMaxPacketSize() const = 0;

    // One OUT transfer carrying the whole frame, with no trailing zero-length packet, cancelled when
    // timeoutMs (always positive here) passes first; expiry fails it with the timed-out status.
    virtual std::expected<void, TransferFailure> write(std::span<const std::uint8_t> frame, int timeoutMs) = 0;

    // One IN transfer into buf, cancelled when timeoutMs (always positive here) passes first. On success
    // the number of bytes the device sent.
    virtual std::expected<std::size_t, TransferFailure> read(std::span<std::uint8_t> buf, int timeoutMs) = 0;

    // Tear-down in the order the device manager performs and logs it. Each step is idempotent.
    virtual bool holdsInterface() const = 0;
    virtual void releaseInterface() = 0;
    virtual bool holdsHandle() const = 0;
    virtual void closeHandle() = 0;
    virtual void endContext() = 0;
};

}  // namespace velmorad

#pragma once
// The production Transport: an opened libusb handle with its own library context, interface 0 claimed,
// and the two endpoints of the chip. Discovery (find_device.hpp) is the only place that builds one.

#include <cstdint>
#include <memory>

#include <libusb.h>

#include "velmorad/device/transport.hpp"

namespace velmorad {

struct Endpoint {
    std::uint8_t address = 0;
    std::uint8_t transferType = LIBUSB_TRANSFER_TYPE_BULK;  // as the endpoint descriptor declares it
    std::size_t maxPacketSize = 0;
};

class LibusbTransport final : public Transport {
public:
    // Takes ownership of ctx and handle; interface 0 is already claimed.
    LibusbTransport(libusb_context* ctx, libusb_device_handle* handle, Endpoint in, Endpoint out);
    ~LibusbTransport() override;

    std::size_t inMaxPacketSize() const override { return in_.maxPacketSize; }
    std::expected<void, TransferFailure> write(std::span<const std::uint8_t> frame, int timeoutMs) override;
    std::expected<std::size_t, TransferFailure> read(std::span<std::uint8_t> buf, int timeoutMs) override;

    bool holdsInterface() const override { return claimed_; }
    void releaseInterface() override;
    bool holdsHandle() const override { return handle_ != nullptr; }
    void closeHandle() override;
    void endContext() override;

private:
    libusb_context* ctx_;
    libusb_device_handle* handle_;
    bool claimed_ = true;
    Endpoint in_;
    Endpoint out_;
};

}  // namespace velmorad

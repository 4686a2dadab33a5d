/*
 * Connects a Device to a ChipSide in memory. A write hands the frame to the chip, which answers
 * synchronously, and any reply goes on a ReplyQueue with its delay; a read then waits on that
 * queue. Interface and handle ownership are two flags that start held, and once the handle is
 * closed every transfer fails as on a vanished device.
 */
#include "in_process_link.hpp"

#include <chrono>
#include <thread>

#include <libusb.h>

#include "reply_queue.hpp"
#include "velmorad/device/usb_error.hpp"

namespace chipsim {
namespace {

using velmorad::Status;
using velmorad::TransferFailure;

class InProcessTransport final : public velmorad::Transport {
public:
    // Without a given queue the transport makes its own empty one, so such a Device shares its IN
    // side with no other.
    InProcessTransport(ChipSide& chip, std::size_t inMax, std::shared_ptr<ReplyQueue> replies)
        : chip_(chip), inMax_(inMax), replies_(replies ? std::move(replies) : std::make_shared<ReplyQueue>()) {}

    std::size_t inMaxPacketSize() const override { return inMax_; }

    std::expected<void, TransferFailure> write(std::span<const std::uint8_t> frame, int) override {
        // A closed handle and an unplugged chip fail alike, with the library's no-device error.
        if (!open_ || !chip_.present()) {
            return std::unexpected(TransferFailure{velmorad::usbError(LIBUSB_ERROR_NO_DEVICE)});
        }
        // The chip answers during the write itself; the reply only becomes readable once its delay
        // has run out.
        if (auto reply = chip_.onTransfer(frame)) replies_->push(std::move(*reply));
        return {};
    }

    std::expected<std::size_t, TransferFailure> read(std::span<std::uint8_t> buf, int timeoutMs) override {
        if (!open_ || !chip_.present()) {
            return std::unexpected(TransferFailure{velmorad::usbError(LIBUSB_ERROR_NO_DEVICE)});
        }
        const auto deadline = ReplyQueue::Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Short slices so that an unplug during the wait ends the read as it would on the bus.
        for (;;) {
            // A 25 ms time limit, for example, waits 10, 10 and then 5 ms, checking the chip's
            // presence between slices.
            auto slice = std::min(deadline, ReplyQueue::Clock::now() + std::chrono::milliseconds(10));
            if (auto bytes = replies_->take(slice)) {
                // The reply has already left the queue, so an oversized one is lost and reported
                // as an overflow, not as a time-out.
                if (bytes->size() > buf.size()) return failure(LIBUSB_TRANSFER_OVERFLOW, false);
                std::copy(bytes->begin(), bytes->end(), buf.begin());
                return bytes->size();
            }
            if (!chip_.present()) return failure(LIBUSB_TRANSFER_NO_DEVICE, false);
            // Only a read that runs out of time is flagged as reaching the deadline.
            if (ReplyQueue::Clock::now() >= deadline) return failure(LIBUSB_TRANSFER_CANCELLED, true);
        }
    }

    bool holdsInterface() const override { return claimed_; }
    void releaseInterface() override { claimed_ = false; }
    bool holdsHandle() const override { return open_; }
    // Closing the handle also drops the interface; afterwards both read and write fail.
    void closeHandle() override {
        claimed_ = false;
        open_ = false;
    }
    void endContext() override { closeHandle(); }

private:
    // Failures carry the library's text for a transfer status, wrapped in an Error.
    static std::unexpected<TransferFailure> failure(int status, bool atDeadline) {
        return std::unexpected(
            TransferFailure{velmorad::Error(std::string(velmorad::transferStatusText(status))), atDeadline});
    }

    ChipSide& chip_;
    std::size_t inMax_;
    std::shared_ptr<ReplyQueue> replies_;
    bool claimed_ = true;
    bool open_ = true;
};

}  // namespace

std::shared_ptr<velmorad::Device> ConnectInProcess(ChipSide& chip, const InProcessOptions& options) {
    // The Device owns the transport, while the transport only refers to the chip.
    return std::make_shared<velmorad::Device>(
        std::make_unique<InProcessTransport>(chip, options.inMaxPacketSize, options.inSide), options.manufacturer,
        options.vendor, options.product);
}

}  // namespace chipsim

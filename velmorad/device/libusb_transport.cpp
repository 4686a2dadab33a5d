/*
 * Moves frames over the chip's USB endpoints with libusb's asynchronous API. write and read each
 * run one transfer through runTransfer, which drives the library's event loop itself and enforces
 * the caller's time limit by cancelling, then map the transfer status to a TransferFailure. The
 * transport owns the context, handle and interface claim, and its destructor gives them up in
 * reverse order of acquisition.
 */
#include "velmorad/device/libusb_transport.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "velmorad/device/usb_error.hpp"

namespace velmorad {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    libusb_transfer_status status;
    std::size_t actual;
    bool cancelledAtDeadline;
};

// Runs from libusb's event handling on the calling thread; the flag it sets ends the loop in
// runTransfer.
void LIBUSB_CALL markDone(libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }

// Submits one transfer and waits for its completion, cancelling it when the deadline passes first. The
// transfer is always complete (and freed) on return, so the buffer is never written behind our back.
Result<Outcome> runTransfer(libusb_context* ctx, libusb_device_handle* handle, const Endpoint& ep,
                            std::uint8_t* data, std::size_t length, std::optional<Clock::time_point> deadline) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return fail(usbError(LIBUSB_ERROR_NO_MEM));
    int done = 0;
    t->dev_handle = handle;
    t->flags = 0;
    t->endpoint = ep.address;
    t->type = ep.transferType;
    // Timeout 0 means libusb never times the transfer out itself; the deadline below is the only
    // limit.
    t->timeout = 0;
    t->buffer = data;
    t->length = static_cast<int>(length);
    t->user_data = &done;
    t->callback = markDone;
    t->num_iso_packets = 0;
    if (int rc = libusb_submit_transfer(t); rc != 0) {
        libusb_free_transfer(t);
        return fail(usbError(rc));
    }
    bool cancelled = false;
    while (done == 0) {
        // Handles events in slices of at most 100 ms, shortened to the time left; e.g. 30 ms
        // before the deadline the slice is 30000 microseconds.
        timeval tv{0, 100'000};
        if (deadline && !cancelled) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                // After cancelling, the loop keeps handling events until the callback fires, so
                // the transfer is finished before it is freed.
                libusb_cancel_transfer(t);
                cancelled = true;
            } else if (left.count() < 100'000) {
                tv.tv_usec = static_cast<suseconds_t>(left.count());
            }
        }
        libusb_handle_events_timeout_completed(ctx, &tv, &done);
    }
    Outcome out{t->status, static_cast<std::size_t>(t->actual_length),
                cancelled && t->status == LIBUSB_TRANSFER_CANCELLED};
    libusb_free_transfer(t);
    return out;
}

std::optional<Clock::time_point> deadlineAfter(int timeoutMs) {
    // A limit of 0 or less means waiting without a deadline.
    if (timeoutMs <= 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

LibusbTransport::LibusbTransport(libusb_context* ctx, libusb_device_handle* handle, Endpoint in, Endpoint out)
    : ctx_(ctx), handle_(handle), in_(in), out_(out) {}

LibusbTransport::~LibusbTransport() {
    releaseInterface();
    closeHandle();
    endContext();
}

std::expected<void, TransferFailure> LibusbTransport::write(std::span<const std::uint8_t> frame, int timeoutMs) {
    if (handle_ == nullptr) return std::unexpected(TransferFailure{usbError(LIBUSB_ERROR_NO_DEVICE)});
    // libusb takes a mutable buffer even for OUT transfers.
    std::vector<std::uint8_t> copy(frame.begin(), frame.end());
    auto done = runTransfer(ctx_, handle_, out_, copy.data(), copy.size(), deadlineAfter(timeoutMs));
    if (!done) return std::unexpected(TransferFailure{std::move(done.error())});
    // A write cut off at the deadline is reported as a time-out with the TransferFailure flag set;
    // other failed statuses leave it clear.
    if (done->cancelledAtDeadline) {
        return std::unexpected(
            TransferFailure{Error(std::string(transferStatusText(LIBUSB_TRANSFER_TIMED_OUT))), true});
    }
    if (done->status != LIBUSB_TRANSFER_COMPLETED) {
        return std::unexpected(TransferFailure{Error(std::string(transferStatusText(done->status)))});
    }
    return {};
}

std::expected<std::size_t, TransferFailure> LibusbTransport::read(std::span<std::uint8_t> buf, int timeoutMs) {
    if (handle_ == nullptr) return std::unexpected(TransferFailure{usbError(LIBUSB_ERROR_NO_DEVICE)});
    auto done = runTransfer(ctx_, handle_, in_, buf.data(), buf.size(), deadlineAfter(timeoutMs));
    if (!done) return std::unexpected(TransferFailure{std::move(done.error())});
    if (done->status != LIBUSB_TRANSFER_COMPLETED) {
        return std::unexpected(
            TransferFailure{Error(std::string(transferStatusText(done->status))), done->cancelledAtDeadline});
    }
    // The count actually received, which may be fewer than buf holds.
    return done->actual;
}

void LibusbTransport::releaseInterface() {
    if (claimed_ && handle_ != nullptr) libusb_release_interface(handle_, 0);
    claimed_ = false;
}

void LibusbTransport::closeHandle() {
    if (handle_ != nullptr) libusb_close(handle_);
    handle_ = nullptr;
    // claimed_ is cleared so a later releaseInterface does nothing.
    claimed_ = false;
}

void LibusbTransport::endContext() {
    closeHandle();  // a handle must not outlive its context
    if (ctx_ != nullptr) libusb_exit(ctx_);
    ctx_ = nullptr;
}

}  // namespace velmorad

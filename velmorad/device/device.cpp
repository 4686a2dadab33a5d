/*
 * Frames each command with a 4-byte little-endian length and writes it through the Transport. It
 * then reads one reply into a buffer of 64 maximum-size IN packets and strips the reply's own
 * length prefix. Do is sendCommand followed by an optional readResponse, and Read is a further
 * readResponse for callers that skip frames that are not their reply. DrainPending discards queued
 * frames with short reads. Close passes the tear-down to the transport: the interface first, then
 * the handle, then the library context. The destructor runs it as well.
 */
#include "velmorad/device/device.hpp"

#include "common/little_endian.hpp"
#include "velmorad/device/usb_error.hpp"
#include "velmorad/support/log.hpp"

#include <libusb.h>

namespace velmorad {
namespace {

constexpr std::size_t prefixSize = 4;
constexpr std::size_t packetsPerRead = 64;

}  // namespace

Device::Device(std::unique_ptr<Transport> link, std::string manufacturer, std::string vendor, std::string product)
    : Manufacturer(std::move(manufacturer)),
      Vendor(std::move(vendor)),
      Product(std::move(product)),
      link_(std::move(link)) {}

Device::~Device() { Close(); }

// Example: if inMaxPacketSize reports 512, every read offers 64 × 512 = 32768 bytes.
std::size_t Device::readSize() const { return packetsPerRead * link_->inMaxPacketSize(); }

std::expected<void, TransferFailure> Device::sendCommand(std::span<const std::uint8_t> command, int timeoutMs) {
    std::vector<std::uint8_t> frame(prefixSize + command.size());
    // The prefix counts only the command bytes: a 3-byte command becomes a 7-byte frame starting
    // 03 00 00 00.
    store_le32(frame.data(), static_cast<std::uint32_t>(command.size()));
    std::copy(command.begin(), command.end(), frame.begin() + prefixSize);
    // A non-positive timeout would give the write no time, so the write falls back to
    // kWriteLimitMs and is always bounded.
    return link_->write(frame, timeoutMs > 0 ? timeoutMs : kWriteLimitMs);
}

std::expected<std::vector<std::uint8_t>, TransferFailure> Device::readResponse(int timeoutMs) {
    // Unlike the write, the read has no fallback: it fails at once with the cancelled status and
    // submits nothing.
    if (timeoutMs <= 0) {
        // The deadline has already passed: nothing is submitted, the outcome is that of a cancelled read.
        logx::line("读取数据超时");
        return std::unexpected(
            TransferFailure{Error(std::string(transferStatusText(LIBUSB_TRANSFER_CANCELLED))), true});
    }
    std::vector<std::uint8_t> buf(readSize(), 0);
    auto got = link_->read(buf, timeoutMs);
    if (!got) {
        if (got.error().deadlinePassed) logx::line("读取数据超时");
        return std::unexpected(std::move(got.error()));
    }
    const std::size_t received = *got;
    // An empty transfer is a success with no bytes, not an error.
    if (received == 0) {
        logx::line("读取到数据长度为0");
        return std::vector<std::uint8_t>{};
    }
    // Fewer than 4 bytes cannot hold the length prefix.
    if (received < prefixSize) {
        return std::unexpected(TransferFailure{errorf("读取到的数据长度({})小于长度前缀的4字节", received)});
    }
    const std::uint32_t announced = load_le32(buf.data());
    // Example: 10 bytes received announcing 8 leaves 6 < 8, so the read fails. With 20 received
    // and 8 announced, bytes 4 to 11 are returned and the rest are dropped.
    if (received - prefixSize < announced) {
        return std::unexpected(TransferFailure{errorf("读取到的数据长度({})小于预期长度({})", received, announced)});
    }
    return std::vector<std::uint8_t>(buf.begin() + prefixSize, buf.begin() + prefixSize + announced);
}

std::expected<std::optional<std::vector<std::uint8_t>>, TransferFailure> Device::Do(
    std::span<const std::uint8_t> data, bool needResp, int timeoutMs) {
    if (auto sent = sendCommand(data, timeoutMs); !sent) return std::unexpected(std::move(sent.error()));
    // Without needResp nothing is read; the success holds an empty optional.
    if (!needResp) return std::optional<std::vector<std::uint8_t>>{};
    auto reply = readResponse(timeoutMs);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::optional<std::vector<std::uint8_t>>(std::move(*reply));
}

std::expected<std::vector<std::uint8_t>, TransferFailure> Device::Read(int timeoutMs) {
    return readResponse(timeoutMs);
}

std::size_t Device::DrainPending(int sliceMs, std::size_t maxFrames) {
    // A non-positive slice drops nothing and does not touch the link.
    if (sliceMs <= 0) return 0;
    std::size_t dropped = 0;
    // The contents are never looked at, so one buffer serves every read.
    std::vector<std::uint8_t> buf(readSize());
    while (dropped < maxFrames) {
        // A time-out here is the normal end of the drain, not a failure worth a log line; any other
        // failure is left for the next write to report.
        if (!link_->read(buf, sliceMs)) break;
        ++dropped;
    }
    return dropped;
}

bool Device::HoldsInterface() const { return link_->holdsInterface(); }
void Device::ReleaseInterface() { link_->releaseInterface(); }
bool Device::HoldsHandle() const { return link_->holdsHandle(); }
void Device::CloseHandle() { link_->closeHandle(); }
void Device::EndContext() { link_->endContext(); }

void Device::Close() {
    ReleaseInterface();
    CloseHandle();
    EndContext();
}

}  // namespace velmorad

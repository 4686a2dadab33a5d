#pragma once
// Device: one opened chip on the USB bus and the frame exchange with it.
//
// State machine
//
//   (discovery) --FindDevice--> OPEN: Online, interface 0 claimed, endpoints 0x81/0x01 known
//   OPEN --the manager clears Online under its stateMu--> CLOSING: exchanges that get mu now refuse to run
//   CLOSING --Close() with mu held--> CLOSED: interface released, handle closed, library context ended
//   A CLOSED Device is never used again; the next discovery creates a new one. The destructor closes
//   whatever is still open, so a Device dropped without Close() leaks nothing.
//
// Locks and fields
//
//   | member                          | written by                                  | read by                        |
//   |---------------------------------|---------------------------------------------|--------------------------------|
//   | Manufacturer, Vendor, Product   | discovery, before the Device is shared      | anyone, without a lock         |
//   | Online                          | discovery (true); the manager's Close       | the manager, under its stateMu |
//   |                                 | (false), under the manager's stateMu        |                                |
//   | mu                              | held by the manager for one whole exchange, | the manager (Do, Close)        |
//   |                                 | and by Close while it tears down; served in |                                |
//   |                                 | arrival order (see exchange_lock.hpp)       |                                |
//
//   Do() and the tear-down calls take no lock themselves: the caller holds mu. mu may be held while the
//   manager's stateMu is taken, never the reverse.
//
//   Online stays a public member: making it private would need the manager as a friend, a name from the
//   layer above. The manager is the only code that writes it after discovery, always under its stateMu
//   (which no one else can take). Others holding a Device read it only when something orders the read after
//   the manager's last write, such as a Snapshot taken after it.
//
// Ownership: discovery hands the Device out as a shared_ptr. The manager drops its reference in Close while
// an exchange that already picked the device up may still be waiting for mu; that exchange's copy keeps
// the object alive until it has seen Online cleared and let go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "velmorad/device/exchange_lock.hpp"
#include "velmorad/device/transport.hpp"

namespace velmorad {

class Device {
public:
    Device(std::unique_ptr<Transport> link, std::string manufacturer, std::string vendor, std::string product);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::string Manufacturer;
    std::string Vendor;   // four lower-case hexadecimal digits
    std::string Product;  // four lower-case hexadecimal digits
    bool Online = true;
    ExchangeLock mu;

    // Writes data as one length-prefixed frame and, when needResp is set, reads one reply frame within
    // timeoutMs and returns its packet bytes (empty when the device sent an empty transfer). Without
    // needResp the result holds no value. A timeoutMs of 0 or less fails every read at once with the
    // cancelled status. The write is bounded too, by timeoutMs or, when that gives no time, by
    // kWriteLimitMs: a device that never takes the frame must not keep the exchange lock (and with it a
    // shutdown) waiting for good. A failure whose deadline passed is marked so.
    static constexpr int kWriteLimitMs = 250;
    std::expected<std::optional<std::vector<std::uint8_t>>, TransferFailure> Do(std::span<const std::uint8_t> data,
                                                                                bool needResp, int timeoutMs);

    // Reads one more reply frame within timeoutMs, as the read of Do does (0 or less: the cancelled status at
    // once), for an exchange that reads on past frames that are not its reply.
    std::expected<std::vector<std::uint8_t>, TransferFailure> Read(int timeoutMs);

    // Reads and throws away reply frames still waiting on the IN endpoint, typically the answer to an
    // exchange whose read gave up before the chip replied: the chip keeps such a frame queued until
    // something reads it, also across a close and reopen of the handle. Each read waits at most sliceMs,
    // the first one that finds nothing (or fails) ends the drain, and at most maxFrames are taken, so a
    // quiet link costs one short read. Logs nothing; returns how many frames were dropped.
    static constexpr int kDrainSliceMs = 5;
    static constexpr std::size_t kDrainMaxFrames = 8;
    std::size_t DrainPending(int sliceMs = kDrainSliceMs, std::size_t maxFrames = kDrainMaxFrames);

    // Every read offers a fresh zero-filled buffer of 64 maximum-size IN packets; a reply must fit.
    std::size_t readSize() const;

    bool HoldsInterface() const;
    void ReleaseInterface();
    bool HoldsHandle() const;
    void CloseHandle();
    void EndContext();
    // All three tear-down steps, silently.
    void Close();

private:
    std::expected<void, TransferFailure> sendCommand(std::span<const std::uint8_t> command, int timeoutMs);
    std::expected<std::vector<std::uint8_t>, TransferFailure> readResponse(int timeoutMs);

    std::unique_ptr<Transport> link_;
};

}  // namespace velmorad

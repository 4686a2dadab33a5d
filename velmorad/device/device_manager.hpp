#pragma once
// DeviceManager: the one owner of the chip's USB device and of the verification-log store, the holder of
// the chip state that the heartbeat task keeps current, and the only way to exchange a command with the chip.
//
// Locks
//   stateMu      (DeviceManager) guards the fields below and the Online flag of the device in use. Held only
//                to read or write them: never across an exchange, a store operation or a log write, and never
//                while waiting for a device's mu.
//   Device::mu   held for one whole exchange in Do (handshake when due, sealing, write, read, unsealing), so
//                exchanges never interleave and the process-wide link state advances in wire order.
//   Order:       mu may be held while stateMu is taken; stateMu is never held while mu is taken.
//
// Fields (all guarded by stateMu; take what belongs together in one hold)
//   field                 written by                                    read by
//   UsbDevice             FindDevice (a new online device); Close (none) Do, heartbeat task, service gate/status
//   Database              constructor; DBClose (none)                    heartbeat task, service log query
//   Alive                 heartbeat task; Close (false)                  heartbeat task, service gate/status
//   Handshake             Do (set, with mu held, and only while the      Do (with mu held)
//                         device it used is still the one in use);
//                         heartbeat task and Close (clear)
//   HostBootCountInTpcm   heartbeat task                                 heartbeat task
//   Trustable             heartbeat task                                 service status
//   Chipid                heartbeat task                                 heartbeat task, get-verify-log request
//   Device::Online        set before FindDevice publishes the device;    Do (after taking mu), service status
//                         cleared by Close in the same hold that drops
//                         UsbDevice
//
// Device life: none -> present and online (FindDevice) -> taken out and marked offline (Close, under stateMu)
// -> released and closed (Close, under the device's mu) -> dropped. A closed device is never used again; the
// next one comes from FindDevice. Devices are held by shared_ptr so that an exchange that copied the pointer
// before Close keeps a valid object to lock, finds Online clear and fails instead of touching a closed handle.
//
// The store is held by shared_ptr for the same reason: DBClose drops it while the heartbeat task may be in
// the middle of a store call with its own copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "velmorad/device/device.hpp"
#include "velmorad/device/find_device.hpp"
#include "velmorad/support/error.hpp"

namespace velmorad {

class Database;
struct TpcmMessage;
struct Configs;
struct DeviceConfig;
struct DatabaseConfig;

class DeviceManager {
public:
    // A manager with the given store (may be null: the store is then absent), no device, and every chip state
    // field empty, false or 0. finder is the device search (FindDevice in production; tests hand in the
    // simulated chip); timeoutMs is the reply time limit of every exchange.
    DeviceManager(std::shared_ptr<velmorad::Database> store, DeviceFinder finder, std::int64_t timeoutMs);
    ~DeviceManager();

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // One sealed exchange with the chip; see the lock rules above. Every command is sealed and answered, so an
    // exchange with encrypt or needResp clear is refused before anything is written. When the handshake is
    // due, reply frames still queued on the device are dropped first (logged when there were any), so the new
    // link state does not start one reply behind.
    Result<TpcmMessage> Do(const TpcmMessage& message, bool needResp, bool encrypt);

    // Searches the bus; on success the new device becomes UsbDevice (under stateMu). On failure the manager
    // is left as it was.
    Status FindDevice(const DeviceConfig& config);

    // Takes the device out (clearing Online, Alive and Handshake in one hold of stateMu), then, holding the
    // device's mu, releases interface 0 and closes it. Safe to call twice and concurrently with Do.
    void Close();

    // Drops the store and closes it. Safe without a store.
    void DBClose();

    mutable std::mutex stateMu;
    std::shared_ptr<Device> UsbDevice;
    std::shared_ptr<velmorad::Database> Database;
    bool Alive = false;
    bool Handshake = false;
    std::uint32_t HostBootCountInTpcm = 0;
    bool Trustable = false;
    std::string Chipid;

private:
    friend void CheckHeartBeat(DeviceManager&, const DeviceConfig&, const DatabaseConfig&);
    friend void StopHeartBeat(DeviceManager&);

    DeviceFinder finder_;
    std::int64_t timeoutMs_;
    // The heartbeat task. It runs for the life of the process; the stop request exists so that tests (and the
    // destructor) can end it.
    std::jthread heartbeat_;
};

// Opens the store named by the configuration, makes the manager and searches the bus once, logging the
// outcome. Never fails: without a store or a device the manager simply holds none.
std::shared_ptr<DeviceManager> NewDeviceManager(const Configs& configs);

// The same with the store and the device search supplied by the caller.
std::shared_ptr<DeviceManager> NewDeviceManager(std::shared_ptr<velmorad::Database> store, DeviceFinder finder,
                                                const DeviceConfig& config);

// Starts the heartbeat task of dm (one thread, owned by dm) and returns at once. The task copies both
// configuration groups. Calling it while a task runs is a no-op.
void CheckHeartBeat(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig);

// Asks the heartbeat task to stop and waits for the cycle in progress to finish. Production never calls it;
// the process ends without waiting for the task.
void StopHeartBeat(DeviceManager& dm);

}  // namespace velmorad

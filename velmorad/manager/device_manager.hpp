#pragma once
// DeviceManager: the one owner of the chip's USB device and of the verification-log store, the holder of
// the chip state that the heartbeat task keeps current, and the only way to exchange a command with the chip.
//
// Locks
//   stateMu      (DeviceManager) guards the fields below and the Online flag of the device in use. Held only
//                to read or write them: never across an exchange, a store operation or a log write, and never
//                while waiting for a device's mu.
//   Device::mu   held for one whole exchange in Do (handshake when due, sealing, write, read, unsealing), so
//                exchanges never interleave and the process-wide link state advances in wire order. Served
//                in arrival order (ExchangeLock): an exchange waits only for those that were waiting before
//                it. When an exchange finds the chip silent (a transfer ran into its deadline), the request
//                exchanges waiting at that moment are refused at once instead of each waiting a full reply
//                time-out; the heartbeat's probe is never refused, since it is how the chip is found again.
//   wakeMu_      guards wakeRequested_: a request that found the chip silent asks the heartbeat task to end
//                its pause, so the chip is probed now rather than an interval later. Nothing else is taken
//                while it is held.
//   Order:       mu may be held while stateMu or wakeMu_ is taken; neither is held while mu is taken.
//
// Fields (all guarded by stateMu and private to the manager; each operation takes what belongs together in
// one hold). Readers take Snapshot, a copy of every field made in one hold, and read the copy without a lock.
//   field                 written by                                    read by (in a Snapshot unless said)
//   UsbDevice             FindDevice (a new online device); Close (none) Do, Close; heartbeat task, service
//                                                                        gate/status
//   Database              constructor; DBClose (none)                    heartbeat task and log copy, service
//                                                                        log query
//   Alive                 HeartbeatReplied; SyncPageFailed (false);      heartbeat task and log copy, service
//                         Close and Do on a silent chip (false)          gate/status
//   Handshake             Do (set, with mu held, and only while the      Do (with mu held)
//                         device it used is still the one in use;
//                         clear after an exchange that lost step);
//                         HeartbeatReplied (not alive) and Close (clear)
//   HostBootCountInTpcm   HeartbeatReplied                               log copy
//   Trustable             HeartbeatReplied                               service status
//   Chipid                HeartbeatReplied                               log copy, service (for the
//                                                                        get-verify-log request)
//   Device::Online        set before FindDevice publishes the device;    Do (after taking mu)
//                         cleared by Close in the same hold that drops
//                         UsbDevice
//
// Who calls which operation
//   FindDevice            start-up (NewDeviceManager); heartbeat task, when no device is in use
//   Do                    heartbeat task (the probe, Asker::probe); log copy (each page); service requests
//   HeartbeatReplied      heartbeat task, with what a heartbeat reply reported
//   SyncPageFailed        log copy, when a page's exchange or its reply failed
//   Close                 heartbeat task, after a failed heartbeat exchange; main at shutdown
//   DBClose               main at shutdown, after Close
//   Snapshot              heartbeat task (once per cycle, handed on to the log copy); service gate, status,
//                         log query and the recorded chip identifier
//
// Device life: none -> present and online (FindDevice) -> taken out and marked offline (Close, under stateMu)
// -> released and closed (Close, under the device's mu) -> dropped. A closed device is never used again; the
// next one comes from FindDevice. Devices are held by shared_ptr so that an exchange that copied the pointer
// before Close keeps a valid object to lock, finds Online clear and fails instead of touching a closed handle.
//
// The store is held by shared_ptr for the same reason: DBClose drops it while the heartbeat task may be in
// the middle of a store call with its own copy.
//
// Link step: after an exchange whose write or read failed, or whose reply did not unseal, the two ends may
// disagree on the sequence numbers, and the chip may still send the missing reply later. Such an exchange
// clears Handshake, so the next exchange, whoever makes it, drains what waits on the device and starts a new
// link state: a reply left over from before can then never unseal as the answer to a later exchange. Frames
// still on their way when the handshake goes out (a slow chip, a very late reply) reach the command's read
// ahead of its reply; that exchange reads past every frame that is not sealed-and-unsealing under the new
// state, within its one reply time limit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "velmorad/device/device.hpp"
#include "velmorad/device/find_device.hpp"

namespace velmorad {

class Database;
struct HeartBeatReply;
struct TpcmMessage;
struct Configs;
struct DeviceConfig;

// The chip state. The manager holds one under stateMu (the table above) and hands out copies only: a copy
// made by DeviceManager::Snapshot is the state at one moment, read without a lock. The device's Online flag is not
// part of it: the device in use is online by construction (the flag is set before the device is published
// and cleared in the hold that drops it). The device's identifiers may be read through a copy without a
// lock (device.hpp).
struct ChipState {
    std::shared_ptr<Device> UsbDevice;
    std::shared_ptr<velmorad::Database> Database;
    bool Alive = false;
    bool Handshake = false;
    std::uint32_t HostBootCountInTpcm = 0;
    bool Trustable = false;
    std::string Chipid;
};

class DeviceManager {
public:
    // A manager with the given store (may be null: the store is then absent), no device, and every chip state
    // field empty, false or 0. finder is the device search (FindDevice in production; tests hand in the
    // simulated chip); timeoutMs is the reply time limit of every exchange.
    DeviceManager(std::shared_ptr<velmorad::Database> store, DeviceFinder finder, std::int64_t timeoutMs);
    ~DeviceManager();

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Who asks for an exchange: a request may be refused when an earlier exchange found the chip silent; the
    // heartbeat's probe never is.
    enum class Asker { request, probe };

    // One sealed exchange with the chip; see the lock rules above. Every command is sealed and answered, so an
    // exchange with encrypt or needResp clear is refused before anything is written. When the handshake is
    // due, reply frames still queued on the device are dropped first (logged when there were any), and the
    // command's read passes over frames that are not its sealed reply (each logged) until its time limit; it
    // then fails "解密响应失败: ..." when one of them did not unseal, else "发送命令失败: ...". An exchange that finds the chip silent also clears Alive:
    // the chip counts as not alive until a heartbeat finds it alive again.
    Result<TpcmMessage> Do(const TpcmMessage& message, bool needResp, bool encrypt, Asker asker = Asker::request);

    // Searches the bus; on success the new device becomes UsbDevice (under stateMu). On failure the manager
    // is left as it was.
    Status FindDevice(const DeviceConfig& config);

    // A heartbeat reply came back. Alive: the chip counts as alive with the boot count, trust state and
    // identifier it reported; Handshake stays. Not alive: Alive and Handshake clear, the count 0, Trustable
    // false, no identifier, so the next exchange starts a new link state. The device stays in use either way.
    void HeartbeatReplied(const HeartBeatReply& reply);

    // A page of the log copy failed (its exchange or its reply): the chip counts as not alive, so no copy
    // runs until a heartbeat finds it alive again. Nothing else changes.
    void SyncPageFailed();

    // Takes the device out (clearing Online, Alive and Handshake in one hold of stateMu), then, holding the
    // device's mu, releases interface 0 and closes it. Safe to call twice and concurrently with Do.
    void Close();

    // Drops the store and closes it. Safe without a store.
    void DBClose();

    // A copy of the chip state, taken in one hold of stateMu: the fields agree with each other as the last
    // writer left them. Not to be called while stateMu is held.
    ChipState Snapshot() const;

    // Ends the heartbeat task's pause now (or its next one, when it is not pausing).
    void WakeHeartBeat();
    // The heartbeat task's pause: returns after interval, at a stop request, or when woken; true when woken.
    bool PauseHeartBeat(std::stop_token stop, std::chrono::milliseconds interval);

    // The heartbeat task's thread (CheckHeartBeat and StopHeartBeat in heartbeat.hpp). The manager owns it so
    // that the task never outlives the manager it works on: the destructor stops it first. Both are called
    // by whoever owns the manager (start-up; tests), never by the task itself, and not concurrently with
    // each other; they take no lock.
    // Runs task on the heartbeat thread and returns at once; does nothing while a task runs.
    void StartHeartBeatTask(std::function<void(std::stop_token)> task);
    // Asks the task to stop and waits for the cycle in progress to finish; nothing when no task runs.
    void StopHeartBeatTask();

private:
    // Guards state_ and the Online flag of the device in use.
    mutable std::mutex stateMu;
    ChipState state_;

    // An exchange that lost step with the chip; silent when a transfer ran into its deadline.
    void lostStep(const std::shared_ptr<Device>& dev, bool silent, Asker asker);

    DeviceFinder finder_;
    std::int64_t timeoutMs_;
    std::mutex wakeMu_;
    std::condition_variable_any wake_;
    bool wakeRequested_ = false;
    // The heartbeat task. It runs for the life of the process; the stop request exists so that tests (and the
    // destructor) can end it.
    std::jthread heartbeat_;
};

// The longest one exchange may take under the reply time limit `timeoutMs`, limited as Do limits it: a
// handshake's write and read, then the command's write and read.
std::chrono::milliseconds LongestExchange(std::int64_t timeoutMs);

// Opens the store named by the configuration, makes the manager and searches the bus once, logging the
// outcome. Never fails: without a store or a device the manager simply holds none.
std::shared_ptr<DeviceManager> NewDeviceManager(const Configs& configs);

// The same with the store and the device search supplied by the caller.
std::shared_ptr<DeviceManager> NewDeviceManager(std::shared_ptr<velmorad::Database> store, DeviceFinder finder,
                                                const DeviceConfig& config);

}  // namespace velmorad

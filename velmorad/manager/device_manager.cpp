#include "velmorad/manager/device_manager.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/commands/message.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/database/database.hpp"
#include "velmorad/support/caller.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {

namespace {

constexpr const char* kOffline = "USB 设备未初始化或不在线";
// A request that was waiting for the device when another exchange found the chip silent.
constexpr const char* kSilent = "设备未连接或未响应";

// The device link takes its time limit as an int; anything beyond that is "no practical limit", and 0 or
// less keeps its meaning of "no time at all".
int clampTimeout(std::int64_t ms) {
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

// What is left of an exchange's time limit for its next read. A limit of 0 or less keeps its meaning of "no
// time at all"; a deadline already passed gives 0, which ends the read at once as a time-out.
int remainingMs(std::chrono::steady_clock::time_point deadline, int timeout) {
    if (timeout <= 0) return timeout;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), timeout));
}

}  // namespace

std::chrono::milliseconds LongestExchange(std::int64_t timeoutMs) {
    const std::int64_t limit = clampTimeout(timeoutMs);
    const std::int64_t write = limit > 0 ? limit : Device::kWriteLimitMs;
    const std::int64_t read = std::max<std::int64_t>(limit, 0);
    return std::chrono::milliseconds(2 * (write + read));
}

DeviceManager::DeviceManager(std::shared_ptr<velmorad::Database> store, DeviceFinder finder, std::int64_t timeoutMs)
    : finder_(std::move(finder)), timeoutMs_(timeoutMs) {
    state_.Database = std::move(store);
}

DeviceManager::~DeviceManager() { StopHeartBeatTask(); }

Result<TpcmMessage> DeviceManager::Do(const TpcmMessage& message, bool needResp, bool encrypt, Asker asker) {
    std::shared_ptr<Device> dev;
    {
        std::lock_guard state(stateMu);
        dev = state_.UsbDevice;
    }
    if (!dev) return fail(kOffline);

    if (!dev->mu.acquire(asker == Asker::request)) return fail(kSilent);
    std::lock_guard exchange(dev->mu, std::adopt_lock);
    bool handshakeDue = false;
    {
        std::lock_guard state(stateMu);
        // Close marks the device offline before it waits for mu, so an exchange that queued behind the close
        // stops here instead of touching a released interface.
        if (!dev->Online) return fail(kOffline);
        handshakeDue = encrypt && !state_.Handshake;
    }
    // The chip's turn came for a request whose client has gone meanwhile: the command would change the chip
    // for nobody (and a client that retried would have it done twice). Nothing is sent, the link is as it was.
    if (!caller::Waiting()) return fail("command not sent: its client has gone");
    // Every command is sealed and answered; the link offers no plain packets, and a sealed command without a
    // reply would leave the receive sequence out of step with the chip.
    if (!encrypt || !needResp) return fail("unsupported exchange: every command is sealed and answered");

    const int timeout = clampTimeout(timeoutMs_);
    if (handshakeDue) {
        std::optional<Bytes> packet = velmorad::Handshake();
        if (!packet) return fail("握手包生成失败");
        // Frames already waiting belong to the old link state: the late answer to an exchange that gave up.
        // Dropping them in one short read spares the command's reply time; frames still on their way are
        // read past after the handshake.
        if (std::size_t stale = dev->DrainPending(); stale > 0) {
            logx::printf("Discarded {} stale reply frame(s) before the handshake", stale);
        }
        // The chip's answer to the handshake carries nothing we use, and a chip that does not answer it may
        // still take the sealed command, so its outcome is deliberately ignored.
        (void)dev->Do(*packet, true, timeout);
        std::lock_guard state(stateMu);
        // Only for the device still in use: a Close that ran meanwhile cleared the flag for the next device.
        if (state_.UsbDevice == dev && dev->Online) state_.Handshake = true;
    }

    Result<Bytes> sealed = EncryptBytes(message);
    if (!sealed) return fail(errorf("加密失败: {}", sealed.error().message()));

    if (auto sent = dev->Do(*sealed, false, timeout); !sent) {
        lostStep(dev, sent.error().deadlinePassed, asker);
        return fail(errorf("发送命令失败: {}", sent.error().message()));
    }
    // One time limit for the reply, however many frames the read has to pass on the way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    std::optional<Error> unsealFailure;
    for (;;) {
        auto reply = dev->Read(remainingMs(deadline, timeout));
        if (!reply) {
            // A chip that sent a frame that did not unseal is not silent, as when such a frame comes alone.
            lostStep(dev, reply.error().deadlinePassed && !unsealFailure, asker);
            if (unsealFailure) return fail(errorf("解密响应失败: {}", unsealFailure->message()));
            return fail(errorf("发送命令失败: {}", reply.error().message()));
        }
        Result<TpcmMessage> opened = DecryptBytes(*reply);
        if (!handshakeDue) {
            if (opened) return opened;
            lostStep(dev, false, asker);
            return fail(errorf("解密响应失败: {}", opened.error().message()));
        }
        // Right after a handshake the frames ahead of the reply are the handshake's plain answer and replies
        // sealed under the replaced link state, perhaps still on their way when the handshake went out (a
        // slow chip, a reply that came late). Only a sealed frame that unseals under the new state is this
        // command's reply; a refused frame leaves the link state as it was, so reading on is safe.
        if (opened && IsSealed(*reply)) return opened;
        if (!opened) unsealFailure = std::move(opened.error());
        logx::line("Discarded a stale reply frame after the handshake");
    }
}

void DeviceManager::lostStep(const std::shared_ptr<Device>& dev, bool silent, Asker asker) {
    {
        std::lock_guard state(stateMu);
        // A device closed meanwhile took its flags with it; the next device starts clear anyway.
        if (state_.UsbDevice == dev) {
            state_.Handshake = false;
            if (silent) state_.Alive = false;
        }
    }
    if (!silent) return;
    dev->mu.refuseWaiting();
    // The heartbeat's own probe failing closes the device and the search follows after the pause; waking
    // the task for it would only turn a dead chip into a busy loop.
    if (asker == Asker::request) WakeHeartBeat();
}

void DeviceManager::WakeHeartBeat() {
    {
        std::lock_guard lock(wakeMu_);
        wakeRequested_ = true;
    }
    wake_.notify_all();
}

bool DeviceManager::PauseHeartBeat(std::stop_token stop, std::chrono::milliseconds interval) {
    std::unique_lock lock(wakeMu_);
    const bool woken = wake_.wait_for(lock, stop, interval, [this] { return wakeRequested_; });
    wakeRequested_ = false;
    return woken;
}

Status DeviceManager::FindDevice(const DeviceConfig& config) {
    auto found = finder_(config.VID, config.PID, config.Manufacturer);
    if (!found) return fail(std::move(found.error()));
    std::shared_ptr<Device> dev = std::move(*found);
    std::lock_guard state(stateMu);
    dev->Online = true;
    state_.UsbDevice = std::move(dev);
    return {};
}

void DeviceManager::HeartbeatReplied(const HeartBeatReply& reply) {
    std::lock_guard state(stateMu);
    state_.Alive = reply.alive;
    if (reply.alive) {
        state_.HostBootCountInTpcm = reply.hostBootCount;
        state_.Trustable = reply.trustable;
        state_.Chipid = reply.chipid;
        return;
    }
    // A chip that answers but not as alive may have lost the link state too: the next exchange handshakes.
    state_.Handshake = false;
    state_.HostBootCountInTpcm = 0;
    state_.Trustable = false;
    state_.Chipid.clear();
}

void DeviceManager::SyncPageFailed() {
    std::lock_guard state(stateMu);
    state_.Alive = false;
}

void DeviceManager::Close() {
    logx::line("Closing DeviceManager...");
    std::shared_ptr<Device> dev;
    {
        std::lock_guard state(stateMu);
        dev = std::exchange(state_.UsbDevice, nullptr);
        if (dev) dev->Online = false;
        state_.Alive = false;
        state_.Handshake = false;
    }
    if (dev) {
        // Waits for an exchange in progress; exchanges that queue behind us find the device offline.
        std::lock_guard exchange(dev->mu);
        if (dev->HoldsInterface()) {
            logx::line("Releasing USB interface...");
            dev->ReleaseInterface();
        }
        if (dev->HoldsHandle()) {
            logx::line("Closing USB device...");
            dev->CloseHandle();
        }
        dev->EndContext();
    }
    logx::line("DeviceManager closed successfully");
}

ChipState DeviceManager::Snapshot() const {
    std::lock_guard state(stateMu);
    return state_;
}

void DeviceManager::DBClose() {
    std::shared_ptr<velmorad::Database> store;
    {
        std::lock_guard state(stateMu);
        store = std::exchange(state_.Database, nullptr);
    }
    if (store) {
        logx::line("Closing database connection...");
        (void)store->Close();
    }
    logx::line("Database connection closed successfully");
}

void DeviceManager::StartHeartBeatTask(std::function<void(std::stop_token)> task) {
    if (heartbeat_.joinable()) return;
    heartbeat_ = std::jthread(std::move(task));
}

void DeviceManager::StopHeartBeatTask() {
    if (!heartbeat_.joinable()) return;
    heartbeat_.request_stop();
    heartbeat_.join();
}

std::shared_ptr<DeviceManager> NewDeviceManager(std::shared_ptr<velmorad::Database> store, DeviceFinder finder,
                                                const DeviceConfig& config) {
    auto dm = std::make_shared<DeviceManager>(std::move(store), std::move(finder), config.Timeout);
    if (Status found = dm->FindDevice(config); !found) {
        logx::printf("Error finding device: {}", found.error().message());
    } else {
        logx::line("Device found successfully");
    }
    return dm;
}

std::shared_ptr<DeviceManager> NewDeviceManager(const Configs& configs) {
    DeviceFinder search = [](const std::string& vid, const std::string& pid, const std::string& manufacturer) {
        return velmorad::FindDevice(vid, pid, manufacturer);
    };
    return NewDeviceManager(NewDatabase(configs.Database.DBFile), std::move(search), configs.Device);
}

}  // namespace velmorad

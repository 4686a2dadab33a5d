#include "velmorad/manager/heartbeat.hpp"

#include <algorithm>
#include <chrono>

#include "velmorad/support/log.hpp"

namespace velmorad {

namespace {

void heartbeatCycle(DeviceManager& dm, const HeartBeat& heartBeat) {
    logx::line("Sending heartbeat...");
    Result<TpcmMessage> reply =
        dm.Do(heartBeat.Request(), heartBeat.NeedResponse, heartBeat.NeedEncrypt, DeviceManager::Asker::probe);
    if (!reply) {
        logx::printf("Error sending heartbeat: {}", reply.error().message());
        dm.Close();
        return;
    }
    const HeartBeatReply status = heartBeat.Response(*reply);
    logx::line(status.alive ? "Device heartbeat alive\n" : "Device heartbeat not alive\n");
    dm.HeartbeatReplied(status);
}

}  // namespace

void RunCycle(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig,
              const HeartBeat& heartBeat, SyncProgress& progress) {
    const ChipState state = dm.Snapshot();
    if (!state.UsbDevice) {
        logx::line("Find device again...");
        if (Status found = dm.FindDevice(config); !found) {
            logx::printf("Error finding device: {}", found.error().message());
        } else {
            logx::line("Device found successfully");
        }
        return;
    }

    if (SyncLog(dm, dbConfig, state, progress)) return;
    heartbeatCycle(dm, heartBeat);
    progress.heartbeatDue = false;
}

void SendHeartBeat(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig,
                   const HeartBeat& heartBeat, std::stop_token stop) {
    SyncProgress progress;
    // A request that found the chip silent ends the pause early (see DeviceManager::WakeHeartBeat), so the
    // chip is probed now. A reply that came too late for that request may still reach the probe and fail
    // it, which closes the device; the search and the heartbeat after it then follow at once as well, so one
    // late reply does not keep the chip out of use for a whole interval. At most two cycles go unpaused
    // per wake, so a dead chip is never probed in a loop.
    int unpaused = 0;
    while (!stop.stop_requested()) {
        RunCycle(dm, config, dbConfig, heartBeat, progress);
        if (unpaused > 0) {
            --unpaused;
            const ChipState state = dm.Snapshot();
            if (!state.UsbDevice || !state.Alive) continue;
            unpaused = 0;
        }
        if (config.HeartBeatInterval > 0) {
            // Capped far beyond any useful interval so that the deadline cannot overflow the clock.
            constexpr std::int64_t kLongestPauseMs = 100LL * 365 * 24 * 3600 * 1000;
            const auto interval = std::chrono::milliseconds(std::min(config.HeartBeatInterval, kLongestPauseMs));
            if (dm.PauseHeartBeat(stop, interval)) unpaused = 2;
        }
    }
}

void CheckHeartBeat(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig) {
    dm.StartHeartBeatTask([&dm, config, dbConfig, heartBeat = NewHeartBeat()](std::stop_token stop) {
        SendHeartBeat(dm, config, dbConfig, heartBeat, stop);
    });
}

void StopHeartBeat(DeviceManager& dm) { dm.StopHeartBeatTask(); }

}  // namespace velmorad

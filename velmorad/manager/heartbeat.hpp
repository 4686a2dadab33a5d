#pragma once
// The heartbeat task: keeps the device manager's view of the chip current and copies the chip's
// verification log into the store.
//
// Each cycle does exactly one thing, then pauses for the configured heartbeat interval:
//   - no device in use: search the bus again;
//   - a sync cycle is due (see log_sync.hpp): fetch the next range of the chip's log and store it;
//   - otherwise: send a heartbeat and record what the chip reports.
//
// Threads: the cycle runs on the task's own thread. It reads the manager's state through Snapshot (once, at
// the start of the cycle), changes it only through the manager's operations for what happened (FindDevice,
// HeartbeatReplied, SyncPageFailed, Close), and exchanges through DeviceManager::Do like any request.

#include <cstdint>
#include <stop_token>
#include <string>

#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/manager/device_manager.hpp"
#include "velmorad/manager/log_sync.hpp"

namespace velmorad {

// Starts the heartbeat task of dm (one thread, owned by dm) and returns at once. The task copies both
// configuration groups. Calling it while a task runs is a no-op.
void CheckHeartBeat(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig);

// Asks the heartbeat task to stop and waits for the cycle in progress to finish. Production never calls it;
// the process ends without waiting for the task.
void StopHeartBeat(DeviceManager& dm);

// One cycle, without the pause.
void RunCycle(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig,
              const HeartBeat& heartBeat, SyncProgress& progress);

// Runs cycles until stop is requested (in production: never), pausing heartbeat milliseconds after each;
// an interval of 0 or less means no pause. The first cycle starts at once.
void SendHeartBeat(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig,
                   const HeartBeat& heartBeat, std::stop_token stop);

}  // namespace velmorad

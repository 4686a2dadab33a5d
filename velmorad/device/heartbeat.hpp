#pragma once
// The heartbeat task: keeps the device manager's view of the chip current and copies the chip's
// verification log into the store.
//
// Each cycle does exactly one thing, then pauses for the configured heartbeat interval:
//   - no device in use: search the bus again;
//   - the chip identifier is known, the chip alive, and the store (or the range the chip last answered
//     completely) lags behind the chip's host boot count: fetch the next range page by page and store it;
//   - otherwise: send a heartbeat and record what the chip reports.
//
// A sync cycle stores its records only when every page of the range arrived, and then all of them in one
// transaction: storing the pages that did arrive would move the stored maximum into a boot whose remaining
// records are on the failed page, and the next range would start after them. A failed cycle stores nothing
// and the next sync cycle asks the same range again.
//
// The chip may answer a range with no records at all (boots it did not measure). The stored maximum then
// does not move, so the task remembers, in memory only, where the last completely answered range of the
// chip in use ended, and starts the next range after the larger of that and the stored maximum.
//
// Threads: the cycle runs on the task's own thread; it reads and writes the manager's state under stateMu
// only for the moment of the read or write, and exchanges through DeviceManager::Do like any request.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/device/device_manager.hpp"

namespace velmorad {

// What the task knows about the chip's log beyond the store; lives as long as the task.
struct SyncProgress {
    std::string chipid;                       // the chip the value below belongs to
    std::optional<std::uint32_t> answeredTo;  // end of the last range that chip answered completely
};

// One cycle, without the pause.
void RunCycle(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig,
              const HeartBeat& heartBeat, SyncProgress& progress);

// Runs cycles until stop is requested (in production: never), pausing heartbeat milliseconds after each;
// an interval of 0 or less means no pause. The first cycle starts at once.
void SendHeartBeat(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig,
                   const HeartBeat& heartBeat, std::stop_token stop);

}  // namespace velmorad

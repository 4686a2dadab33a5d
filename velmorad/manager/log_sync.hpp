#pragma once
// Copying the chip's verification log into the store, one sync cycle at a time, for the heartbeat task.
//
// The chip's log only grows, in log order, and the chip answers a range of host boots with that boot's
// records in that order. A boot is complete once the chip reports a later host boot count; the boot in
// progress (the chip's current count) still gains records as its later stages are measured. So:
//   - a range starts after the last boot known to be copied whole, and otherwise at the highest stored boot,
//     which may have been stored while it was still in progress: of that boot the chip's records are matched
//     by content against the store's rows, and only those it does not hold are appended (records the store
//     refused in this run are remembered and not offered again; after a restart they are offered once more);
//   - the settled mark (in memory, for the chip in use) covers complete boots only, so it never passes over
//     a boot that may still gain records, and it lets ranges the chip answered with nothing be passed;
//   - after a restart the mark is gone and the highest stored boot is asked again, which costs a few records.
//
// Cycles that catch up on complete boots follow each other while each settles more of them. Any other sync
// cycle (the boot in progress, a range that settled nothing, a store that refused the cycle) is followed by
// a heartbeat before the chip is asked again, so heartbeats go out at least every other cycle and the boot
// in progress is looked at every other cycle.
//
// A sync cycle stores its records only when every page of the range arrived, and then all of them in one
// transaction; a failed cycle stores nothing and its range is asked again after the heartbeat.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmorad/config/config.hpp"
#include "velmorad/database/database.hpp"
#include "velmorad/manager/device_manager.hpp"

namespace velmorad {

// What the heartbeat task knows about the copy beyond the store; lives as long as the task.
struct SyncProgress {
    std::string chipid;                      // the chip the values below belong to
    std::optional<std::uint32_t> settledTo;  // every boot up to here was complete when copied, and copied whole
    std::uint32_t refusedBoot = 0;           // the boot of the records below
    std::vector<VerifyRecord> refused;       // records of that boot the store refused in this run
    bool heartbeatDue = false;               // the next cycle sends a heartbeat before the chip is asked again
};

// Runs a sync cycle when one is due and returns true; returns false when the cycle is to send a heartbeat
// instead (unknown chip, store unreadable, chip not alive, nothing to copy, or a heartbeat due).
// state is the manager's Snapshot taken at the start of the cycle.
bool SyncLog(DeviceManager& dm, const DatabaseConfig& dbConfig, const ChipState& state, SyncProgress& progress);

}  // namespace velmorad

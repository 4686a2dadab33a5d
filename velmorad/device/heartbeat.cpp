/*
 * Runs the heartbeat task's cycles: RunCycle snapshots the manager's state under stateMu, then
 * searches the bus, syncs a range of verification-log entries into the store, or sends a
 * heartbeat. A sync pages through the chip's log, tags each record with the snapshot's chip
 * identifier, appends all of them in one call and advances SyncProgress. SendHeartBeat loops the
 * cycles on the thread CheckHeartBeat starts, keeping SyncProgress for the task's whole life.
 */
#include "velmorad/device/heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "velmorad/commands/verify_commands.hpp"
#include "velmorad/database/database.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {

namespace {

// A copy taken in one hold of stateMu; holding the store by shared_ptr keeps it alive through a
// concurrent DBClose for the rest of the cycle.
struct CycleView {
    std::string chipid;
    std::shared_ptr<Database> store;
    bool alive = false;
    std::uint32_t hostBootCountInTpcm = 0;
};

// With Alive false, RunCycle's next turn sends a heartbeat instead of syncing.
void clearAlive(DeviceManager& dm) {
    std::lock_guard state(dm.stateMu);
    dm.Alive = false;
}

VerifyRecord toRecord(const VerifyLogItem& item, const std::string& chipid) {
    VerifyRecord r;
    r.name = item.name;
    r.basis = item.basis;
    r.hash = item.hash;
    r.chipid = chipid;
    r.bmcBootCount = item.bmc_boot_count;
    r.hostBootCount = item.host_boot_count;
    r.verifyTarget = item.verify_target;
    r.timeStamp = item.timestamp;
    r.verifyResult = item.verify_result;
    return r;
}

// Fetches [start, end] page by page. Gives the records of every page, or nothing when any page failed (the
// failure is logged and the chip marked not alive, so the next cycle sends a heartbeat first).
std::optional<std::vector<VerifyLogItem>> fetchRange(DeviceManager& dm, std::uint32_t start, std::uint32_t end) {
    std::vector<VerifyLogItem> verifyLogs;
    std::uint16_t page = 0;
    bool moreDataComing = true;
    while (moreDataComing) {
        GetVerifyLog cmd = NewGetVerifyLog(page, 1, start, end, 0, 0);
        Result<TpcmMessage> reply = dm.Do(cmd.Request(), cmd.NeedResponse, cmd.NeedEncrypt);
        if (!reply) {
            clearAlive(dm);
            logx::printf("Error fetching verify logs: {}\n", reply.error().message());
            return std::nullopt;
        }
        auto items = cmd.Response(*reply);
        if (!items) {
            logx::printf("Error fetching verify logs: {}\n", items.error().message());
            clearAlive(dm);
            return std::nullopt;
        }
        // Pages are appended in the order received, and the loop ends only on a page that reports
        // no more data.
        verifyLogs.insert(verifyLogs.end(), std::make_move_iterator(items->items.begin()),
                          std::make_move_iterator(items->items.end()));
        moreDataComing = items->moreDataComing;
        ++page;  // 16 bits on the wire: 65535 is followed by 0
    }
    return verifyLogs;
}

void syncCycle(DeviceManager& dm, const DatabaseConfig& dbConfig, const CycleView& view, std::uint32_t from,
               SyncProgress& progress) {
    logx::line("Syncing Database ...");
    // Example: from 10, batch 50 and chip count 40 give start 11, widened 61 and range [11, 40];
    // with chip count 200 the range is [11, 61].
    const std::uint32_t start = from + 1;
    // The width is added modulo 2^32, so a negative or huge setting can give an end below the start; the
    // request goes out as computed and the chip decides what such a range holds.
    const std::uint32_t widened = start + static_cast<std::uint32_t>(dbConfig.DBSyncBatchSize);
    const std::uint32_t netxFetchingLogTo = std::min(view.hostBootCountInTpcm, widened);

    auto verifyLogs = fetchRange(dm, start, netxFetchingLogTo);
    if (!verifyLogs) return;

    std::vector<VerifyRecord> records;
    records.reserve(verifyLogs->size());
    for (const VerifyLogItem& item : *verifyLogs) records.push_back(toRecord(item, view.chipid));

    Result<CycleOutcome> stored = AppendVerifyRecords(view.store.get(), records);
    if (!stored) {
        // Nothing of the cycle was kept; the same range is asked again.
        logx::printf("Error saving verify record: {}\n", stored.error().message());
        return;
    }
    // Records the store refused one by one are only logged; the progress below still moves past
    // them.
    for (const RefusedRecord& refused : stored->refused) {
        logx::printf("Error saving verify record: {}\n", refused.error.message());
    }
    // A range whose end wrapped below its start says nothing about the boots after the start.
    if (netxFetchingLogTo >= start) progress = SyncProgress{view.chipid, netxFetchingLogTo};
}

void heartbeatCycle(DeviceManager& dm, const HeartBeat& heartBeat) {
    logx::line("Sending heartbeat...");
    // Any exchange failure closes the device, so the next cycle starts by searching the bus.
    Result<TpcmMessage> reply = dm.Do(heartBeat.Request(), heartBeat.NeedResponse, heartBeat.NeedEncrypt);
    if (!reply) {
        logx::printf("Error sending heartbeat: {}", reply.error().message());
        dm.Close();
        return;
    }
    HeartBeatReply status = heartBeat.Response(*reply);
    if (status.alive) {
        logx::line("Device heartbeat alive\n");
        std::lock_guard state(dm.stateMu);
        dm.Alive = true;
        dm.HostBootCountInTpcm = status.hostBootCount;
        dm.Trustable = status.trustable;
        dm.Chipid = status.chipid;
    } else {
        // A not-alive reply also clears Handshake, forcing a fresh handshake on the next exchange,
        // and clears the chip identifier and boot count, so no sync runs until an alive reply.
        logx::line("Device heartbeat not alive\n");
        std::lock_guard state(dm.stateMu);
        dm.Alive = false;
        dm.Handshake = false;
        dm.HostBootCountInTpcm = 0;
        dm.Trustable = false;
        dm.Chipid.clear();
    }
}

}  // namespace

void RunCycle(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig,
              const HeartBeat& heartBeat, SyncProgress& progress) {
    bool haveDevice = false;
    {
        std::lock_guard state(dm.stateMu);
        haveDevice = dm.UsbDevice != nullptr;
    }
    if (!haveDevice) {
        logx::line("Find device again...");
        if (Status found = dm.FindDevice(config); !found) {
            logx::printf("Error finding device: {}", found.error().message());
        } else {
            logx::line("Device found successfully");
        }
        return;
    }

    CycleView view;
    {
        std::lock_guard state(dm.stateMu);
        view.chipid = dm.Chipid;
        view.store = dm.Database;
        view.alive = dm.Alive;
        view.hostBootCountInTpcm = dm.HostBootCountInTpcm;
    }

    // With no chip identifier the store is not asked and from stays 0; a failed store read forces
    // a heartbeat cycle instead of a sync.
    std::uint64_t hostBootCountInDB = 0;
    bool storeRead = true;
    if (!view.chipid.empty()) {
        Result<std::uint64_t> max = GetMaxHostBootCount(view.store.get(), view.chipid);
        if (!max) {
            logx::printf("Error reading database: {}\n", max.error().message());
            storeRead = false;
        } else {
            hostBootCountInDB = *max;
        }
    }

    std::uint32_t from = static_cast<std::uint32_t>(hostBootCountInDB);
    // Progress counts only for the same chip: stored maximum 30 and answeredTo 45 for this chip
    // give from 45, whereas another chip identifier leaves from at 30.
    if (progress.answeredTo && progress.chipid == view.chipid) from = std::max(from, *progress.answeredTo);

    // All four must hold to sync; in particular, a chip whose log is fully stored gets a heartbeat
    // each cycle.
    if (!view.chipid.empty() && storeRead && from < view.hostBootCountInTpcm && view.alive) {
        syncCycle(dm, dbConfig, view, from, progress);
    } else {
        heartbeatCycle(dm, heartBeat);
    }
}

void SendHeartBeat(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig,
                   const HeartBeat& heartBeat, std::stop_token stop) {
    SyncProgress progress;
    std::mutex pauseMu;
    std::condition_variable_any pause;
    // Stop is checked only between cycles, so a stop request waits for the cycle in progress.
    while (!stop.stop_requested()) {
        RunCycle(dm, config, dbConfig, heartBeat, progress);
        if (config.HeartBeatInterval > 0) {
            // Capped far beyond any useful interval so that the deadline cannot overflow the clock.
            constexpr std::int64_t kLongestPauseMs = 100LL * 365 * 24 * 3600 * 1000;
            const auto interval = std::chrono::milliseconds(std::min(config.HeartBeatInterval, kLongestPauseMs));
            std::unique_lock lock(pauseMu);
            // The predicate is always false, so the wait ends only at the interval or when stop is
            // requested, never on a spurious wakeup.
            pause.wait_for(lock, stop, interval, [] { return false; });
        }
    }
}

void CheckHeartBeat(DeviceManager& dm, const DeviceConfig& config, const DatabaseConfig& dbConfig) {
    // Returns without effect while heartbeat_ holds a thread.
    if (dm.heartbeat_.joinable()) return;
    // The task holds dm by reference and copies both configurations; one HeartBeat is built here
    // and reused by every cycle, and jthread passes its stop token as the argument.
    dm.heartbeat_ = std::jthread([&dm, config, dbConfig, heartBeat = NewHeartBeat()](std::stop_token stop) {
        SendHeartBeat(dm, config, dbConfig, heartBeat, stop);
    });
}

}  // namespace velmorad

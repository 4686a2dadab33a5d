#include "velmorad/manager/log_sync.hpp"

#include <algorithm>
#include <iterator>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "velmorad/commands/verify_commands.hpp"
#include "velmorad/support/log.hpp"

namespace velmorad {
namespace {

// What makes two records of one chip's boot the same one: every field but the chip, the boot and the row's
// id. A NULL stored time never equals a chip's record.
auto content(const VerifyRecord& r) {
    return std::make_tuple(static_cast<std::int64_t>(r.verifyTarget), std::cref(r.basis), std::cref(r.hash),
                           static_cast<std::int64_t>(r.bmcBootCount), static_cast<std::int64_t>(r.timeStamp),
                           r.verifyResult, std::cref(r.name));
}

auto content(const VerifyLogRow& row) {
    return std::make_tuple(row.verify_target, std::cref(row.basis), std::cref(row.hash), row.bmc_boot_count,
                           std::cref(row.timestamp), row.verify_result, std::cref(row.name));
}

// Marks the first stored row not yet taken that holds this record; false when there is none.
bool takeStored(const std::vector<VerifyLogRow>& held, std::vector<bool>& taken, const VerifyRecord& r) {
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!taken[i] && content(held[i]) == content(r)) {
            taken[i] = true;
            return true;
        }
    }
    return false;
}

bool refusedBefore(const SyncProgress& progress, const VerifyRecord& r) {
    return std::any_of(progress.refused.begin(), progress.refused.end(),
                       [&r](const VerifyRecord& refused) { return content(refused) == content(r); });
}

VerifyRecord toRecord(VerifyLogItem&& item, const std::string& chipid) {
    VerifyRecord r;
    r.name = std::move(item.name);
    r.basis = std::move(item.basis);
    r.hash = std::move(item.hash);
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
            dm.SyncPageFailed();
            logx::printf("Error fetching verify logs: {}\n", reply.error().message());
            return std::nullopt;
        }
        auto items = cmd.Response(*reply);
        if (!items) {
            logx::printf("Error fetching verify logs: {}\n", items.error().message());
            dm.SyncPageFailed();
            return std::nullopt;
        }
        verifyLogs.insert(verifyLogs.end(), std::make_move_iterator(items->items.begin()),
                          std::make_move_iterator(items->items.end()));
        moreDataComing = items->moreDataComing;
        ++page;  // 16 bits on the wire: 65535 is followed by 0
    }
    return verifyLogs;
}

// Where the next range lies. `reask` says that `start` is a boot the store already holds records of.
struct Range {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool reask = false;
};

Range nextRange(const SyncProgress& progress, std::uint32_t stored, std::uint32_t chipCount, std::int64_t batch) {
    Range r;
    std::uint32_t from = stored;
    if (progress.settledTo && *progress.settledTo >= stored) {
        from = *progress.settledTo;
        r.start = from + 1;
    } else {
        // A stored boot past the settled mark may have been stored while it was in progress.
        r.reask = stored > 0;
        r.start = r.reask ? stored : 1;
    }
    // The width is added modulo 2^32 to the boot after `from`, so a negative or huge setting can give an end
    // below the start; the request goes out as computed and the chip decides what such a range holds.
    const std::uint32_t widened = from + 1 + static_cast<std::uint32_t>(batch);
    r.end = std::min(chipCount, widened);
    return r;
}

}  // namespace

bool SyncLog(DeviceManager& dm, const DatabaseConfig& dbConfig, const ChipState& state, SyncProgress& progress) {
    if (state.Chipid.empty()) return false;
    Result<std::uint64_t> max = GetMaxHostBootCount(state.Database.get(), state.Chipid);
    if (!max) {
        logx::printf("Error reading database: {}\n", max.error().message());
        return false;
    }
    if (progress.chipid != state.Chipid) {
        const bool heartbeatDue = progress.heartbeatDue;
        progress = SyncProgress{};
        progress.chipid = state.Chipid;
        progress.heartbeatDue = heartbeatDue;
    }
    const std::uint32_t chipCount = state.HostBootCountInTpcm;
    // A chip whose count went back (reset) makes the mark meaningless.
    if (progress.settledTo && *progress.settledTo >= chipCount) progress.settledTo.reset();
    if (!state.Alive || progress.heartbeatDue || chipCount == 0) return false;

    const Range range = nextRange(progress, static_cast<std::uint32_t>(*max), chipCount, dbConfig.DBSyncBatchSize);
    if (range.start > chipCount) return false;

    std::vector<VerifyLogRow> held;
    if (range.reask) {
        Result<std::vector<VerifyLogRow>> rows = RecordsOfHostBoot(state.Database.get(), state.Chipid, range.start);
        if (!rows) {
            logx::printf("Error reading database: {}\n", rows.error().message());
            return false;
        }
        held = std::move(*rows);
    }

    logx::line("Syncing Database ...");
    // Unless this cycle settles more complete boots, the next one sends a heartbeat.
    progress.heartbeatDue = true;
    auto verifyLogs = fetchRange(dm, range.start, range.end);
    if (!verifyLogs) return true;

    // Of the boot asked again, a record the store already holds (each stored row stands for one record) or
    // one it refused earlier in this run stays out. Matching by content rather than by position or count
    // holds across a restart, when the refusals are forgotten (they are offered once more), and whatever
    // else the store holds of that boot.
    std::vector<VerifyRecord> records;
    records.reserve(verifyLogs->size());
    std::vector<bool> taken(held.size(), false);
    for (VerifyLogItem& item : *verifyLogs) {
        VerifyRecord record = toRecord(std::move(item), state.Chipid);
        if (range.reask && record.hostBootCount == range.start) {
            if (takeStored(held, taken, record)) continue;
            if (progress.refusedBoot == range.start && refusedBefore(progress, record)) continue;
        }
        records.push_back(std::move(record));
    }

    Result<CycleOutcome> stored = AppendVerifyRecords(state.Database.get(), records);
    if (!stored) {
        // Nothing of the cycle was kept; the same range is asked again after a heartbeat.
        logx::printf("Error saving verify record: {}\n", stored.error().message());
        return true;
    }
    for (const RefusedRecord& refused : stored->refused) {
        logx::printf("Error saving verify record: {}\n", refused.error.message());
        const VerifyRecord& record = records[refused.index];
        const auto boot = static_cast<std::uint32_t>(record.hostBootCount);
        if (boot != progress.refusedBoot) {
            progress.refusedBoot = boot;
            progress.refused.clear();
        }
        if (!refusedBefore(progress, record)) progress.refused.push_back(record);
    }

    // A range whose end wrapped below its start says nothing about the boots after the start; the boot in
    // progress is never settled.
    if (range.end >= range.start) {
        const std::uint32_t settled = std::min(range.end, chipCount - 1);
        const bool advanced = settled >= range.start && (!progress.settledTo || settled > *progress.settledTo);
        if (advanced) {
            progress.settledTo = settled;
            progress.heartbeatDue = settled + 1 >= chipCount;
        }
    }
    return true;
}

}  // namespace velmorad

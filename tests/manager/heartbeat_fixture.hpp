#pragma once
// The heartbeat tests' fixture: a manager over a LogChip and a store in a temporary file, one cycle at a
// time, with helpers that compare the store with the chip's log.

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <tuple>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "velmorad/commands/heart_beat.hpp"
#include "velmorad/manager/heartbeat.hpp"

namespace mgrtest {

inline const std::string kChip = LogChip::chipidOf(0xA5);

struct State {
    bool device = false;
    bool alive = false;
    bool handshake = false;
    std::uint32_t hostBootCount = 0;
    bool trustable = false;
    std::string chipid;

    bool operator==(const State&) const = default;
};

inline void PrintTo(const State& s, std::ostream* os) {
    *os << "{device " << s.device << ", alive " << s.alive << ", handshake " << s.handshake << ", count "
        << s.hostBootCount << ", trustable " << s.trustable << ", chipid '" << s.chipid << "'}";
}

// One stored row as the comparison with the chip's log needs it.
using RowKey = std::tuple<std::uint32_t, std::uint32_t, std::string>;  // host boot, target, hash

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override { start(velmorad::NewDatabase(file_.path())); }

    void start(std::shared_ptr<velmorad::Database> store) {
        finder_.chip = &chip_;
        dm_ = std::make_shared<velmorad::DeviceManager>(std::move(store), finder_.finder(), config_.Timeout);
        ASSERT_TRUE(dm_->FindDevice(config_));
    }

    void cycle() { velmorad::RunCycle(*dm_, config_, dbConfig_, heartBeat_, progress_); }

    // Cycles until the chip has been asked for a heartbeat `n` more times, at most `limit` cycles.
    void cyclesUntilHeartbeats(int n, int limit = 100) {
        const auto heartbeats = [&] {
            auto reqs = chip_.requests();
            return std::count_if(reqs.begin(), reqs.end(), [](const SealedRequest& r) { return r.cmd == 100; });
        };
        const auto target = heartbeats() + n;
        for (int i = 0; i < limit && heartbeats() < target; ++i) cycle();
        ASSERT_EQ(heartbeats(), target);
    }

    State state() const {
        const velmorad::ChipState s = dm_->Snapshot();
        return State{s.UsbDevice != nullptr, s.Alive, s.Handshake, s.HostBootCountInTpcm, s.Trustable, s.Chipid};
    }

    // Leaves the chip state as a heartbeat reply that reported the chip alive with these values does.
    void repliedAlive(std::uint32_t hostBootCount, bool trustable, const std::string& chipid) {
        dm_->HeartbeatReplied(
            {.alive = true, .hostBootCount = hostBootCount, .trustable = trustable, .chipid = chipid});
    }

    void storeBoots(const std::vector<LogRecord>& log) {
        std::vector<velmorad::VerifyRecord> rows;
        for (const LogRecord& r : log) rows.push_back(toRow(r));
        auto stored = velmorad::AppendVerifyRecords(store().get(), rows);
        ASSERT_TRUE(stored) << stored.error().message();
        ASSERT_TRUE(stored->refused.empty());
    }

    static velmorad::VerifyRecord toRow(const LogRecord& r) { return storedRow(r, kChip); }

    std::shared_ptr<velmorad::Database> store() const { return dm_->Snapshot().Database; }

    std::vector<RowKey> storedRows() const {
        auto rows = velmorad::GetRecordsByHostBootCount(store().get(), 0, UINT32_MAX, true, kChip);
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<RowKey> out;
        if (!rows) return out;
        for (const auto& r : *rows) {
            out.emplace_back(static_cast<std::uint32_t>(r.host_boot_count), static_cast<std::uint32_t>(r.verify_target),
                             r.hash);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::vector<RowKey> keysOf(const std::vector<LogRecord>& log) {
        std::vector<RowKey> out;
        for (const LogRecord& r : log) out.emplace_back(r.hostBootCount, r.verifyTarget, hex(r.hash));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges() const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const LogRequest& r : chip_.logRequests()) {
            if (r.page == 0) out.emplace_back(r.start, r.end);
        }
        return out;
    }

    TempStore file_;
    LogChip chip_;
    ChipFinder finder_;
    velmorad::DeviceConfig config_ = deviceConfig(200);
    velmorad::DatabaseConfig dbConfig_{"", 5};
    velmorad::HeartBeat heartBeat_ = velmorad::NewHeartBeat();
    velmorad::SyncProgress progress_;
    std::shared_ptr<velmorad::DeviceManager> dm_;
};

}  // namespace mgrtest

// The heartbeat task, one cycle at a time, against a simulated chip on the in-process link and a real store
// in a temporary file; and the task itself, running while other threads exchange.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "heartbeat_fixture.hpp"
#include "tests/testing/wait.hpp"
#include "velmorad/commands/message.hpp"
#include "velmorad/manager/heartbeat.hpp"
#include "velmorad/proto/handshake.hpp"

namespace mgrtest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing_support::eventually;
using ::testing::ElementsAre;

TEST_F(HeartbeatTest, FirstCycleSendsHandshakeAndHeartbeatWithoutAskingTheStore) {
    chip_.setIdentity(kChip, 0, 0);
    LogCapture log;
    cycle();
    EXPECT_THAT(log.lines(), ElementsAre("Sending heartbeat...", "Handshake packet generated successfully",
                                         "Device heartbeat alive"));
    EXPECT_THAT(chip_.packetSizes(), ElementsAre(velmorad::HANDSHAKE_PKT_LEN, 20u));
    EXPECT_EQ(state(), (State{true, true, true, 0, true, kChip}));
}

// Each row of the task's state table, from a chip already known and alive whose store is ahead of its count,
// so that no copy is due.
TEST_F(HeartbeatTest, StateTable) {
    const State known{true, true, true, 7, true, LogChip::chipidOf(0x11)};
    {
        velmorad::VerifyRecord upTo8 = toRow(bootsLog(8, 8, 1)[0]);
        upTo8.chipid = known.chipid;
        ASSERT_TRUE(velmorad::AppendVerifyRecord(store().get(), upTo8));
    }
    struct Row {
        const char* event;
        std::function<void()> arrange;
        State after;
        const char* line;
    };
    const Row rows[] = {
        {"heartbeat reply alive",
         [this] { chip_.setIdentity(kChip, 3, 1); },
         State{true, true, true, 3, false, kChip}, "Device heartbeat alive"},
        {"heartbeat reply not alive",
         [this] { chip_.setHeartbeatStatus(-2); },
         State{true, false, false, 0, false, ""}, "Device heartbeat not alive"},
        {"heartbeat exchange failed",
         [this] { chip_.setFault([](const SealedRequest&) { return Fault::Silent; }); },
         State{false, false, false, 7, true, LogChip::chipidOf(0x11)},
         "Error sending heartbeat: 发送命令失败: transfer was cancelled"},
        {"sync page exchange failed",
         [this] {
             repliedAlive(9, true, LogChip::chipidOf(0x11));
             chip_.setFault([](const SealedRequest&) { return Fault::Garbage; });
         },
         // A reply that did not unseal leaves the link out of step: the next exchange handshakes.
         State{true, false, false, 9, true, LogChip::chipidOf(0x11)},
         "Error fetching verify logs: 解密响应失败: 解密失败"},
        {"sync page reply failed",
         [this] {
             repliedAlive(9, true, LogChip::chipidOf(0x11));
             chip_.setLogAnswer([](const LogRequest&) { return LogAnswer{-5, {}}; });
         },
         State{true, false, true, 9, true, LogChip::chipidOf(0x11)}, "Error fetching verify logs: 获取度量结果失败: "},
        {"device found again",
         [this] { dm_->Close(); },  // keeps the count, trust state and identifier of the known chip
         State{true, false, false, 7, true, LogChip::chipidOf(0x11)}, "Device found successfully"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        chip_.setFault(nullptr);
        chip_.setLogAnswer(nullptr);
        chip_.setHeartbeatStatus(0);
        if (!state().device) {
            ASSERT_TRUE(dm_->FindDevice(config_));
        }
        ASSERT_TRUE(dm_->Do(velmorad::TpcmMessage{3, 0, {1, 2, 3, 4}}, true, true));  // handshake done
        repliedAlive(known.hostBootCount, known.trustable, known.chipid);
        ASSERT_EQ(state(), known);
        progress_ = velmorad::SyncProgress{};  // each row a task of its own: no heartbeat left due by the last
        row.arrange();
        LogCapture log;
        cycle();
        auto lines = log.lines();
        EXPECT_EQ(state(), row.after);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(row.line, 0) == 0; }))
            << ::testing::PrintToString(lines);
    }
}

TEST_F(HeartbeatTest, WorkedExampleCopiesTheLogRangeByRangeThenHeartbeatsResume) {
    const auto chipLog = bootsLog(1, 25, 3);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 25);
    chip_.setRecordsPerPage(4);  // several pages per range, boots split across pages
    storeBoots(bootsLog(1, 10, 3));

    cycle();  // learns the chip identifier
    cyclesUntilHeartbeats(1);
    // The highest stored boot is asked again in front of the first range: nothing tells whether it was
    // stored while still in progress. Its stored records are not stored twice.
    EXPECT_THAT(ranges(), ElementsAre(std::pair{10u, 16u}, std::pair{17u, 22u}, std::pair{23u, 25u}));
    EXPECT_EQ(storedRows(), keysOf(chipLog));
    for (const LogRequest& r : chip_.logRequests()) EXPECT_EQ(r.mode, 1);
}

TEST_F(HeartbeatTest, RangeEndFollowsTheBatchSizeModulo32Bits) {
    struct Case {
        std::int64_t batch;
        std::uint32_t end;
    };
    const Case cases[] = {
        {0, 11},                  // a single boot per range
        {3, 14},
        {-1, 10},                 // wraps below the start; sent as computed
        {(1LL << 32) + 2, 13},    // only the low 32 bits count
        {1000, 25},               // capped by the chip's count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.batch);
        LogChip chip;
        chip.setIdentity(kChip, 25);
        TempStore file;
        finder_.chip = &chip;
        velmorad::DeviceManager dm(velmorad::NewDatabase(file.path()), finder_.finder(), 200);
        ASSERT_TRUE(dm.FindDevice(config_));
        velmorad::SyncProgress progress;
        velmorad::DatabaseConfig db{"", c.batch};
        velmorad::RunCycle(dm, config_, db, heartBeat_, progress);  // heartbeat: identity learnt
        const std::shared_ptr<velmorad::Database> store = dm.Snapshot().Database;
        ASSERT_TRUE(velmorad::AppendVerifyRecord(store.get(), toRow(bootsLog(10, 10, 1)[0])));
        velmorad::RunCycle(dm, config_, db, heartBeat_, progress);
        auto reqs = chip.logRequests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].start, 10u);  // the stored boot asked again, the width counted from the boot after it
        EXPECT_EQ(reqs[0].end, c.end);
    }
}

// The boot that straddles the failed page is neither cut short nor stored twice.
TEST_F(HeartbeatTest, FailedPageStoresNothingAndTheRangeIsAskedAgain) {
    const auto chipLog = bootsLog(1, 25, 5);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 25);
    chip_.setRecordsPerPage(3);
    storeBoots(bootsLog(1, 10, 5));
    cycle();

    std::atomic<int> logPages{0};
    chip_.setFault([&](const SealedRequest& r) {
        return r.cmd == 103 && ++logPages == 3 ? Fault::Silent : Fault::None;
    });
    LogCapture log;
    cycle();
    EXPECT_THAT(log.lines(), Contains("Error fetching verify logs: 发送命令失败: transfer was cancelled"));
    EXPECT_EQ(storedRows(), keysOf(bootsLog(1, 10, 5)));
    EXPECT_FALSE(state().alive);

    cyclesUntilHeartbeats(2);  // the heartbeat that revives the chip, then the one after the copy
    EXPECT_THAT(ranges(), ElementsAre(std::pair{10u, 16u}, std::pair{10u, 16u}, std::pair{17u, 22u},
                                      std::pair{23u, 25u}));
    EXPECT_EQ(storedRows(), keysOf(chipLog));
}

TEST_F(HeartbeatTest, RangeWithoutRecordsIsPassedAndHeartbeatsResume) {
    auto chipLog = bootsLog(1, 10, 2);
    const auto later = bootsLog(20, 25, 2);
    chipLog.insert(chipLog.end(), later.begin(), later.end());
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 25);
    storeBoots(bootsLog(1, 10, 2));
    cycle();

    cyclesUntilHeartbeats(1, 10);
    EXPECT_THAT(ranges(), ElementsAre(std::pair{10u, 16u}, std::pair{17u, 22u}, std::pair{23u, 25u}));
    EXPECT_EQ(storedRows(), keysOf(chipLog));

    // A new boot on the chip is fetched from where the answered ranges ended: the boot that was in progress
    // when it was copied, and the new one.
    chipLog.push_back(bootsLog(26, 26, 1)[0]);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 26);
    cyclesUntilHeartbeats(2, 10);
    EXPECT_EQ(ranges().back(), (std::pair{25u, 26u}));
    EXPECT_EQ(storedRows(), keysOf(chipLog));
}

TEST_F(HeartbeatTest, WithoutStoreEveryCycleLogsTheReadErrorAndSendsAHeartbeat) {
    dm_->DBClose();
    chip_.setIdentity(kChip, 25);
    chip_.setLog(bootsLog(1, 25));
    cycle();
    for (int i = 0; i < 2; ++i) {
        LogCapture log;
        cycle();
        EXPECT_THAT(log.lines(), ElementsAre("Error reading database: database connection is nil", "Sending heartbeat...",
                                             "Device heartbeat alive"));
    }
    EXPECT_TRUE(chip_.logRequests().empty());
}

TEST_F(HeartbeatTest, FailedHeartbeatClosesTheDeviceAndTheNextCycleFindsItAgain) {
    chip_.setIdentity(kChip, 0);
    cycle();
    chip_.setFault([](const SealedRequest&) { return Fault::Silent; });
    {
        LogCapture log;
        cycle();
        EXPECT_THAT(log.lines(), ElementsAre("Sending heartbeat...", "读取数据超时",
                                             "Error sending heartbeat: 发送命令失败: transfer was cancelled",
                                             "Closing DeviceManager...", "Releasing USB interface...",
                                             "Closing USB device...", "DeviceManager closed successfully"));
    }
    chip_.setFault(nullptr);
    {
        LogCapture log;
        cycle();
        EXPECT_THAT(log.lines(), ElementsAre("Find device again...", "Device found successfully"));
    }
    cycle();
    EXPECT_EQ(chip_.handshakes(), 2);
    EXPECT_EQ(state(), (State{true, true, true, 0, true, kChip}));
}

// The task runs without pause while many threads exchange through the same manager: every reply belongs to
// its own request, and the log still arrives whole.
TEST_F(HeartbeatTest, ConcurrentExchangesWhileTheTaskRuns) {
    const auto chipLog = bootsLog(1, 40, 2);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 40);
    chip_.setRecordsPerPage(3);
    config_.HeartBeatInterval = 0;
    velmorad::CheckHeartBeat(*dm_, config_, dbConfig_);

    constexpr int kThreads = 8, kRounds = 100;
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                velmorad::TpcmMessage m{3, 0, {std::uint8_t(t), std::uint8_t(i), std::uint8_t(i >> 8), 7}};
                auto r = dm_->Do(m, true, true);
                if (!r) {
                    ++failures;
                    continue;
                }
                if (r->cmd != 3 || velmorad::Bytes(r->data.begin() + 4, r->data.end()) != m.data) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    // The copy normally ends long before the exchanges; the bound only keeps a broken build from hanging.
    for (int i = 0; i < 30000 && storedRows().size() < chipLog.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    velmorad::StopHeartBeat(*dm_);

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(storedRows(), keysOf(chipLog));
}

// A request that finds the chip silent leaves it not alive until a heartbeat finds it alive again; that
// heartbeat comes at once, not a whole interval later, and the same device serves requests again.
TEST_F(HeartbeatTest, ARequestThatFindsTheChipSilentIsFollowedByAHeartbeatAtOnce) {
    const auto heartbeats = [&] {
        auto reqs = chip_.requests();
        return std::count_if(reqs.begin(), reqs.end(), [](const SealedRequest& r) { return r.cmd == 100; });
    };
    chip_.setIdentity(kChip, 0);
    config_.HeartBeatInterval = 3'600'000;
    velmorad::CheckHeartBeat(*dm_, config_, dbConfig_);
    if (!eventually([&] { return state().alive; }, 30s)) {
        velmorad::StopHeartBeat(*dm_);
        FAIL() << "the first heartbeat did not find the chip alive";
    }
    auto silentOnce = std::make_shared<std::atomic<int>>(1);
    chip_.setFault([silentOnce](const SealedRequest&) { return (*silentOnce)-- > 0 ? Fault::Silent : Fault::None; });

    auto r = dm_->Do(velmorad::TpcmMessage{3, 0, {9, 9, 9, 9}}, true, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "发送命令失败: transfer was cancelled");
    // Bounded only so that a broken build fails instead of hanging; the interval is an hour.
    for (int i = 0; i < 10000 && !(heartbeats() == 2 && state().alive); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(heartbeats(), 2);
    EXPECT_TRUE(state().alive);
    auto again = dm_->Do(velmorad::TpcmMessage{3, 0, {8, 8, 8, 8}}, true, true);
    ASSERT_TRUE(again) << again.error().message();
    velmorad::StopHeartBeat(*dm_);
    EXPECT_EQ(state().device, true);
}

TEST_F(HeartbeatTest, StopEndsTheTaskDuringItsPause) {
    chip_.setIdentity(kChip, 0);
    config_.HeartBeatInterval = 3'600'000;
    velmorad::CheckHeartBeat(*dm_, config_, dbConfig_);
    if (!eventually([&] { return !chip_.requests().empty(); }, 30s, 1ms)) {
        velmorad::StopHeartBeat(*dm_);
        FAIL() << "the task sent no heartbeat";
    }
    velmorad::StopHeartBeat(*dm_);
    EXPECT_EQ(chip_.requests().size(), 1u);
}

}  // namespace
}  // namespace mgrtest

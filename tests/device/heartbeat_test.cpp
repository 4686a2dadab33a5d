// The heartbeat task, one cycle at a time, against a simulated chip on the in-process link and a real store
// in a temporary file; and the task itself, running while other threads exchange.

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "velmorad/commands/message.hpp"
#include "velmorad/device/heartbeat.hpp"
#include "velmorad/proto/handshake.hpp"

namespace mgrtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Chip identifier used both for the simulated chip's identity and for every row the fixture
// stores, so stored rows and the chip's log belong to the same chip.
const std::string kChip = LogChip::chipidOf(0xA5);

// Snapshot of the manager's shared fields, compared as a whole through the defaulted ==. `device`
// is true when the manager holds a USB device.
struct State {
    bool device = false;
    bool alive = false;
    bool handshake = false;
    std::uint32_t hostBootCount = 0;
    bool trustable = false;
    std::string chipid;

    bool operator==(const State&) const = default;
};

// Lets gtest print a State readably when a comparison fails.
void PrintTo(const State& s, std::ostream* os) {
    *os << "{device " << s.device << ", alive " << s.alive << ", handshake " << s.handshake << ", count "
        << s.hostBootCount << ", trustable " << s.trustable << ", chipid '" << s.chipid << "'}";
}

// One stored row as the comparison with the chip's log needs it.
using RowKey = std::tuple<std::uint32_t, std::uint32_t, std::string>;  // host boot, target, hash

// Each test gets a fresh store in a temporary file and a LogChip reached through finder_, and
// SetUp has already found the device. heartBeat_ and progress_ persist across cycles in a test, so
// a copy interrupted in one cycle resumes in the next.
class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override { start(velmorad::NewDatabase(file_.path())); }

    void start(std::shared_ptr<velmorad::Database> store) {
        // The finder must point at chip_ before finder() is taken, or the manager would find no
        // chip.
        finder_.chip = &chip_;
        dm_ = std::make_shared<velmorad::DeviceManager>(std::move(store), finder_.finder(), config_.Timeout);
        // An ASSERT in a helper returns only from start, so a failed find leaves dm_ set but
        // without a device.
        ASSERT_TRUE(dm_->FindDevice(config_));
    }

    void cycle() { velmorad::RunCycle(*dm_, config_, dbConfig_, heartBeat_, progress_); }

    // Cycles until the chip has been asked for a heartbeat `n` more times, at most `limit` cycles.
    void cyclesUntilHeartbeats(int n, int limit = 100) {
        // Counts requests with cmd 100, the heartbeat command, over the chip's whole request
        // history.
        const auto heartbeats = [&] {
            auto reqs = chip_.requests();
            return std::count_if(reqs.begin(), reqs.end(), [](const SealedRequest& r) { return r.cmd == 100; });
        };
        const auto target = heartbeats() + n;
        // Stops at `limit` cycles; the assertion then fails if the target was not reached.
        for (int i = 0; i < limit && heartbeats() < target; ++i) cycle();
        ASSERT_EQ(heartbeats(), target);
    }

    // Read under stateMu, like setState, so that fields written by a running heartbeat task are
    // not read half-updated.
    State state() const {
        std::lock_guard lock(dm_->stateMu);
        return State{dm_->UsbDevice != nullptr, dm_->Alive,     dm_->Handshake,
                     dm_->HostBootCountInTpcm,  dm_->Trustable, dm_->Chipid};
    }

    void setState(const State& s) {
        std::lock_guard lock(dm_->stateMu);
        dm_->Alive = s.alive;
        dm_->Handshake = s.handshake;
        dm_->HostBootCountInTpcm = s.hostBootCount;
        dm_->Trustable = s.trustable;
        dm_->Chipid = s.chipid;
    }

    // Seeds the store with the chip's rows for the given boots; a refused row would make later
    // comparisons with the chip's log meaningless, so it fails the test.
    void storeBoots(const std::vector<LogRecord>& log) {
        std::vector<velmorad::VerifyRecord> rows;
        for (const LogRecord& r : log) rows.push_back(toRow(r));
        auto stored = velmorad::AppendVerifyRecords(store().get(), rows);
        ASSERT_TRUE(stored) << stored.error().message();
        ASSERT_TRUE(stored->refused.empty());
    }

    // Always stamps kChip as the chip identifier; StateTable overrides it for its own chip.
    static velmorad::VerifyRecord toRow(const LogRecord& r) {
        velmorad::VerifyRecord v;
        v.name = r.name;
        v.basis = hex(r.basis);
        v.hash = hex(r.hash);
        v.chipid = kChip;
        v.bmcBootCount = r.bmcBootCount;
        v.hostBootCount = r.hostBootCount;
        v.verifyTarget = r.verifyTarget;
        v.timeStamp = r.timestamp;
        v.verifyResult = r.verifyResult;
        return v;
    }

    // Upper-case hex, high nibble first: 0xA5 becomes "A5". RowKey hashes are built this way, so
    // stored hashes must use the same form for storedRows to equal keysOf.
    static std::string hex(const std::array<std::uint8_t, 32>& b) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        for (auto x : b) {
            out.push_back(digits[x >> 4]);
            out.push_back(digits[x & 0xF]);
        }
        return out;
    }

    std::shared_ptr<velmorad::Database> store() const {
        std::lock_guard lock(dm_->stateMu);
        return dm_->Database;
    }

    // Fetches every host boot from 0 to UINT32_MAX for kChip and sorts the result, so the order in
    // which rows were stored does not matter.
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

    // Keeps only page-0 requests, the first page of each range, so a range counts once however
    // many pages it took.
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
    // Batch 5: a range ending is start + 5, capped at the chip's boot count. From start 11 with 25
    // boots this gives 11–16, 17–22, then 23–25.
    velmorad::DatabaseConfig dbConfig_{"", 5};
    velmorad::HeartBeat heartBeat_ = velmorad::NewHeartBeat();
    velmorad::SyncProgress progress_;
    std::shared_ptr<velmorad::DeviceManager> dm_;
};

// The first cycle sends the handshake and then a 20-byte heartbeat, with no store access logged in
// between.
TEST_F(HeartbeatTest, FirstCycleSendsHandshakeAndHeartbeatWithoutAskingTheStore) {
    chip_.setIdentity(kChip, 0, 0);
    LogCapture log;
    cycle();
    EXPECT_THAT(log.lines(), ElementsAre("Sending heartbeat...", "Handshake packet generated successfully",
                                         "Device heartbeat alive"));
    EXPECT_THAT(chip_.packetSizes(), ElementsAre(velmorad::HANDSHAKE_PKT_LEN, 20u));
    EXPECT_EQ(state(), (State{true, true, true, 0, true, kChip}));
}

// Each row of the task's state table, from a chip already known and alive whose log is fully stored.
TEST_F(HeartbeatTest, StateTable) {
    // Boot 7 is stored for this chip, so with a count of 7 its log counts as fully stored and a
    // plain cycle only sends a heartbeat.
    const State known{true, true, true, 7, true, LogChip::chipidOf(0x11)};
    {
        velmorad::VerifyRecord upTo7 = toRow(bootsLog(7, 7, 1)[0]);
        upTo7.chipid = known.chipid;
        ASSERT_TRUE(velmorad::AppendVerifyRecord(store().get(), upTo7));
    }
    struct Row {
        const char* event;
        std::function<void()> arrange;
        State after;
        const char* line;
    };
    // Per row: an alive reply takes the chip's count; a not-alive reply clears alive, handshake,
    // count and chipid; a silent heartbeat drops the device but keeps the rest; a failed sync page
    // clears only alive.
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
             // A count of 9 puts the store (up to boot 7) behind, so this cycle syncs the log
             // instead of sending a heartbeat.
             setState(State{true, true, true, 9, true, LogChip::chipidOf(0x11)});
             chip_.setFault([](const SealedRequest&) { return Fault::Garbage; });
         },
         State{true, false, true, 9, true, LogChip::chipidOf(0x11)},
         "Error fetching verify logs: 解密响应失败: 解密失败"},
        {"sync page reply failed",
         [this] {
             setState(State{true, true, true, 9, true, LogChip::chipidOf(0x11)});
             chip_.setLogAnswer([](const LogRequest&) { return LogAnswer{-5, {}}; });
         },
         State{true, false, true, 9, true, LogChip::chipidOf(0x11)}, "Error fetching verify logs: 获取度量结果失败: "},
        {"device found again",
         [this] { dm_->Close(); setState(State{false, false, false, 7, true, LogChip::chipidOf(0x11)}); },
         State{true, false, false, 7, true, LogChip::chipidOf(0x11)}, "Device found successfully"},
    };
    // Every row starts from the same point: faults cleared, the device found again if an earlier
    // row dropped it, one exchange done, then the known state restored.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        chip_.setFault(nullptr);
        chip_.setLogAnswer(nullptr);
        chip_.setHeartbeatStatus(0);
        if (!state().device) {
            ASSERT_TRUE(dm_->FindDevice(config_));
        }
        ASSERT_TRUE(dm_->Do(velmorad::TpcmMessage{3, 0, {1, 2, 3, 4}}, true, true));  // handshake done
        setState(known);
        row.arrange();
        LogCapture log;
        cycle();
        auto lines = log.lines();
        EXPECT_EQ(state(), row.after);
        // Matched by prefix, since some expected lines are followed by reply detail.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(row.line, 0) == 0; }))
            << ::testing::PrintToString(lines);
    }
}

// Chip boots 1–25 with three records each; store holds 1–10. With four records per page, a boot's
// records are split across pages. The first cycle learns the identity; the heartbeat awaited next
// comes only after the copy.
TEST_F(HeartbeatTest, WorkedExampleCopiesTheLogRangeByRangeThenHeartbeatsResume) {
    const auto chipLog = bootsLog(1, 25, 3);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 25);
    chip_.setRecordsPerPage(4);  // several pages per range, boots split across pages
    storeBoots(bootsLog(1, 10, 3));

    cycle();  // learns the chip identifier
    cyclesUntilHeartbeats(1);
    EXPECT_THAT(ranges(), ElementsAre(std::pair{11u, 16u}, std::pair{17u, 22u}, std::pair{23u, 25u}));
    EXPECT_EQ(storedRows(), keysOf(chipLog));
    // Every log request, on any page, is sent with mode 1.
    for (const LogRequest& r : chip_.logRequests()) EXPECT_EQ(r.mode, 1);
}

// Worked numbers: end = 11 + batch, taken modulo 2^32, then capped at 25. So 3 gives 14, -1 gives
// 10, 2^32 + 2 gives 13, and 1000 gives 25.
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
        // This first cycle is the heartbeat that learns count 25; storing boot 10 afterwards makes
        // the sync start at 11.
        velmorad::RunCycle(dm, config_, db, heartBeat_, progress);  // heartbeat: identity learnt
        std::shared_ptr<velmorad::Database> store;
        {
            std::lock_guard lock(dm.stateMu);
            store = dm.Database;
        }
        ASSERT_TRUE(velmorad::AppendVerifyRecord(store.get(), toRow(bootsLog(10, 10, 1)[0])));
        velmorad::RunCycle(dm, config_, db, heartBeat_, progress);
        auto reqs = chip.logRequests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].start, 11u);
        EXPECT_EQ(reqs[0].end, c.end);
    }
}

// 65538 pages in one range: every answer but the last reports more data (status 2), so the cycle
// keeps asking. The page number sent wraps after 65535 back to 0.
TEST_F(HeartbeatTest, PageCounterWrapsWhileTheChipKeepsSayingMoreData) {
    chip_.setIdentity(kChip, 1);
    constexpr int kPages = 65536 + 2;
    std::atomic<int> served{0};
    chip_.setLogAnswer([&](const LogRequest& r) {
        const int n = served++;
        LogRecord rec = bootsLog(r.start, r.start, 1)[0];
        // Writes n into the first four hash bytes, low byte first, so each of the 65538 rows is
        // distinct and none is dropped as a duplicate.
        for (std::size_t b = 0; b < 4; ++b) rec.hash[b] = static_cast<std::uint8_t>(n >> (8 * b));
        return LogAnswer{n + 1 < kPages ? 2 : 0, {rec}};
    });
    cycle();  // heartbeat
    cycle();  // one sync cycle, all pages
    auto reqs = chip_.logRequests();
    ASSERT_EQ(reqs.size(), std::size_t(kPages));
    EXPECT_EQ(reqs[65535].page, 65535);
    EXPECT_EQ(reqs[65536].page, 0);
    EXPECT_EQ(reqs[65537].page, 1);
    EXPECT_EQ(storedRows().size(), std::size_t(kPages));
}

// The boot that straddles the failed page is neither cut short nor stored twice.
TEST_F(HeartbeatTest, FailedPageStoresNothingAndTheRangeIsAskedAgain) {
    // Five records per boot and three per page: pages 1–2 hold boot 11 and one record of boot 12,
    // and the failed third page falls inside boot 12.
    const auto chipLog = bootsLog(1, 25, 5);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 25);
    chip_.setRecordsPerPage(3);
    storeBoots(bootsLog(1, 10, 5));
    cycle();

    std::atomic<int> logPages{0};
    chip_.setFault([&](const SealedRequest& r) {
        // Counts only cmd 103 requests, the log pages, and the count keeps rising, so only the
        // third page fails and the retry is served.
        return r.cmd == 103 && ++logPages == 3 ? Fault::Silent : Fault::None;
    });
    LogCapture log;
    cycle();
    EXPECT_THAT(log.lines(), Contains("Error fetching verify logs: 发送命令失败: transfer was cancelled"));
    EXPECT_EQ(storedRows(), keysOf(bootsLog(1, 10, 5)));
    EXPECT_FALSE(state().alive);

    // Range 11–16 appears twice: the failed attempt and the retry after the reviving heartbeat.
    cyclesUntilHeartbeats(2);  // the heartbeat that revives the chip, then the one after the copy
    EXPECT_THAT(ranges(), ElementsAre(std::pair{11u, 16u}, std::pair{11u, 16u}, std::pair{17u, 22u},
                                      std::pair{23u, 25u}));
    EXPECT_EQ(storedRows(), keysOf(chipLog));
}

// The chip has no boots 11–19, yet range 11–16 is still asked for, passed, and followed by 17–22.
TEST_F(HeartbeatTest, RangeWithoutRecordsIsPassedAndHeartbeatsResume) {
    auto chipLog = bootsLog(1, 10, 2);
    const auto later = bootsLog(20, 25, 2);
    chipLog.insert(chipLog.end(), later.begin(), later.end());
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 25);
    storeBoots(bootsLog(1, 10, 2));
    cycle();

    cyclesUntilHeartbeats(1, 10);
    EXPECT_THAT(ranges(), ElementsAre(std::pair{11u, 16u}, std::pair{17u, 22u}, std::pair{23u, 25u}));
    EXPECT_EQ(storedRows(), keysOf(chipLog));

    // A new boot on the chip is fetched from where the answered ranges ended.
    chipLog.push_back(bootsLog(26, 26, 1)[0]);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 26);
    cycle();  // heartbeat learns the new count
    cycle();
    EXPECT_EQ(ranges().back(), (std::pair{26u, 26u}));
    EXPECT_EQ(storedRows(), keysOf(chipLog));
}

// With the store closed, each cycle logs the read error and then heartbeats; no log page is ever
// requested.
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

// The silent heartbeat closes the device; the next cycle only finds it again, and the one after
// handshakes, so the chip sees 2 handshakes in all.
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
    // An interval of 0 makes the task run cycle after cycle with no pause, contending with the
    // threads below.
    config_.HeartBeatInterval = 0;
    velmorad::CheckHeartBeat(*dm_, config_, dbConfig_);

    constexpr int kThreads = 8, kRounds = 100;
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The data encodes thread and round, so a reply delivered to the wrong caller
                // shows as a mismatch.
                velmorad::TpcmMessage m{3, 0, {std::uint8_t(t), std::uint8_t(i), std::uint8_t(i >> 8), 7}};
                auto r = dm_->Do(m, true, true);
                if (!r) {
                    ++failures;
                    continue;
                }
                // The reply's data carries 4 bytes before the echoed request data; only the bytes
                // after them are compared.
                if (r->cmd != 3 || velmorad::Bytes(r->data.begin() + 4, r->data.end()) != m.data) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    // The copy normally ends long before the exchanges; the bound only keeps a broken build from hanging.
    for (int i = 0; i < 30000 && storedRows().size() < chipLog.size(); ++i) {
        // Polling bound of about 30 s, so a broken build fails instead of hanging.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    velmorad::StopHeartBeat(*dm_);

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(storedRows(), keysOf(chipLog));
}

TEST_F(HeartbeatTest, StopEndsTheTaskDuringItsPause) {
    chip_.setIdentity(kChip, 0);
    // A one-hour interval: after its first request, the task is in its pause when stop is called.
    config_.HeartBeatInterval = 3'600'000;
    velmorad::CheckHeartBeat(*dm_, config_, dbConfig_);
    while (chip_.requests().empty()) std::this_thread::yield();
    // Stop must end the task within the pause, so exactly one request is ever made.
    velmorad::StopHeartBeat(*dm_);
    EXPECT_EQ(chip_.requests().size(), 1u);
}

}  // namespace
}  // namespace mgrtest

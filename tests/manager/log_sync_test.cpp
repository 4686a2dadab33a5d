// The copy of the chip's log through the heartbeat task's cycles when the chip goes on logging: records of
// the boot in progress, a store that refuses writes, and records the store refuses. Afterwards the store
// must hold exactly the chip's log, each record once, and heartbeats must have gone on meanwhile.

#include <algorithm>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "heartbeat_fixture.hpp"

namespace mgrtest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class LogSyncTest : public HeartbeatTest {
protected:
    // Runs one cycle and tells what it sent: 'H' a heartbeat, 'S' a log request, '-' neither.
    char cycleKind() {
        const std::size_t before = chip_.requests().size();
        cycle();
        const auto reqs = chip_.requests();
        char kind = '-';
        for (std::size_t i = before; i < reqs.size(); ++i) {
            if (reqs[i].cmd == 100) kind = 'H';
            if (reqs[i].cmd == 103 && kind != 'H') kind = 'S';
        }
        return kind;
    }

    std::string cycles(int n) {
        std::string kinds;
        for (int i = 0; i < n; ++i) kinds += cycleKind();
        return kinds;
    }

    // Cycles until the store holds exactly `log`; the kinds of the cycles it took (all `limit` of them when
    // it never did).
    std::string cyclesUntilStored(const std::vector<LogRecord>& log, int limit) {
        std::string kinds;
        const auto want = keysOf(log);
        while (static_cast<int>(kinds.size()) < limit && storedRows() != want) kinds += cycleKind();
        return kinds;
    }

    // A new process over the same file: a new manager and task, nothing kept in memory.
    void restart() {
        dm_->DBClose();
        dm_.reset();
        progress_ = velmorad::SyncProgress{};
        start(velmorad::NewDatabase(file_.path()));
    }

    static std::vector<LogRecord> concat(std::vector<LogRecord> a, const std::vector<LogRecord>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

// Boot 25 is in progress and logs three records; 0 or 1 of them exist when the copy first reaches it, the
// others are logged afterwards (with or without a restart of the service), then the chip boots once more.
struct InProgressCase {
    const char* name;
    int loggedBeforeCopy;
    bool restartAfterCopy;
};

void PrintTo(const InProgressCase& c, std::ostream* os) { *os << c.name; }

class BootInProgress : public LogSyncTest, public ::testing::WithParamInterface<InProgressCase> {};

TEST_P(BootInProgress, RecordsLoggedAfterACopyArriveOnceEach) {
    const InProgressCase& c = GetParam();
    const auto boot25 = bootsLog(25, 25, 3);
    auto chipLog = bootsLog(1, 24, 2);
    chipLog.insert(chipLog.end(), boot25.begin(), boot25.begin() + c.loggedBeforeCopy);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 25);
    std::string kinds = cyclesUntilStored(chipLog, 12);
    ASSERT_EQ(storedRows(), keysOf(chipLog)) << kinds;
    kinds += cycles(2);  // the task has settled on the boot in progress
    if (c.restartAfterCopy) restart();

    // The rest of the boot in progress: stored within three cycles (one more after a restart, whose first
    // cycle learns the chip).
    chipLog.insert(chipLog.end(), boot25.begin() + c.loggedBeforeCopy, boot25.end());
    chip_.setLog(chipLog);
    std::string later = cyclesUntilStored(chipLog, 3 + (c.restartAfterCopy ? 1 : 0));
    EXPECT_EQ(storedRows(), keysOf(chipLog)) << kinds << "|" << later;

    chipLog = concat(chipLog, bootsLog(26, 26, 2));
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 26);
    later += "|" + cyclesUntilStored(chipLog, 3);
    EXPECT_EQ(storedRows(), keysOf(chipLog)) << kinds << "|" << later;

    // Steady state: still exactly the chip's log, the boot in progress asked every other cycle and a
    // heartbeat in every other cycle.
    const std::string steady = cycles(6);
    later += "|" + steady;
    EXPECT_EQ(storedRows(), keysOf(chipLog));
    EXPECT_EQ(storedRows().size(), 24u * 2 + 3 + 2);
    EXPECT_THAT(later, Not(HasSubstr("SS"))) << later;
    EXPECT_THAT(steady, Not(HasSubstr("HH"))) << steady;
}

INSTANTIATE_TEST_SUITE_P(LogSync, BootInProgress,
                         ::testing::Values(InProgressCase{"nothing_logged_when_copied", 0, false},
                                           InProgressCase{"first_record_copied", 1, false},
                                           InProgressCase{"first_record_copied_then_restart", 1, true},
                                           InProgressCase{"nothing_logged_then_restart", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A chip that answers every range with nothing, whatever the width: the task leaves its sync cycles once the
// complete boots are passed and then sends a heartbeat every other cycle.
TEST_F(LogSyncTest, ChipAnsweringNothingCannotHoldTheTaskInSyncCycles) {
    chip_.setLogAnswer([](const LogRequest&) { return LogAnswer{0, {}}; });
    chip_.setIdentity(kChip, 25);
    for (std::int64_t batch : {5, 0, -1, -30}) {
        SCOPED_TRACE(batch);
        progress_ = velmorad::SyncProgress{};
        dbConfig_.DBSyncBatchSize = batch;
        const std::string kinds = cycles(40);
        EXPECT_THAT(kinds.substr(kinds.size() - 6), testing::AnyOf("HSHSHS", "SHSHSH")) << kinds;
    }
    EXPECT_TRUE(storedRows().empty());
}

// Another program holds the write lock longer than the busy time-out: the cycle's records are not kept, the
// next cycle is a heartbeat, and once the lock is gone the records arrive, once each.
TEST_F(LogSyncTest, LockedStoreKeepsHeartbeatsGoingAndTheRecordsArriveOnceLater) {
    const auto chipLog = bootsLog(1, 6, 3);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 6);
    ASSERT_EQ(cycleKind(), 'H');

    SQLite::Database other(file_.path(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    LogCapture log;
    const std::string locked = cycles(2);
    other.exec("ROLLBACK");
    auto lines = log.lines();
    EXPECT_EQ(locked, "SH");
    EXPECT_THAT(lines, Contains("Error saving verify record: failed to begin transaction: database is locked"));
    EXPECT_TRUE(storedRows().empty());

    const std::string after = cyclesUntilStored(chipLog, 3);
    EXPECT_EQ(storedRows(), keysOf(chipLog)) << after;
    EXPECT_EQ(after, "S");
}

// Two records of a 1,000-record cycle are refused by the store (another program's trigger): one in a
// complete boot, one in the boot in progress. Only they are missing, each refusal is logged once, and the
// boot in progress, asked again and again as it grows, gains no duplicate.
TEST_F(LogSyncTest, RecordsRefusedInALargeCycleAreTheOnlyOnesMissing) {
    auto chipLog = bootsLog(1, 100, 10);
    const LogRecord inComplete = chipLog[10 * 49 + 3];
    const LogRecord inProgress = chipLog[10 * 99 + 4];
    {
        SQLite::Database other(file_.path(), SQLite::OPEN_READWRITE);
        other.exec("CREATE TRIGGER refuse BEFORE INSERT ON verify_logs WHEN NEW.hash IN ('" + hex(inComplete.hash) +
                   "', '" + hex(inProgress.hash) + "') BEGIN SELECT RAISE(ABORT, 'refused by policy'); END");
    }
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 100);
    chip_.setRecordsPerPage(170);
    dbConfig_.DBSyncBatchSize = 1000;

    std::vector<LogRecord> expected;
    auto storable = [&] {
        expected.clear();
        for (const LogRecord& r : chipLog)
            if (r.hash != inComplete.hash && r.hash != inProgress.hash) expected.push_back(r);
    };
    storable();
    LogCapture log;
    std::string kinds = cyclesUntilStored(expected, 4);
    EXPECT_EQ(storedRows(), keysOf(expected)) << kinds;

    // The boot in progress grows by one record, then the chip boots again.
    chipLog.push_back(bootsLog(100, 100, 11).back());
    chip_.setLog(chipLog);
    storable();
    kinds += "|" + cyclesUntilStored(expected, 3);
    chipLog = concat(chipLog, bootsLog(101, 101, 2));
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 101);
    storable();
    kinds += "|" + cyclesUntilStored(expected, 3) + "|" + cycles(4);
    const auto lines = log.lines();

    EXPECT_EQ(storedRows(), keysOf(expected)) << kinds;
    EXPECT_EQ(storedRows().size(), chipLog.size() - 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Error saving verify record: failed to execute insert statement: refused by policy"),
              2);
}

// The first record of the boot in progress is refused while it is the only one, and the boot is asked again
// cycle after cycle; then it grows record by record, with or without a restart (which forgets the refusal)
// in the middle. Every record but the refused one arrives exactly once: a refusal met again must not make
// a later record look stored, and a restart must not make a stored one look new.
class RefusedFirst : public LogSyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedFirst, EveryOtherRecordOfTheBootArrivesOnce) {
    auto chipLog = bootsLog(1, 24, 2);
    auto boot25 = bootsLog(25, 25, 4);
    boot25[0].hash[0] ^= 0x5A;  // a hash no other record has
    boot25[0].hash[1] ^= 0xA5;
    {
        SQLite::Database other(file_.path(), SQLite::OPEN_READWRITE);
        other.exec("CREATE TRIGGER refuse BEFORE INSERT ON verify_logs WHEN NEW.hash = '" + hex(boot25[0].hash) +
                   "' BEGIN SELECT RAISE(ABORT, 'refused by policy'); END");
    }
    chipLog.push_back(boot25[0]);
    chip_.setLog(chipLog);
    chip_.setIdentity(kChip, 25);
    std::vector<LogRecord> expected;
    auto storable = [&] {
        expected.clear();
        for (const LogRecord& r : chipLog)
            if (r.hash != boot25[0].hash) expected.push_back(r);
    };
    storable();
    std::string kinds = cyclesUntilStored(expected, 12) + "|" + cycles(10);
    for (std::size_t i = 1; i < boot25.size(); ++i) {
        chipLog.push_back(boot25[i]);
        chip_.setLog(chipLog);
        storable();
        kinds += "|" + cyclesUntilStored(expected, 4) + cycles(4);
        if (GetParam() && i == 2) restart();
    }
    EXPECT_EQ(storedRows(), keysOf(expected)) << kinds;
}

INSTANTIATE_TEST_SUITE_P(LogSync, RefusedFirst, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "restart" : "no_restart"); });

}  // namespace
}  // namespace mgrtest

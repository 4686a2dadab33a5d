// The heartbeat task writes while request threads read, and shutdown closes the store under both.

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace velmorad::testing {
namespace {

using ::testing::AnyOf;
using ::testing::StartsWith;

// Boot returns this many records per host boot, and readers compare against it to tell a complete
// cycle from a partial one.
constexpr std::uint64_t kRecordsPerBoot = 6;

// One host boot's worth of records: targets 10.. and one of target 1, all in BMC boot `host`.
std::vector<VerifyRecord> Boot(std::uint64_t host) {
    std::vector<VerifyRecord> records;
    // With kRecordsPerBoot at 6, t runs from 0 to 4, giving targets 10 to 14, and the target-1
    // record makes the sixth.
    for (std::uint64_t t = 0; t + 1 < kRecordsPerBoot; ++t) records.push_back(Record(kChipA, 10 + t, host, host));
    records.push_back(Record(kChipA, 1, host, host));
    return records;
}

class Concurrent : public StoreTest {};

TEST_F(Concurrent, ReadersSeeWholeCyclesOnlyWhileTheHeartbeatWrites) {
    constexpr std::uint64_t kCycles = 60;
    std::atomic<bool> writing{true};

    std::thread heartbeat([&] {
        for (std::uint64_t host = 1; host <= kCycles; ++host) {
            auto records = Boot(host);
            // Each cycle adds one record whose hash is one character too long. The batch must
            // still succeed and report exactly that record as refused, so six records per boot are
            // stored, not seven.
            VerifyRecord refused = Record(kChipA, 30, host, host);
            refused.hash += "0";
            records.push_back(refused);
            auto outcome = store->AppendVerifyRecords(records);
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
            if (outcome) {
                EXPECT_EQ(outcome->refused.size(), 1u);
            }
        }
        writing = false;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            std::uint64_t lastMax = 0;
            do {
                auto max = store->GetMaxHostBootCount(kChipA);
                ASSERT_TRUE(max.has_value()) << max.error().message();
                // From one reader's view, the maximum host boot count must never go down between
                // reads.
                EXPECT_GE(*max, lastMax);
                lastMax = *max;

                auto rows = store->GetRecordsByHostBootCount(1, kCycles, true, kChipA);
                ASSERT_TRUE(rows.has_value()) << rows.error().message();
                // Boots 1..n complete and nothing of boot n+1: a cycle is seen whole or not at all.
                std::map<std::int64_t, std::uint64_t> perBoot;
                for (const auto& row : *rows) ++perBoot[row.host_boot_count];
                std::int64_t expectBoot = 1;
                for (const auto& [boot, count] : perBoot) {
                    EXPECT_EQ(boot, expectBoot++);
                    EXPECT_EQ(count, kRecordsPerBoot) << "boot " << boot;
                }
                // Rows are read after the maximum and writes only add, so at least as many
                // complete boots as that maximum must be present.
                EXPECT_GE(static_cast<std::uint64_t>(perBoot.size()), lastMax);
            } while (writing);
        });
    }
    heartbeat.join();
    for (auto& t : readers) t.join();

    // 60 cycles × 6 stored records = 360 rows; the refused record of each cycle added none.
    EXPECT_EQ(CountRows(file), static_cast<std::int64_t>(kCycles * kRecordsPerBoot));
    EXPECT_EQ(store->GetMaxHostBootCount(kChipA).value(), kCycles);
}

TEST_F(Concurrent, LockHeldBeyondTheBusyTimeOutFailsEachOperationInItsContext) {
    Append(Record(kChipA, 10, 1, 1));
    auto other = RawConnection(file);
    // This second connection holds an exclusive lock while all four operations run, so each one
    // has to give up and report its own step.
    other.exec("BEGIN EXCLUSIVE");

    const VerifyRecord record = Record(kChipA, 10, 2, 2);
    std::optional<Error> append, cycle, max, range;
    {
        // jthreads join when this block ends, so all four operations have finished before ROLLBACK
        // releases the lock.
        std::jthread a([&] { if (auto r = store->AppendVerifyRecord(record); !r) append = r.error(); });
        std::jthread c([&] { if (auto r = store->AppendVerifyRecords(std::span(&record, 1)); !r) cycle = r.error(); });
        std::jthread m([&] { if (auto r = store->GetMaxHostBootCount(kChipA); !r) max = r.error(); });
        std::jthread q([&] { if (auto r = store->GetRecordsByHostBootCount(0, 9, false, ""); !r) range = r.error(); });
    }
    other.exec("ROLLBACK");

    // Whether a connection meets the lock while preparing or while running depends on whether it has read
    // the schema before; either way the context is the operation's own.
    ASSERT_TRUE(append && cycle && max && range);
    EXPECT_THAT(append->message(), AnyOf("failed to prepare statement: database is locked",
                                         "failed to execute insert statement: database is locked"));
    EXPECT_EQ(cycle->message(), "failed to begin transaction: database is locked");
    EXPECT_EQ(max->message(), "failed to query max host_boot_count: database is locked");
    EXPECT_THAT(range->message(), AnyOf("failed to query records: database is locked",
                                        "error iterating over rows: database is locked"));

    // Nothing from the failed append or batch was stored. After the lock is released the same
    // record goes in, and boot 2 becomes the maximum.
    EXPECT_EQ(CountRows(file), 1);
    ASSERT_TRUE(store->AppendVerifyRecords(std::span(&record, 1)).has_value());
    EXPECT_EQ(store->GetMaxHostBootCount(kChipA).value(), 2u);
}

TEST_F(Concurrent, CloseWhileOperationsRunEndsThemCleanly) {
    std::atomic<bool> closed{false};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&, i] {
            // Thread 0 writes boot after boot while the others read, each looping until an
            // operation fails; the only failure accepted is the database being closed.
            for (std::uint64_t host = 1;; ++host) {
                // Read before the operation starts: if it is already true, the operation began
                // after Close returned and must not succeed.
                const bool afterClose = closed;
                std::optional<Error> error;
                if (i == 0) {
                    auto records = Boot(host);
                    if (auto r = store->AppendVerifyRecords(records); !r) error = r.error();
                } else if (auto r = store->GetRecordsByHostBootCount(1, host, false, ""); !r) {
                    error = r.error();
                }
                if (error) {
                    EXPECT_THAT(error->message(), AnyOf("failed to begin transaction: database is closed",
                                                        "failed to query records: database is closed"));
                    return;
                }
                EXPECT_FALSE(afterClose) << "an operation that starts after Close must fail";
            }
        });
    }
    // Gives the threads time to get into their loops, so Close lands while operations are in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(store->Close().has_value());
    closed = true;
    for (auto& t : users) t.join();
}

}  // namespace
}  // namespace velmorad::testing

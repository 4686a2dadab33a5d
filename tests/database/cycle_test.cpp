// Storing one synchronisation cycle: one transaction, refused records skipped and reported (as if each
// record had been in a savepoint of its own), any other failure rolling the whole cycle back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace velmorad::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::StartsWith;

class Cycle : public StoreTest {};

std::vector<VerifyRecord> Boot(std::uint64_t host) {
    return {Record(kChipA, 1, host, host), Record(kChipA, 10, host, host), Record(kChipA, 11, host, host)};
}

TEST_F(Cycle, StoresAllRecordsInOrder) {
    const auto records = Boot(4);
    auto outcome = store->AppendVerifyRecords(records);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->stored, 3u);
    EXPECT_TRUE(outcome->refused.empty());

    auto rows = store->GetRecordsByHostBootCount(4, 4, true, kChipA);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows->at(i).verify_target, static_cast<std::int64_t>(records[i].verifyTarget));
}

TEST_F(Cycle, RefusedRecordsAreSkippedAndReported) {
    auto records = Boot(4);
    VerifyRecord longName = Record(kChipA, 12, 4, 4);
    longName.name = std::string(129, 'n');
    VerifyRecord shortChip = Record(kChipA.substr(1), 13, 4, 4);
    records.insert(records.begin() + 1, longName);
    records.push_back(shortChip);

    auto outcome = store->AppendVerifyRecords(records);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->stored, 3u);
    ASSERT_EQ(outcome->refused.size(), 2u);
    EXPECT_EQ(outcome->refused[0].index, 1u);
    EXPECT_EQ(outcome->refused[1].index, 4u);
    for (const auto& r : outcome->refused)
        EXPECT_THAT(r.error.message(), StartsWith("failed to execute insert statement: CHECK constraint failed"));

    auto rows = store->GetRecordsByHostBootCount(0, 100, false, "");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 3u);
    for (const auto& row : *rows) EXPECT_EQ(row.name, "GRUB");
}

// Another program's trigger writes elsewhere, then refuses one record with FAIL, which keeps what the failed
// statement did so far: the refused record must take its trigger's write with it, and the others stay.
TEST_F(Cycle, RefusedRecordTakesItsTriggersWritesWithIt) {
    auto other = RawConnection(file);
    other.exec("CREATE TABLE audit (target INTEGER)");
    other.exec("CREATE TRIGGER audited BEFORE INSERT ON verify_logs BEGIN "
               "INSERT INTO audit VALUES (NEW.verify_target); "
               "SELECT RAISE(FAIL, 'refused by policy') WHERE NEW.verify_target = 12; END");
    auto records = Boot(4);
    records.push_back(Record(kChipA, 12, 4, 4));
    records.push_back(Record(kChipA, 13, 4, 4));

    auto outcome = store->AppendVerifyRecords(records);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->stored, 4u);
    ASSERT_EQ(outcome->refused.size(), 1u);
    EXPECT_EQ(outcome->refused[0].index, 3u);
    EXPECT_EQ(outcome->refused[0].error.message(), "failed to execute insert statement: refused by policy");

    std::vector<std::int64_t> audited;
    SQLite::Statement rows(other, "SELECT target FROM audit ORDER BY rowid");
    while (rows.executeStep()) audited.push_back(rows.getColumn(0).getInt64());
    EXPECT_THAT(audited, ElementsAre(1, 10, 11, 13));
    EXPECT_EQ(CountRows(file), 4);
}

TEST_F(Cycle, EngineFailureRollsTheWholeCycleBack) {
    // Another program's trigger that fails at run time for one target: not a refusal of the record, but an
    // error of the engine in the middle of the cycle.
    RawConnection(file).exec("CREATE TRIGGER overflow BEFORE INSERT ON verify_logs WHEN NEW.verify_target = 99 "
                             "BEGIN SELECT abs(-9223372036854775807 - 1); END");
    auto records = Boot(4);
    VerifyRecord refused = Record(kChipA, 12, 4, 4);
    refused.basis.clear();
    records.push_back(refused);
    records.push_back(Record(kChipA, 99, 4, 4));
    records.push_back(Record(kChipA, 13, 4, 4));

    auto outcome = store->AppendVerifyRecords(records);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "failed to execute insert statement: integer overflow");
    EXPECT_EQ(CountRows(file), 0);

    // The connection came back clean: no transaction left open, the next cycle and a single append work.
    const auto next = Boot(5);
    auto again = store->AppendVerifyRecords(next);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->stored, 3u);
    Append(Record(kChipA, 14, 5, 5));
    EXPECT_EQ(CountRows(file), 4);
}

TEST_F(Cycle, TriggerThatAbandonsTheTransactionFailsTheCycle) {
    RawConnection(file).exec("CREATE TRIGGER give_up BEFORE INSERT ON verify_logs WHEN NEW.verify_target = 99 "
                             "BEGIN SELECT RAISE(ROLLBACK, 'refused by policy'); END");
    auto records = Boot(4);
    records.push_back(Record(kChipA, 99, 4, 4));
    records.push_back(Record(kChipA, 13, 4, 4));

    auto outcome = store->AppendVerifyRecords(records);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "failed to execute insert statement: refused by policy");
    EXPECT_EQ(CountRows(file), 0);
}

TEST_F(Cycle, EmptyCycleTouchesNothing) {
    auto outcome = store->AppendVerifyRecords({});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stored, 0u);
    EXPECT_TRUE(outcome->refused.empty());
}

}  // namespace
}  // namespace velmorad::testing

// A lock that another connection holds longer than the busy time-out: each operation waits, then fails with
// the engine's busy error inside its own context, and the store is usable once the lock is gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace velmorad::testing {
namespace {

using ::testing::StartsWith;

class LockedFile : public StoreTest {};

TEST_F(LockedFile, QueryMeetingTheLockMidwayReportsTheIteration) {
    Append(Record(kChipA, 10, 1, 1));
    // Leaves one idle connection that already knows the schema, so the query prepares without touching the
    // file and meets the lock at its first step.
    ASSERT_TRUE(store->GetRecordsByHostBootCount(0, 10, false, "").has_value());

    auto other = RawConnection(file);
    other.exec("BEGIN EXCLUSIVE");
    auto rows = store->GetRecordsByHostBootCount(0, 10, false, "");
    other.exec("ROLLBACK");

    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), "error iterating over rows: database is locked");
    auto after = store->GetRecordsByHostBootCount(0, 10, false, "");
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(after->size(), 1u);
}

}  // namespace
}  // namespace velmorad::testing

// Reading the log: the highest host boot count of a chip, the range query's two halves, and the row map.

#include <cctype>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace velmorad::testing {
namespace {

using ::testing::StartsWith;

// Lowercases ASCII letters only, giving chip identifiers that differ from the stored ones just in
// letter case.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class MaxHostBootCount : public StoreTest {};

TEST_F(MaxHostBootCount, IsPerChipAndMatchesTheIdentifierExactly) {
    Append(Record(kChipA, 10, 1, 5));
    Append(Record(kChipA, 1, 1, 12));
    Append(Record(kChipA, 11, 2, 9));
    // The maxima for kChipA come from its host counts 5, 12 and 9, so 12, while kChipB has only 3.
    Append(Record(kChipB, 10, 7, 3));

    const struct {
        std::string chipid;
        std::uint64_t max;
    } cases[] = {
        {kChipA, 12},
        {kChipB, 3},
        {"00000000000000000000000000000000", 0},  // no rows
        {Lower(kChipA), 0},                       // equality, not LIKE: letter case counts
        {"%", 0},                                 // not a pattern either
        {"", 0},
    };
    // Each case must succeed; a chip with no matching rows reads 0 rather than an error.
    for (const auto& c : cases) {
        auto max = store->GetMaxHostBootCount(c.chipid);
        ASSERT_TRUE(max.has_value()) << c.chipid << ": " << max.error().message();
        EXPECT_EQ(*max, c.max) << c.chipid;
    }
}

// How much of one boot the store holds, which the log copy skips when it asks that boot again.
TEST_F(MaxHostBootCount, RecordsOfOneBootAreCountedPerChipWithTheExactIdentifier) {
    // kChipA has two records in host boot 5 and one in host boot 9. kChipB's record in boot 5 must
    // not be counted for kChipA.
    Append(Record(kChipA, 10, 1, 5));
    Append(Record(kChipA, 1, 1, 5));
    Append(Record(kChipA, 11, 2, 9));
    Append(Record(kChipB, 10, 7, 5));

    const struct {
        std::string chipid;
        std::uint64_t boot;
        std::uint64_t count;
    } cases[] = {
        {kChipA, 5, 2},  {kChipA, 9, 1}, {kChipA, 6, 0}, {kChipB, 5, 1},
        {Lower(kChipA), 5, 0},  // equality, not LIKE
        {"%", 5, 0},
    };
    for (const auto& c : cases) {
        auto rows = store->RecordsOfHostBoot(c.chipid, c.boot);
        ASSERT_TRUE(rows.has_value()) << c.chipid << ": " << rows.error().message();
        EXPECT_EQ(rows->size(), c.count) << c.chipid << " boot " << c.boot;
    }
}

// Host boot counts are written directly by a raw connection, because the store's own append cannot
// write values outside the range it accepts.
TEST_F(MaxHostBootCount, IsReadAsASigned32BitValue) {
    const struct {
        const char* what;
        std::int64_t stored;
        std::optional<std::uint64_t> max;  // nullopt: the read fails
    } cases[] = {
        {"largest signed 32-bit", 2147483647, 2147483647u},
        {"one above", 2147483648LL, std::nullopt},
        {"largest unsigned 32-bit", 4294967295LL, std::nullopt},
        {"negative, written by another program", -1, 18446744073709551615ull},
        {"below the signed 32-bit range", -2147483649LL, std::nullopt},
    };
    auto raw = RawConnection(file);
    for (const auto& c : cases) {
        // Each case clears the table first, so the maximum is always that case's single row.
        raw.exec("DELETE FROM verify_logs");
        SQLite::Statement insert(raw, "INSERT INTO verify_logs (verify_target, basis, hash, host_boot_count, chipid, "
                                      "name) VALUES (10, ?, ?, ?, ?, 'x')");
        insert.bind(1, std::string(64, 'A'));
        insert.bind(2, std::string(64, 'B'));
        insert.bind(3, static_cast<std::int64_t>(c.stored));
        insert.bind(4, kChipA);
        insert.exec();

        auto max = store->GetMaxHostBootCount(kChipA);
        if (c.max) {
            ASSERT_TRUE(max.has_value()) << c.what << ": " << max.error().message();
            EXPECT_EQ(*max, *c.max) << c.what;
        } else {
            ASSERT_FALSE(max.has_value()) << c.what;
            EXPECT_THAT(max.error().message(), StartsWith("failed to query max host_boot_count: ")) << c.what;
            EXPECT_NE(max.error().cause(), nullptr) << c.what;
        }
    }
}

// Rows of two chips. Targets 10 and above are selected by host boot count; targets below 10 come along when
// a selected record shares their BMC boot count.
class RecordsByHostBootCount : public StoreTest {
protected:
    // On a fresh file AUTOINCREMENT gives ids 1 to 9 in the order of appending, and the numbered
    // comments refer to those ids.
    void SetUp() override {
        StoreTest::SetUp();
        Append(Record(kChipA, 10, 1, 5));   // 1
        Append(Record(kChipA, 11, 1, 6));   // 2
        Append(Record(kChipA, 1, 1, 5));    // 3: same BMC boot as 1 and 2; must come once
        Append(Record(kChipA, 2, 1, 99));   // 4: own host count out of range, BMC boot matches
        Append(Record(kChipA, 3, 7, 5));    // 5: host count in range, but no selected record in BMC boot 7
        Append(Record(kChipA, 12, 1, 50));  // 6: target 10+ out of range, although it shares BMC boot 1
        Append(Record(kChipB, 1, 1, 1));    // 7: another chip's record in BMC boot 1
        Append(Record(kChipB, 10, 9, 100)); // 8
        Append(Record(kChipB, 4, 9, 100));  // 9
    }
};

// For "start equal to end" (5, 5, kChipA), id 1 is selected by its host count. Ids 3 and 4 share
// its BMC boot 1, while id 5 is left out because no selected record is in BMC boot 7. Without the
// chip restriction, kChipB's id 7 joins through BMC boot 1.
TEST_F(RecordsByHostBootCount, SelectsBothHalvesOfTheUnion) {
    const struct {
        const char* what;
        std::uint64_t start, end;
        bool seachWithChipid;
        std::string chipid;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"one chip", 5, 6, true, kChipA, {1, 2, 3, 4}},
        {"chip pattern ignores letter case", 5, 6, true, Lower(kChipA), {1, 2, 3, 4}},
        {"all chips when not restricted", 5, 6, false, kChipA, {1, 2, 3, 4, 7}},
        {"all chips when no identifier is known", 5, 6, true, "", {1, 2, 3, 4, 7}},
        {"start equal to end", 5, 5, true, kChipA, {1, 3, 4}},
        {"start above end", 6, 5, false, "", {}},
        {"other chip only", 1, 200, true, kChipB, {8, 9}},
        {"whole log", 1, 200, false, "", {1, 2, 3, 4, 6, 7, 8, 9}},
        {"nothing of this chip in range", 100, 100, true, kChipA, {}},
        {"unknown chip", 0, 200, true, "00000000000000000000000000000000", {}},
    };
    for (const auto& c : cases) {
        auto rows = store->GetRecordsByHostBootCount(c.start, c.end, c.seachWithChipid, c.chipid);
        ASSERT_TRUE(rows.has_value()) << c.what << ": " << rows.error().message();
        EXPECT_EQ(Ids(*rows), c.ids) << c.what;
    }
}

TEST_F(RecordsByHostBootCount, RangeBeyondSQLiteIntegersIsAnError) {
    // ~0ull is above the largest signed 64-bit integer SQLite can bind, so the query must fail
    // instead of wrapping.
    auto rows = store->GetRecordsByHostBootCount(0, ~0ull, false, "");
    ASSERT_FALSE(rows.has_value());
    EXPECT_THAT(rows.error().message(), StartsWith("failed to query records: "));
}

class RowMap : public StoreTest {
protected:
    // timestamp and name are pasted into the SQL as literals, so callers pass quoted text or NULL.
    // The other columns are fixed at BMC boot 2, host boot 3 and verify_result -1.
    void InsertRaw(const std::string& timestamp, const std::string& name) {
        RawConnection(file).exec(
            "INSERT INTO verify_logs (verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, "
            "chipid, verify_result, name) VALUES (10, '" + std::string(64, 'A') + "', '" + std::string(64, 'B') +
            "', 2, 3, " + timestamp + ", '" + kChipA + "', -1, " + name + ")");
    }
};

TEST_F(RowMap, RendersTenKeysInOrderWithNullTimestamp) {
    InsertRaw("NULL", "'U-Boot'");
    auto rows = store->GetRecordsByHostBootCount(3, 3, false, "");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    // The expected text lists keys alphabetically, the order in which nlohmann::json stores object
    // keys by default, and a NULL timestamp becomes JSON null.
    EXPECT_EQ(nlohmann::json(*rows).dump(),
              R"([{"basis":")" + std::string(64, 'A') + R"(","bmc_boot_count":2,"chipid":")" + kChipA +
                  R"(","hash":")" + std::string(64, 'B') +
                  R"(","host_boot_count":3,"id":1,"name":"U-Boot","timestamp":null,"verify_result":-1,"verify_target":10}])");
}

TEST_F(RowMap, NoMatchIsAnEmptyArray) {
    auto rows = store->GetRecordsByHostBootCount(1, 100, false, "");
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(nlohmann::json(*rows).dump(), "[]");
}

TEST_F(RowMap, NullNameFailsTheWholeQuery) {
    InsertRaw("1", "'GRUB'");
    // The first row reads correctly; the second row's NULL name fails the whole call rather than
    // being skipped.
    InsertRaw("2", "NULL");
    auto rows = store->GetRecordsByHostBootCount(3, 3, false, "");
    ASSERT_FALSE(rows.has_value());
    EXPECT_THAT(rows.error().message(), StartsWith("failed to scan row: "));
    EXPECT_THAT(rows.error().message(), ::testing::HasSubstr("\"name\""));
}

}  // namespace
}  // namespace velmorad::testing

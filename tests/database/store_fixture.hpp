#pragma once
// Helpers for the store's tests: a private directory per test, valid records to start from, and a second,
// raw connection standing for "another program" that shares the file.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "tests/testing/temp_dir.hpp"
#include "velmorad/database/database.hpp"

namespace velmorad::testing {

inline const std::string kChipA = "0123456789ABCDEF0123456789ABCDEF";
inline const std::string kChipB = "FEDCBA9876543210FEDCBA9876543210";

using testing_support::TempDir;

inline VerifyRecord Record(const std::string& chipid, std::uint64_t target, std::uint64_t bmc, std::uint64_t host) {
    return VerifyRecord{
        .name = "GRUB",
        .basis = std::string(64, 'A'),
        .hash = std::string(64, 'B'),
        .chipid = chipid,
        .bmcBootCount = bmc,
        .hostBootCount = host,
        .verifyTarget = target,
        .timeStamp = 1700000000,
        .verifyResult = 0,
    };
}

// The other program's view of the file, with the same busy time-out as the store.
inline SQLite::Database RawConnection(const std::string& file) {
    return SQLite::Database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
}

inline std::int64_t CountRows(const std::string& file) {
    auto db = RawConnection(file);
    return db.execAndGet("SELECT count(*) FROM verify_logs").getInt64();
}

inline std::vector<std::int64_t> Ids(const std::vector<VerifyLogRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A store on a fresh file in its own directory; the creation log lines are swallowed.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        store = NewDatabase(file);
        ::testing::internal::GetCapturedStderr();
        ASSERT_NE(store, nullptr);
    }

    void Append(const VerifyRecord& r) { ASSERT_TRUE(store->AppendVerifyRecord(r).has_value()); }

    TempDir dir;
    std::string file = dir.file("verify.db");
    std::shared_ptr<Database> store;
};

}  // namespace velmorad::testing
